# Disassembles the sample ROM and compares the listing with the expected one.
#   cmake -DMORVANTO=<morvanto> -DROM=<sample.ws> -DOUTPUT=<listing> -DEXPECTED=<file>
#         -DOPTIONS=<options;separated;by;semicolons> -P check_listing.cmake
foreach(var MORVANTO ROM OUTPUT EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_listing.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${MORVANTO} ${ROM} ${OPTIONS} -o ${OUTPUT}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE console
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "morvanto ended with ${status}\n${console}${errors}")
endif()

file(STRINGS ${EXPECTED} expected_lines)
file(STRINGS ${OUTPUT} actual_lines)
list(LENGTH expected_lines expected_count)
list(LENGTH actual_lines actual_count)
set(shown 0)
set(differences 0)
math(EXPR last "${expected_count} - 1")
foreach(i RANGE ${last})
  list(GET expected_lines ${i} want)
  set(got "<missing>")
  if(i LESS actual_count)
    list(GET actual_lines ${i} got)
  endif()
  if(NOT want STREQUAL got)
    math(EXPR differences "${differences} + 1")
    if(shown LESS 10)
      math(EXPR line "${i} + 1")
      message("line ${line}:\n  expected: ${want}\n  actual:   ${got}")
      math(EXPR shown "${shown} + 1")
    endif()
  endif()
endforeach()
if(NOT actual_count EQUAL expected_count)
  message("expected ${expected_count} lines, got ${actual_count}")
  set(differences 1)
endif()
# Byte for byte as well (line ends, trailing blanks).
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${OUTPUT} RESULT_VARIABLE same)
if(differences GREATER 0 OR NOT same EQUAL 0)
  message(FATAL_ERROR "${OUTPUT} differs from ${EXPECTED}")
endif()
