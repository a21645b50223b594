# Compiles SOURCE with the target flags (FLAGS, ';'-separated) and checks the
# outcome: EXPECT=pass must compile, EXPECT=fail must fail with "file not found".
separate_arguments(flag_list UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND ${CLANG} ${flag_list} -I${INCLUDE_DIR} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(EXPECT STREQUAL "pass")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "expected ${SOURCE} to compile with the target flags:\n${err}")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "expected ${SOURCE} to fail: a standard header was reachable")
  endif()
  if(NOT err MATCHES "file not found")
    message(FATAL_ERROR "expected a missing-header error for ${SOURCE}, got:\n${err}")
  endif()
endif()
