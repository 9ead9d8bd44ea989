// A loader that copies the image's first sector into the block and fills in
// only what it knows leaves the image's 0xff filler before hdr, the sentinel
// among it. Those bytes must not be read as data: keep what loaders, the
// firmware and the setup program are known to fill, and clear the rest.
#include "decompressor/boot_params_clean.h"

#include "lib/lib.h"

namespace boot {

#define KEEP(field) {offsetof(boot_params, field), sizeof(boot_params::field)}

const boot_params_keep_range boot_params_keep_table[BOOT_PARAMS_KEEP_RANGES] = {
    KEEP(screen_info),
    KEEP(apm_bios_info),
    KEEP(tboot_addr),
    KEEP(ist_info),
    KEEP(hd0_info),
    KEEP(hd1_info),
    KEEP(sys_desc_table),
    KEEP(olpc_ofw_header),
    KEEP(efi_info),
    KEEP(alt_mem_k),
    KEEP(scratch),
    KEEP(e820_entries),
    KEEP(eddbuf_entries),
    KEEP(edd_mbr_sig_buf_entries),
    KEEP(edd_mbr_sig_buffer),
    KEEP(secure_boot),
    KEEP(hdr),
    KEEP(e820_table),
    KEEP(eddbuf),
    KEEP(cc_blob_address),
};

#undef KEEP

void boot_params_clean(boot_params *block, boot_params *scratch) {
  if (!block->sentinel) return;
  u8 *from = reinterpret_cast<u8 *>(block);
  u8 *to = reinterpret_cast<u8 *>(scratch);
  memset(to, 0, sizeof *scratch);
  for (const auto &r : boot_params_keep_table) memmove(to + r.offset, from + r.offset, r.length);
  memmove(from, to, sizeof *block);
}

}  // namespace boot
