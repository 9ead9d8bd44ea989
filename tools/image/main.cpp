// mkbootimage: the build step that turns a kernel file into the boot image.
//
//   mkbootimage payload KERNEL PAYLOAD.bin PAYLOAD.S [LEVEL]
//     appends the kernel's relocation lists, compresses it, and writes the
//     payload and the assembly that places it and the layout constants;
//   mkbootimage assemble IMAGE.elf SETUP.bin KERNEL OUT
//     writes the boot image file from the linked protected-mode image, the
//     setup program's bytes and the kernel's release string.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "assemble.h"
#include "kernel_payload.h"

using namespace tools;

namespace {

int make_payload(int argc, char **argv) {
  if (argc != 5 && argc != 6) throw build_error("usage: mkbootimage payload KERNEL PAYLOAD.bin PAYLOAD.S [LEVEL]");
  elf_file kernel(argv[2]);
  kernel_layout layout = read_kernel_layout(kernel);
  relocation_lists lists = extract_relocations(kernel, layout);
  std::vector<uint8_t> file = kernel_with_lists(kernel, lists);
  std::vector<uint8_t> payload = compress_payload(file, argc == 6 ? std::stoi(argv[5]) : 19);
  uint64_t unpack = std::max<uint64_t>(file.size(), layout.footprint);
  unpack = (unpack + 0x1fffff) & ~uint64_t{0x1fffff};
  // A 64-bit field at the inclusive bound still has to fit the buffer.
  if (layout.reloc_limit + 8 > unpack) throw build_error(kernel.path() + ": _edata lies too close to the buffer's end");
  write_file(argv[3], payload);
  std::string s = payload_assembly(argv[3], (uint32_t)payload.size(), (uint32_t)file.size(), layout);
  write_file(argv[4], std::vector<uint8_t>(s.begin(), s.end()));
  printf("mkbootimage: kernel %zu bytes with %zu+%zu relocations, payload %zu bytes\n", kernel.bytes().size(),
         lists.fields64.size(), lists.fields32.size(), payload.size());
  return 0;
}

int make_image(int argc, char **argv) {
  if (argc != 6) throw build_error("usage: mkbootimage assemble IMAGE.elf SETUP.bin KERNEL OUT");
  elf_file image(argv[2]);
  image_facts facts = read_image(image);
  elf_file kernel(argv[4]);
  std::vector<uint8_t> file = assemble_image(image, facts, read_file(argv[3]), kernel.symbol_text("tavik_release"));
  write_file(argv[5], file);
  printf("mkbootimage: %s: %zu bytes, init_size 0x%x\n", argv[5], file.size(), facts.init_size);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    if (argc >= 2 && !strcmp(argv[1], "payload")) return make_payload(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "assemble")) return make_image(argc, argv);
    throw build_error("usage: mkbootimage payload|assemble ...");
  } catch (const std::exception &e) {
    fprintf(stderr, "mkbootimage: %s\n", e.what());
    return 1;
  }
}
