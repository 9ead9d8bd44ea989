#include "boot/layout.h"

namespace boot {

#if BOOT_HOST
// In the image these come from the build of the payload; tests set them.
u32 payload_compressed_size;
u32 payload_decompressed_size;
u64 kernel_footprint;
u64 kernel_inittext_size;
u64 kernel_inittext_offset;
u64 kernel_text_size;
char kernel_banner[256];
u32 kernel_banner_size;
u64 reloc_limit;
const u8 *compressed_payload;
#endif

u64 unpack_size() {
  u64 size = payload_decompressed_size;
  if (kernel_footprint > size) size = kernel_footprint;
  return (size + 0x1fffff) & ~u64{0x1fffff};
}

}  // namespace boot
