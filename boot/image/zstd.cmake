# zstd's decoder, built twice like the boot code:
#   zstd_decoder_boot  OBJECT library with the boot flags, linked into the image;
#   zstd_decoder_host  the same switches for the host, so host tests decode with
#                      the context size the image has (Debian's shared library
#                      needs 0x20 bytes more). Its symbols are hidden, so a program
#                      may link Debian's libzstd beside it for compression.
include(${CMAKE_CURRENT_LIST_DIR}/zstd_sources.cmake)

add_library(zstd_decoder_boot OBJECT ${ZSTD_DECODER_SOURCES} zstd_workspace_check.c)
target_include_directories(zstd_decoder_boot PRIVATE ${ZSTD_LIB} ${ZSTD_LIB}/common ${ZSTD_LIB}/decompress ${CMAKE_SOURCE_DIR}/boot)
target_compile_definitions(zstd_decoder_boot PRIVATE ${ZSTD_DECODER_DEFINES} ${ZSTD_HIDDEN_DEFINES})
target_compile_options(zstd_decoder_boot PRIVATE
  $<$<COMPILE_LANGUAGE:C>:${BOOT_C_FLAGS} "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/zstd_no_heap.h" -w>
  $<$<COMPILE_LANGUAGE:ASM>:${BOOT_ASM_FLAGS}>)

add_library(zstd_decoder_host STATIC ${ZSTD_DECODER_SOURCES} zstd_workspace_check.c)
target_include_directories(zstd_decoder_host PRIVATE ${ZSTD_LIB} ${ZSTD_LIB}/common ${ZSTD_LIB}/decompress ${CMAKE_SOURCE_DIR}/boot)
target_compile_definitions(zstd_decoder_host PRIVATE ${ZSTD_DECODER_DEFINES} ${ZSTD_HIDDEN_DEFINES})
target_compile_options(zstd_decoder_host PRIVATE
  $<$<COMPILE_LANGUAGE:C>:-O2 -fvisibility=hidden "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/zstd_no_heap.h" -w>)
sanitize_host_target(zstd_decoder_host)
target_link_libraries(decompressor_host PUBLIC zstd_decoder_host)
