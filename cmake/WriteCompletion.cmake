# Writes the completion script for COMPLETION_SHELL that PROGRAM prints to
# OUTPUT (run as cmake -P, so that no shell redirection is needed).
execute_process(COMMAND ${PROGRAM} --completion ${COMPLETION_SHELL} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} --completion ${COMPLETION_SHELL} failed: ${result}")
endif()
