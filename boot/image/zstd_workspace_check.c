/* The unpacker places the decoder context in a fixed workspace. Compiled with
 * the decoder's own switches, this fails the build when the linked decoder's
 * context is not exactly that size: a larger one would fail every boot. */
#include "zstd_decompress_internal.h"
#include "decompressor/zstd_workspace.h"

_Static_assert(sizeof(ZSTD_DCtx) == ZSTD_WORKSPACE_SIZE,
               "the zstd decoder context no longer fits the image's workspace");
