# Runs the loader fuzz target for a fixed number of inputs, seeded with the
# built module files, in a fresh corpus directory.
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
file(GLOB seeds ${SEEDS}/*.ko)
file(COPY ${seeds} DESTINATION ${CORPUS})
execute_process(COMMAND ${FUZZER} -artifact_prefix=${CORPUS}/../ -runs=20000 -seed=1 -max_len=65536 -rss_limit_mb=2048 ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz_module_loader failed (${rc})")
endif()
