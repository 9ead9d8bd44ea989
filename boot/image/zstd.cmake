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

# zstd_decoder_bootflags  the boot-flag objects once more as a shared object
#                         that a host program opens beside Debian's libzstd:
#                         the same switches and flags (-fPIC for -fpie), its
#                         copies and fills through the image's own memcpy,
#                         memmove and memset. The decoder comparison test
#                         and the unpack benchmark open it.
set(BOOTFLAGS_C_FLAGS ${BOOT_C_FLAGS})
set(BOOTFLAGS_CXX_FLAGS ${BOOT_CXX_FLAGS})
list(REMOVE_ITEM BOOTFLAGS_C_FLAGS -fpie)
list(REMOVE_ITEM BOOTFLAGS_CXX_FLAGS -fpie)
add_library(zstd_decoder_bootflags MODULE ${ZSTD_DECODER_SOURCES} zstd_bootflags_console.cpp
  ${CMAKE_SOURCE_DIR}/boot/lib/lib.cpp ${CMAKE_SOURCE_DIR}/boot/lib/memcpy.cpp)
target_include_directories(zstd_decoder_bootflags PRIVATE ${ZSTD_LIB} ${ZSTD_LIB}/common ${ZSTD_LIB}/decompress
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/boot)
target_compile_definitions(zstd_decoder_bootflags PRIVATE BOOT_HOST=0 ${ZSTD_DECODER_DEFINES}
  "ZSTDLIB_VISIBLE=__attribute__((visibility(\"default\")))")
target_compile_options(zstd_decoder_bootflags PRIVATE -fPIC
  $<$<COMPILE_LANGUAGE:C>:${BOOTFLAGS_C_FLAGS} "SHELL:-include ${CMAKE_CURRENT_SOURCE_DIR}/zstd_no_heap.h" -w>
  $<$<COMPILE_LANGUAGE:CXX>:${BOOTFLAGS_CXX_FLAGS}>)
target_link_options(zstd_decoder_bootflags PRIVATE -nostdlib -Wl,-Bsymbolic -Wl,--no-undefined)
