# zstd's decoder sources (Debian's libzstd source package), the switches that
# make it a decoder only, and the boot flags as they apply to C.
if(NOT EXISTS ${ZSTD_SRC_DIR}/lib/zstd.h)
  message(FATAL_ERROR "zstd sources not found in ZSTD_SRC_DIR=${ZSTD_SRC_DIR}: run scripts/setup.sh")
endif()
set(ZSTD_LIB ${ZSTD_SRC_DIR}/lib)
set(ZSTD_DECODER_SOURCES
  ${ZSTD_LIB}/common/entropy_common.c
  ${ZSTD_LIB}/common/error_private.c
  ${ZSTD_LIB}/common/fse_decompress.c
  ${ZSTD_LIB}/common/xxhash.c
  ${ZSTD_LIB}/common/zstd_common.c
  ${ZSTD_LIB}/decompress/huf_decompress.c
  ${ZSTD_LIB}/decompress/huf_decompress_amd64.S
  ${ZSTD_LIB}/decompress/zstd_ddict.c
  ${ZSTD_LIB}/decompress/zstd_decompress.c
  ${ZSTD_LIB}/decompress/zstd_decompress_block.c)

# A decoder only: no legacy formats, tracing or intrinsics, and no heap
# (contexts are only ever placed statically).
#
# With zstd's run-time BMI2 dispatch and the x86-64 assembly Huffman loop it
# brings, the decode takes about a sixth less time. The dispatch runs CPUID
# (leaves 0, 1 and 7) once, when the context is set up. Where CPUID raises
# #VC (SEV-ES and SEV-SNP guests), the boot #VC handler serves it on the
# legacy roads: copy_continuation installs it before the main routine runs,
# and it answers from the SNP CPUID table or through the GHCB. On 64-bit
# UEFI firmware the firmware's own handler serves it: the stub unpacks under
# boot services. The mixed-mode road loads no exception table of its own,
# and needs none: 32-bit firmware runs no SEV-ES guest, whose firmware has
# to answer #VC itself from its first port access and CPUID on, as only 64-bit
# OVMF does. In TDX guests the TDX module answers these leaves without a #VE.
# The flag the dispatch keeps in the context takes 8 bytes; the literal scratch
# buffer gives them up (zstd's build setting for it takes any size from 64
# bytes to 128 KiB and keeps the wildcopy margin apart), so the context keeps
# the size the image reserves. tests/unit/zstd_decoder decodes the literal
# sections this moves from that buffer into the output against Debian's
# libzstd.
set(ZSTD_DECODER_DEFINES
  ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DYNAMIC_BMI2=1 ZSTD_NO_INTRINSICS
  ZSTD_DECODER_INTERNAL_BUFFER=65528 ZSTD_STATIC_LINKING_ONLY)
set(ZSTD_HIDDEN_DEFINES
  "ZSTDLIB_VISIBLE=__attribute__((visibility(\"hidden\")))"
  "ZSTDERRORLIB_VISIBLE=__attribute__((visibility(\"hidden\")))")

# The boot flags that apply to C; copy and fill calls go to the image's own
# memcpy/memmove/memset.
set(BOOT_C_FLAGS ${BOOT_CXX_FLAGS})
list(REMOVE_ITEM BOOT_C_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
