// mkbootimage: the build step that turns a kernel file into the boot image.
// `mkbootimage --help` says what each subcommand takes.
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "assemble.h"
#include "kernel_payload.h"

using namespace tools;

namespace {

constexpr int default_level = 19;

// A call that names no valid subcommand or has the wrong arguments: status 2.
struct usage_error : build_error {
  using build_error::build_error;
};

void print_help() {
  std::printf(
      "usage: mkbootimage payload KERNEL PAYLOAD.bin PAYLOAD.S [LEVEL]\n"
      "       mkbootimage assemble IMAGE.elf SETUP.bin KERNEL OUT\n"
      "       mkbootimage --help\n"
      "\n"
      "payload   appends the relocation lists of KERNEL (an ELF64 kernel linked with\n"
      "          --emit-relocs) to it, compresses the result into PAYLOAD.bin and writes\n"
      "          PAYLOAD.S, the assembly that places the payload in the image together\n"
      "          with the kernel's layout constants.\n"
      "assemble  writes the boot image file OUT from the linked protected-mode image\n"
      "          IMAGE.elf, the setup program's bytes SETUP.bin and KERNEL's release\n"
      "          string.\n"
      "\n"
      "LEVEL     the zstd compression level of the payload: a whole number from %d to\n"
      "          %d (zstd's range; higher levels pack smaller and take longer, negative\n"
      "          ones are the fastest, 0 is zstd's own default). Default: %d.\n",
      ZSTD_minCLevel(), ZSTD_maxCLevel(), default_level);
}

// strtol alone would accept "19x" and turn an empty string into 0, so the first character and the
// end pointer are tested too. errno is cleared beforehand because strtol sets it on overflow but
// does not reset it. The range test runs on the long, before the narrowing to int, so no larger
// number can wrap into the accepted range.
int parse_level(const char *text) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || errno == ERANGE || v < ZSTD_minCLevel() || v > ZSTD_maxCLevel())
    throw usage_error("LEVEL must be a whole number from " + std::to_string(ZSTD_minCLevel()) + " to " +
                      std::to_string(ZSTD_maxCLevel()) + " (zstd's compression levels), not '" + text + "'");
  return static_cast<int>(v);
}

// `given` counts the arguments after the subcommand.
void check_count(const char *usage, int given, int least, int most) {
  // Equal bounds put one number in the message and differing bounds put two: 4 and 4 read
  // "expected 4", 3 and 4 read "expected 3 or 4". The wording therefore suits ranges of at most
  // two counts.
  if (given >= least && given <= most) return;
  std::string want = least == most ? std::to_string(least) : std::to_string(least) + " or " + std::to_string(most);
  throw usage_error("expected " + want + " arguments, got " + std::to_string(given) + " (usage: mkbootimage " +
                    usage + ")");
}

// Builds the payload in memory and writes the two results last, so an exception from the kernel
// checks, the list extraction or the compression comes before either write. The layout is read
// first because the extraction and the assembly both take it.
int make_payload(int argc, char **argv) {
  check_count("payload KERNEL PAYLOAD.bin PAYLOAD.S [LEVEL]", argc - 2, 3, 4);
  // Six arguments are the program, the subcommand, three paths and LEVEL; with five, the default
  // applies.
  int level = argc == 6 ? parse_level(argv[5]) : default_level;
  check_outputs({argv[2]}, {argv[3], argv[4]});
  elf_file kernel(argv[2]);
  kernel_layout layout = read_kernel_layout(kernel);
  relocation_lists lists = extract_relocations(kernel, layout);
  std::vector<uint8_t> file = kernel_with_lists(kernel, lists);
  std::vector<uint8_t> payload = compress_payload(file, level);
  // The buffer has to hold the larger of the kernel file with its lists and the kernel's footprint
  // in memory. Rounding up to 2 MiB turns 0x1234567 into 0x1400000 and leaves an exact multiple as
  // it is. The result serves the bound check below and is not passed on.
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

// KERNEL is opened for its release string alone. The setup bytes are checked before that, and OUT
// is written once the whole image has been assembled in memory.
int make_image(int argc, char **argv) {
  check_count("assemble IMAGE.elf SETUP.bin KERNEL OUT", argc - 2, 4, 4);
  check_outputs({argv[2], argv[3], argv[4]}, {argv[5]});
  elf_file image(argv[2]);
  image_facts facts = read_image(image);
  std::vector<uint8_t> setup = read_file(argv[3]);
  check_setup(argv[3], setup);
  elf_file kernel(argv[4]);
  std::vector<uint8_t> file = assemble_image(image, facts, setup, kernel_release(kernel));
  write_file(argv[5], file);
  printf("mkbootimage: %s: %zu bytes, init_size 0x%x\n", argv[5], file.size(), facts.init_size);
  return 0;
}

}  // namespace

// Exit status is 0 on success, 2 for a wrong call and 1 for other exceptions. The usage_error
// handler has to stand first: handlers are tried in order, and the general one would otherwise
// take it and return 1.
int main(int argc, char **argv) {
  try {
    std::string sub = argc >= 2 ? argv[1] : "";
    if (sub == "--help" || sub == "-h") return print_help(), 0;
    if (sub == "payload") return make_payload(argc, argv);
    if (sub == "assemble") return make_image(argc, argv);
    if (sub.empty()) throw usage_error("needs a subcommand, payload or assemble (see mkbootimage --help)");
    throw usage_error("unknown subcommand '" + sub + "'; expected payload or assemble (see mkbootimage --help)");
  } catch (const usage_error &e) {
    fprintf(stderr, "mkbootimage: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    fprintf(stderr, "mkbootimage: %s\n", e.what());
    return 1;
  }
}
