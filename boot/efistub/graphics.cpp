// Stand-in: behaves as firmware without a usable graphics output, so the
// screen description stays empty and no `video=efifb:` word changes it.
#include "efistub/graphics.h"

namespace boot {

efi_status select_graphics_output(screen_info *, u8 *) { return EFI_NOT_FOUND; }

void parse_efifb_options(const char *) {}

}  // namespace boot
