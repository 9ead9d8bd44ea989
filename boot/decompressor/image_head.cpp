/*
 * Gives host builds storage for the image bounds; otherwise defines nothing.
 */
#include "decompressor/image_head.h"

namespace boot {

#if BOOT_HOST
u64 host_image_head, host_image_end, host_pgtable_pool_area;
#endif

}  // namespace boot
