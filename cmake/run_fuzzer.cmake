# Runs a libFuzzer target for a fixed number of inputs, in a fresh corpus
# directory seeded with the files in SEEDS that match PATTERN, so every run
# starts from the same corpus and stays short.
#   cmake -DNAME= -DFUZZER= -DCORPUS= -DSEEDS= -DPATTERN= -DRUNS= -DMAX_LEN= [-DOPTIONS=a;b]
#         -P run_fuzzer.cmake
# OPTIONS are more libFuzzer options (a dictionary, say).
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
file(GLOB seeds ${SEEDS}/${PATTERN})
file(COPY ${seeds} DESTINATION ${CORPUS})
execute_process(COMMAND ${FUZZER} -artifact_prefix=${CORPUS}/../ -runs=${RUNS} -seed=1 -max_len=${MAX_LEN}
                        -rss_limit_mb=2048 ${OPTIONS} ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} failed (${rc})")
endif()
