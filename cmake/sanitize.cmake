# The sanitizer build (-DTAVIK_SANITIZE=ON): the host-side code (tools, the
# module host, chip models, the host build of the boot sources and the tests)
# compiled and linked with AddressSanitizer and UndefinedBehaviorSanitizer.
# Freestanding code (the image, the test kernel and loader, the modules, the
# decoder with the boot flags) is built exactly as in the plain build.
option(TAVIK_SANITIZE "Build the host-side code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# -O1: the runtime checks cost less to compile there, and the reports read better.
set(TAVIK_SANITIZE_FLAGS -O1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Every target of the calling directory and below, except those whose
# NO_SANITIZERS property is set: freestanding code, and tests that run under
# a sanitizer of their own.
macro(sanitize_host_directory)
  if(TAVIK_SANITIZE)
    set(_wanted "$<NOT:$<BOOL:$<TARGET_PROPERTY:NO_SANITIZERS>>>")
    add_compile_options("$<$<AND:${_wanted},$<COMPILE_LANGUAGE:C,CXX>>:${TAVIK_SANITIZE_FLAGS}>")
    add_link_options("$<${_wanted}:${TAVIK_SANITIZE_FLAGS}>")
  endif()
endmacro()

# One host target in a directory that also builds freestanding code.
function(sanitize_host_target target)
  if(TAVIK_SANITIZE)
    target_compile_options(${target} PRIVATE ${TAVIK_SANITIZE_FLAGS})
    target_link_options(${target} INTERFACE ${TAVIK_SANITIZE_FLAGS})
  endif()
endfunction()
