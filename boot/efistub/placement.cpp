/*
 * Splits one 64-bit seed between two placements: the high half picks the virtual offset, the low
 * half is left for the physical address and cleared when firmware or a memory-limit option rules
 * that out. find_memory_limit_option has to run before stub_randomize_placement, which reads its
 * result from memory_limit_option.
 */
#include "efistub/placement.h"

#include "boot/layout.h"
#include "decompressor/entropy.h"
#include "decompressor/unpack.h"
#include "efistub/firmware.h"
#include "efistub/message.h"
#include "efistub/random_seed.h"
#include "efistub/stub_options.h"
#include "lib/cmdline.h"
#include "lib/lib.h"

namespace boot {

const char memory_limit_words[3][14] = {"mem=", "memmap=", "hugepages="};
const char *memory_limit_option;

namespace {

constexpr u64 ALIGN_2M = 0x200000;
// The kernel's virtual window less the 16 MiB below its link base.
constexpr u64 VIRTUAL_RANGE = kernel_map_window - kernel_link_base;
constexpr u32 UEFI_2_0 = 0x20000;
constexpr u64 SEED_PHYSICAL_HALF = 0xffffffff;

}  // namespace

const char *find_memory_limit_option(const char *cmdline) {
  memory_limit_option = nullptr;
  if (!cmdline) return nullptr;
  for (const char *word : memory_limit_words) {
    const char *at = strstr(cmdline, word);
    // The word must open the line or follow whitespace, so "xmem=" does not match; testing for the
    // start first keeps at[-1] inside the string.
    if (at && (at == cmdline || is_space_class((u8)at[-1]))) return memory_limit_option = word;
  }
  return nullptr;
}

bool firmware_vendor_is(const efi_char16 *vendor, const efi_char16 *name) {
  if (!vendor) return false;
  for (;; vendor++, name++) {
    if (*vendor != *name) return false;
    // Both units are equal here, so a 0 ends both strings; a mere prefix fails above.
    if (!*name) return true;
  }
}

bool physical_kaslr_unsafe_firmware(u32 revision, const efi_char16 *vendor) {
  return revision <= UEFI_2_0 && firmware_vendor_is(vendor, u"American Megatrends");
}

u64 random_virtual_offset(u64 seed) {
  // The high half acts as a fraction of the free range: 0x80000000 lands halfway.
  u64 offset = (((VIRTUAL_RANGE - kernel_footprint) * (seed >> 32)) >> 32) + kernel_link_base;
  return offset & ~(ALIGN_2M - 1);
}

void stub_randomize_placement(boot_params *block, u64 *seed, u64 *virtual_offset) {
  *seed = 0;
  *virtual_offset = kernel_link_base;
  // The defaults set above stand, and KASLR_FLAG is not set.
  if (stub_nokaslr) return;
  rng_get_bytes(sizeof *seed, seed);
  *seed ^= boot_entropy64("EFI");
  *virtual_offset = random_virtual_offset(*seed);
  // The virtual offset is already computed, so clearing the low half leaves it random.
  if (physical_kaslr_unsafe_firmware(firmware::revision(), firmware::vendor())) {
    stub_message(STUB_LEVEL_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    *seed &= ~SEED_PHYSICAL_HALF;
  } else if (memory_limit_option) {
    stub_message(STUB_LEVEL_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                 memory_limit_option);
    *seed &= ~SEED_PHYSICAL_HALF;
  }
  block->hdr.loadflags |= KASLR_FLAG;
}

}  // namespace boot
