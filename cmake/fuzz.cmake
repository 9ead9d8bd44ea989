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

# tavik_fuzz_seeds(NAME SOURCE file)
# A seed maker built by the project's compiler from SOURCE (it takes the
# folder to write into); the target NAME_seeds runs it into
# ${CMAKE_CURRENT_BINARY_DIR}/seeds whenever it changes.
function(tavik_fuzz_seeds name)
  cmake_parse_arguments(PARSE_ARGV 1 S "" "SOURCE" "")
  add_executable(make_${name}_seeds ${S_SOURCE})
  target_include_directories(make_${name}_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tests/support
                             ${CMAKE_SOURCE_DIR}/include)
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds)
  add_custom_command(OUTPUT ${seeds}.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${seeds}
    COMMAND make_${name}_seeds ${seeds}
    COMMAND ${CMAKE_COMMAND} -E touch ${seeds}.stamp
    DEPENDS make_${name}_seeds
    COMMENT "Seeding the ${name} fuzz corpus")
  add_custom_target(${name}_seeds ALL DEPENDS ${seeds}.stamp)
endfunction()

# tavik_fuzz_test(NAME FUZZER program SEEDS dir PATTERN glob RUNS n MAX_LEN n
#                 [LABEL label] [OPTIONS option...])
# A CTest test that runs FUZZER through run_fuzzer.cmake: a fresh corpus of
# the seeds, a fixed seed and a bounded number of inputs.
function(tavik_fuzz_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "FUZZER;SEEDS;PATTERN;RUNS;MAX_LEN;LABEL" "OPTIONS")
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  set(run ${CMAKE_COMMAND} -DNAME=${name} -DFUZZER=${T_FUZZER} -DCORPUS=${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus
      -DSEEDS=${T_SEEDS} -DPATTERN=${T_PATTERN} -DRUNS=${T_RUNS} -DMAX_LEN=${T_MAX_LEN})
  # Quoted, the options stay one list argument for the script to split.
  if(T_OPTIONS)
    add_test(NAME ${name} COMMAND ${run} "-DOPTIONS=${T_OPTIONS}" -P ${CMAKE_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  else()
    add_test(NAME ${name} COMMAND ${run} -P ${CMAKE_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300)
endfunction()
