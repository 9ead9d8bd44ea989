// The three facilities of the zstd decoder that the unpacker calls. The
// decoder is zstd's own, built as a decoder only with the boot flags.
#pragma once
#include "boot/types.h"
#include "decompressor/zstd_workspace.h"

extern "C" {
typedef struct ZSTD_DCtx_s ZSTD_DCtx;
ZSTD_DCtx *ZSTD_initStaticDCtx(void *workspace, size_t workspace_size);
size_t ZSTD_findFrameCompressedSize(const void *src, size_t src_size);
size_t ZSTD_decompressDCtx(ZSTD_DCtx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size);
}

namespace boot {

// The decoder context of this build; the decoder's build checks it against
// its own context, so no other zstd can slip in unnoticed.
constexpr s32 zstd_workspace_size = ZSTD_WORKSPACE_SIZE;

}  // namespace boot
