# One source, two builds.
#
# boot_component(NAME DIR) compiles every *.cpp of DIR twice:
#   NAME_boot  an OBJECT library with the freestanding boot flags (plus DIR's *.S),
#              for the boot image;
#   NAME_host  a STATIC library for the host, where the processor, port I/O and
#              fatal stops go through the scriptable fakes of host/cpu, for tests.
# Sources select their build with BOOT_HOST (1 on the host, 0 in the image).

set(BOOT_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -mno-red-zone
  -mgeneral-regs-only -fpie -fvisibility=hidden -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-tree-loop-distribute-patterns -fno-plt
  -fno-common -fcf-protection=none -mcmodel=small -O2
  -ffunction-sections -fdata-sections
  -include ${CMAKE_SOURCE_DIR}/cmake/hidden.h
  -Wall -Wextra -Werror=return-type -Werror=implicit-fallthrough)
set(BOOT_ASM_FLAGS -fpie)

set(HOST_CXX_FLAGS -Wall -Wextra -Werror=return-type -fno-strict-aliasing)

# Every boot object of the project, for the freestanding link check.
set_property(GLOBAL PROPERTY BOOT_OBJECT_LIBS "")

function(boot_component NAME DIR)
  file(GLOB cxx CONFIGURE_DEPENDS "${DIR}/*.cpp")
  file(GLOB asm CONFIGURE_DEPENDS "${DIR}/*.S")
  if(cxx OR asm)
    add_library(${NAME}_boot OBJECT ${cxx} ${asm})
    target_include_directories(${NAME}_boot PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/boot)
    target_compile_definitions(${NAME}_boot PRIVATE BOOT_HOST=0)
    target_compile_options(${NAME}_boot PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${BOOT_CXX_FLAGS}>
      $<$<COMPILE_LANGUAGE:ASM>:${BOOT_ASM_FLAGS}>)
    set_property(GLOBAL APPEND PROPERTY BOOT_OBJECT_LIBS ${NAME}_boot)
  endif()
  if(cxx)
    add_library(${NAME}_host STATIC ${cxx})
    target_include_directories(${NAME}_host PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/boot ${CMAKE_SOURCE_DIR}/host)
    target_compile_definitions(${NAME}_host PUBLIC BOOT_HOST=1)
    target_compile_options(${NAME}_host PRIVATE ${HOST_CXX_FLAGS})
    target_link_libraries(${NAME}_host PUBLIC boot_host_support)
    sanitize_host_target(${NAME}_host)
  else()
    add_library(${NAME}_host INTERFACE)
  endif()
endfunction()
