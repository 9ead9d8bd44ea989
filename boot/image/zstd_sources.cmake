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
  ${ZSTD_LIB}/decompress/zstd_ddict.c
  ${ZSTD_LIB}/decompress/zstd_decompress.c
  ${ZSTD_LIB}/decompress/zstd_decompress_block.c)

# A decoder only: no legacy formats, tracing, run-time BMI2 dispatch, assembly
# or intrinsics; and no heap (contexts are only ever placed statically).
set(ZSTD_DECODER_DEFINES
  ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 DYNAMIC_BMI2=0 ZSTD_DISABLE_ASM ZSTD_NO_INTRINSICS
  ZSTD_STATIC_LINKING_ONLY
  "ZSTDLIB_VISIBLE=__attribute__((visibility(\"hidden\")))"
  "ZSTDERRORLIB_VISIBLE=__attribute__((visibility(\"hidden\")))")

# The boot flags that apply to C; copy and fill calls go to the image's own
# memcpy/memmove/memset.
set(BOOT_C_FLAGS ${BOOT_CXX_FLAGS})
list(REMOVE_ITEM BOOT_C_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

