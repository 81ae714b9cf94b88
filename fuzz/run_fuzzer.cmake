# cmake -DFUZZER=… -DCORPUS=… -DREGRESSIONS=… -DWORK=… -DSECONDS=… -P run_fuzzer.cmake
# Copies the seed corpus (and the regression inputs, if any) to WORK and fuzzes there.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/regressions ${WORK}/artifacts)
if(EXISTS ${CORPUS})
  file(COPY ${CORPUS}/ DESTINATION ${WORK}/corpus)
endif()
if(EXISTS ${REGRESSIONS})
  file(COPY ${REGRESSIONS}/ DESTINATION ${WORK}/regressions)
endif()

# New inputs go to the first directory only; regressions are read from the second.
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
          ${WORK}/corpus ${WORK}/regressions
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); see ${WORK}/artifacts")
endif()
