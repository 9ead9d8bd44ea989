# The module build.
#
# tavik_module(NAME SOURCES src... [DEPENDS module...] [COMPILE_OPTIONS opt...]
#              [LINKER_SCRIPT file])
# compiles the sources for the kernel code model, links them with the
# module linker script and the pieces the module finaliser generates, and signs the result
# into ${TAVIK_MODULE_DIR}/NAME.ko. DEPENDS names modules (built with this
# function) that must be loaded first and whose exports NAME imports.
# The target is tavik_module_NAME; its property TAVIK_KO_FILE holds the file.

find_program(OPENSSL_EXECUTABLE openssl REQUIRED)

set(TAVIK_MODULE_SIGNING_KEY "" CACHE FILEPATH "PEM private key that signs the modules (empty: generate one in the build tree)")
set(TAVIK_MODULE_SIGNING_CERT "" CACHE FILEPATH "PEM certificate of TAVIK_MODULE_SIGNING_KEY")
set(TAVIK_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)

if(TAVIK_MODULE_SIGNING_KEY AND TAVIK_MODULE_SIGNING_CERT)
  set(TAVIK_SIGNING_KEY ${TAVIK_MODULE_SIGNING_KEY})
  set(TAVIK_SIGNING_CERT ${TAVIK_MODULE_SIGNING_CERT})
else()
  # Made once per build tree, at configure time; never part of the sources.
  set(TAVIK_SIGNING_KEY ${CMAKE_BINARY_DIR}/module-signing/signing_key.pem)
  set(TAVIK_SIGNING_CERT ${CMAKE_BINARY_DIR}/module-signing/signing_cert.pem)
  if(NOT EXISTS ${TAVIK_SIGNING_KEY} OR NOT EXISTS ${TAVIK_SIGNING_CERT})
    execute_process(COMMAND ${CMAKE_COMMAND} -DOPENSSL=${OPENSSL_EXECUTABLE} -DKEY=${TAVIK_SIGNING_KEY}
        -DCERT=${TAVIK_SIGNING_CERT} -P ${CMAKE_CURRENT_LIST_DIR}/tavik_signing_key.cmake
      RESULT_VARIABLE key_rc)
    if(NOT key_rc EQUAL 0)
      message(FATAL_ERROR "cannot generate the module signing key")
    endif()
  endif()
endif()

set(TAVIK_MODULE_CXX_FLAGS
  -std=gnu++20 -O2 -ffreestanding -nostdinc++ -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fno-use-cxa-atexit
  -mcmodel=kernel -fno-pic -fno-pie -mno-red-zone -mgeneral-regs-only -fno-common
  -fno-strict-aliasing -fno-delete-null-pointer-checks -fno-jump-tables -fcf-protection=none
  -pg -mfentry -mrecord-mcount -fpatchable-function-entry=16,16 -falign-functions=16
  -mfunction-return=thunk-extern -mindirect-branch=thunk-extern -mindirect-branch-register
  -fstack-protector-strong -mstack-protector-guard=tls -mstack-protector-guard-reg=gs
  -mstack-protector-guard-symbol=__ref_stack_chk_guard
  -g0 -Wall -Wextra -Werror=return-type)
set(TAVIK_MODULE_LDS ${CMAKE_CURRENT_LIST_DIR}/tavik_module.lds)

function(tavik_module NAME)
  cmake_parse_arguments(M "" "LINKER_SCRIPT" "SOURCES;DEPENDS;COMPILE_OPTIONS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "tavik_module(${NAME}): no SOURCES")
  endif()
  set(lds ${TAVIK_MODULE_LDS})
  if(M_LINKER_SCRIPT)
    set(lds ${M_LINKER_SCRIPT})
  endif()
  set(objs tavik_module_${NAME}_objs)
  add_library(${objs} OBJECT ${M_SOURCES})
  target_include_directories(${objs} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${objs} PRIVATE TAVIK_MODULE_NAME="${NAME}")
  target_compile_options(${objs} PRIVATE ${TAVIK_MODULE_CXX_FLAGS} ${M_COMPILE_OPTIONS})
  set_target_properties(${objs} PROPERTIES NO_SANITIZERS ON)  # module code runs as the kernel's
  set(abs_sources "")
  foreach(src ${M_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND abs_sources ${abs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.[^./]*$" "" rel ${rel})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS TAVIK_SOURCE_PATH="${rel}")
  endforeach()

  set(dep_args "")
  set(dep_files "")
  foreach(dep ${M_DEPENDS})
    set(ko ${TAVIK_MODULE_DIR}/${dep}.ko)
    list(APPEND dep_args --depends ${dep}=${ko})
    list(APPEND dep_files ${ko} tavik_module_${dep})
  endforeach()
  set(src_args "")
  foreach(src ${abs_sources})
    list(APPEND src_args --source ${src})
  endforeach()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${NAME})
  set(ko ${TAVIK_MODULE_DIR}/${NAME}.ko)
  add_custom_command(OUTPUT ${base}.mod.S
    COMMAND ${CMAKE_LINKER} -r -o ${base}.prelink.o $<TARGET_OBJECTS:${objs}>
    COMMAND module-finaliser generate --name ${NAME} --object ${base}.prelink.o --output ${base}.mod.S ${src_args} ${dep_args}
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> module-finaliser ${abs_sources} ${dep_files}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "module-finaliser: generating ${NAME}.mod.S")
  add_custom_command(OUTPUT ${ko}
    COMMAND ${CMAKE_CXX_COMPILER} -c ${base}.mod.S -o ${base}.mod.o
    COMMAND ${CMAKE_LINKER} -r -T ${lds} -o ${base}.linked.o $<TARGET_OBJECTS:${objs}> ${base}.mod.o
    COMMAND module-finaliser finalize --input ${base}.linked.o --output ${base}.unsigned.o
    COMMAND ${OPENSSL_EXECUTABLE} cms -sign -binary -noattr -nocerts -md sha512 -outform DER
            -signer ${TAVIK_SIGNING_CERT} -inkey ${TAVIK_SIGNING_KEY} -in ${base}.unsigned.o -out ${base}.p7s
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVIK_MODULE_DIR}
    COMMAND module-finaliser append-signature --input ${base}.unsigned.o --signature ${base}.p7s --output ${ko}
    DEPENDS ${base}.mod.S ${lds} ${TAVIK_SIGNING_KEY} ${TAVIK_SIGNING_CERT}
            $<TARGET_OBJECTS:${objs}> module-finaliser
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Linking and signing ${NAME}.ko")
  add_custom_target(tavik_module_${NAME} ALL DEPENDS ${ko})
  set_target_properties(tavik_module_${NAME} PROPERTIES TAVIK_KO_FILE ${ko})
  set_property(GLOBAL APPEND PROPERTY TAVIK_MODULES ${NAME})
endfunction()
