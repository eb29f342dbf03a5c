# Helpers of the packaging test scripts.
#
# run(command args...): runs a command, fails the test with its output when it
# exits non-zero, and leaves its standard output in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# escape_regex(var text): text with the characters special in a CMake regular
# expression escaped, in var.
function(escape_regex var text)
  string(REGEX REPLACE "([.+*?^$|\\[\\]()])" "\\\\\\1" escaped "${text}")
  set(${var} "${escaped}" PARENT_SCOPE)
endfunction()
