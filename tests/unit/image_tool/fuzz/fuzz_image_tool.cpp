// libFuzzer target over the image tool's ELF reading: any bytes, taken as a
// kernel by the payload step and as the image's link by the assembly step,
// are refused with a build_error or accepted, never crash or read outside
// the file.
#include <cstdint>
#include <vector>

#include "assemble.h"
#include "kernel_payload.h"

namespace {

// A setup program that passes its checks, so the assembly step runs to the end.
std::vector<uint8_t> signed_setup() {
  std::vector<uint8_t> setup(tools::pm_image_offset - 0x200, 0);
  tools::store_le<uint32_t>(setup.data() + 0x4678 - 0x200, 0x5a5aaa55);
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> setup = signed_setup();
  std::vector<uint8_t> bytes(data, data + size);
  try {
    tools::elf_file kernel("kernel", bytes);
    tools::kernel_layout layout = tools::read_kernel_layout(kernel);
    tools::kernel_with_lists(kernel, tools::extract_relocations(kernel, layout));
    tools::kernel_release(kernel);
  } catch (const tools::build_error &) {
  }
  try {
    tools::elf_file image("image", std::move(bytes));
    tools::image_facts facts = tools::read_image(image);
    tools::assemble_image(image, facts, setup, "release");
  } catch (const tools::build_error &) {
  }
  return 0;
}
