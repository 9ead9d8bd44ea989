# libFuzzer targets: each a program of its own, built by clang with libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (the project's compiler
# builds everything else). Only the plain build makes them: they carry their
# own sanitizers, so the sanitizer build would make the same programs again.
find_program(CLANGXX NAMES clang++)
set(TAVIK_FUZZ OFF)
if(CLANGXX AND NOT TAVIK_SANITIZE)
  set(TAVIK_FUZZ ON)
elseif(NOT CLANGXX)
  message(STATUS "clang++ not found: no fuzz targets")
endif()

# tavik_fuzz_target(NAME SOURCES file... [FLAGS flag...] [LIBS target...]
#                   [LINK item...] [DEPENDS file...])
# Builds ${CMAKE_CURRENT_BINARY_DIR}/NAME (target NAME_build) from SOURCES,
# with the project's include/ on the path and FLAGS added; LIBS are host
# libraries of this build, linked as one group (they call each other), LINK
# comes after them. DEPENDS names the headers the sources read.
function(tavik_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 F "" "" "SOURCES;FLAGS;LIBS;LINK;DEPENDS")
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(group "")
  if(F_LIBS)
    set(group -Wl,--start-group)
    foreach(lib ${F_LIBS})
      list(APPEND group $<TARGET_FILE:${lib}>)
    endforeach()
    list(APPEND group -Wl,--end-group)
  endif()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CLANGXX} -std=c++20 -O1 -g -Werror -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/include ${F_FLAGS} ${F_SOURCES} ${group} ${F_LINK} -o ${bin}
    DEPENDS ${F_SOURCES} ${F_DEPENDS} ${F_LIBS}
    COMMENT "Building the fuzz target ${name} with clang")
  add_custom_target(${name}_build ALL DEPENDS ${bin})
endfunction()

# What the boot code's host build needs on the command line.
set(TAVIK_FUZZ_BOOT_FLAGS -DBOOT_HOST=1 -I${CMAKE_SOURCE_DIR}/boot -I${CMAKE_SOURCE_DIR}/host)
