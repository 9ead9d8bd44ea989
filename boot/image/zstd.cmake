# zstd's decoder, from Debian's libzstd sources, built twice like the boot code:
#   zstd_decoder_boot  OBJECT library with the boot flags, linked into the image;
#   zstd_decoder_host  the same switches for the host, so host tests decode with
#                      the context size the image has (Debian's shared library
#                      needs 0x20 bytes more). Its symbols are hidden, so a program
#                      may link Debian's libzstd beside it for compression.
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

add_library(zstd_decoder_boot OBJECT ${ZSTD_DECODER_SOURCES} zstd_workspace_check.c)
target_include_directories(zstd_decoder_boot PRIVATE ${ZSTD_LIB} ${ZSTD_LIB}/common ${ZSTD_LIB}/decompress ${CMAKE_SOURCE_DIR}/boot)
target_compile_definitions(zstd_decoder_boot PRIVATE ${ZSTD_DECODER_DEFINES})
target_compile_options(zstd_decoder_boot PRIVATE ${BOOT_C_FLAGS} "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/zstd_no_heap.h" -w)

add_library(zstd_decoder_host STATIC ${ZSTD_DECODER_SOURCES} zstd_workspace_check.c)
target_include_directories(zstd_decoder_host PRIVATE ${ZSTD_LIB} ${ZSTD_LIB}/common ${ZSTD_LIB}/decompress ${CMAKE_SOURCE_DIR}/boot)
target_compile_definitions(zstd_decoder_host PRIVATE ${ZSTD_DECODER_DEFINES})
target_compile_options(zstd_decoder_host PRIVATE -O2 -fvisibility=hidden "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/zstd_no_heap.h" -w)
target_link_libraries(decompressor_host PUBLIC zstd_decoder_host)
