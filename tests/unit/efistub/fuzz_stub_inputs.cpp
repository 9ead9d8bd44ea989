// libFuzzer target over what the stub reads from outside: load options
// (text and EFI_LOAD_OPTION descriptors), command lines, and memory maps of
// any stride, walked by the E820 conversion and by the random placement.
// The first byte picks the reader; the rest is its input.
#include <cstring>
#include <optional>
#include <vector>

#include "boot/boot_params.h"
#include "boot/globals.h"
#include "cpu/fake_processor.h"
#include "efistub/exit_boot.h"
#include "efistub/load_options.h"
#include "efistub/memory_map.h"
#include "efistub/message.h"
#include "efistub/stub_options.h"
#include "firmware/fake_firmware.h"
#include "stub_globals.h"

using namespace boot;

namespace {

u32 read_u32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

void command_line_from(host::fake_firmware &fw, const u8 *data, size_t size) {
  if (size > 0x10000) return;
  fw.set_load_options(std::vector<u8>(data, data + size));
  u64 line = load_options_to_cmdline(fw.loaded_image());
  if (!line) __builtin_trap();
  if (strlen((const char *)line) > stub_cmdline_max) __builtin_trap();
  fw.boot_services()->FreePool((void *)line);

  // The workaround alone, on a heap copy of exactly the given size.
  std::vector<u8> copy(data, data + size);
  const void *options = copy.data();
  u32 bytes = (u32)size;
  load_option_workaround(&options, &bytes);
  if (options && ((const u8 *)options < copy.data() || (const u8 *)options + bytes > copy.data() + size))
    __builtin_trap();
}

void options_from(const u8 *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  if (parse_stub_options(text.data()) != EFI_SUCCESS) __builtin_trap();
}

// [u32 stride][u8 extension entries][descriptors]
void e820_from(const u8 *data, size_t size) {
  if (size < 5) return;
  std::vector<u8> map(data + 5, data + size);
  std::vector<u8> extension(16 + 20 * (size_t)data[4]);
  boot_params block{};
  block.efi_info.efi_memdesc_size = read_u32(data);
  block.efi_info.efi_memmap_size = (u32)map.size();
  block.efi_info.efi_memmap = (u32)(u64)map.data();
  block.efi_info.efi_memmap_hi = (u32)((u64)map.data() >> 32);
  // Unaccepted memory on a machine that can accept none is a fatal stop: it
  // ends the conversion as it would end the boot.
  try {
    efi_map_to_e820(&block, extension.data(), (u32)extension.size());
  } catch (const host::fatal_stop &) {
    return;
  }
  if (block.e820_entries > E820_MAX_ENTRIES) __builtin_trap();
}

// [u32 stride][u32 random][descriptors], as the firmware's map.
void placement_from(host::fake_firmware &fw, const u8 *data, size_t size) {
  if (size < 8) return;
  fw.descriptor_size = read_u32(data);
  fw.raw_map = std::vector<u8>(data + 8, data + size);
  u64 at = 0;
  if (random_alloc_pages(0x3a00000, 0x200000, &at, read_u32(data + 4), EfiLoaderCode, 0x1000000, ~0ull) ==
      EFI_SUCCESS) {
    if (at % 0x200000 || at < 0x1000000) __builtin_trap();
    fw.boot_services()->FreePages(at, 0x3a00);
  }
}

void printed(host::fake_firmware &fw, const u8 *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  print_utf8(text.data());
  for (const auto &chunk : fw.console_chunks())
    if (chunk.size() > 128) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  if (!size) return 0;
  std::optional<host::fake_firmware> fw;
  fw.emplace();
  boot::test::reset_stub_globals();
  stub_system_table = fw->system_table();
  switch (data[0] % 5) {
    case 0: command_line_from(*fw, data + 1, size - 1); break;
    case 1: options_from(data + 1, size - 1); break;
    case 2: e820_from(data + 1, size - 1); break;
    case 3: placement_from(*fw, data + 1, size - 1); break;
    case 4: printed(*fw, data + 1, size - 1); break;
  }
  if (!fw->live_allocations().empty() || !fw->problems().empty()) __builtin_trap();
  stub_system_table = nullptr;
  return 0;
}
