# The man page must format without warnings, with groff at its strictest
# (-ww) and through man itself, and have an item for every long option that
# the program's usage text lists.
#
# cmake -DMAN_PAGE=... -DEXECUTABLE=<morvanto or empty> -DWORK_DIR=... -P man_page_test.cmake

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(format_clean)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" " " command "${ARGN}")
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${command} (status ${rc}) warned:\n${err}")
  endif()
  if(out STREQUAL "")
    message(FATAL_ERROR "${command} wrote nothing")
  endif()
  set(formatted "${out}" PARENT_SCOPE)
endfunction()

# A locale that every Debian system has, so neither tool warns about the locale.
set(ENV{LC_ALL} C.UTF-8)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

find_program(GROFF groff)
if(NOT GROFF)
  message(FATAL_ERROR "groff not found (Debian package groff-base)")
endif()
# Plain ASCII text without overstriking, so the rendered words can be searched.
set(ENV{GROFF_NO_SGR} 1)
format_clean(${GROFF} -ww -b -man -Tutf8 -P-cbou ${MAN_PAGE})
# For searching: very long lines and no hyphenation, so no word is broken.
format_clean(${GROFF} -ww -man -Tutf8 -P-cbou -rLL=1000n -rHY=0 ${MAN_PAGE})
string(REPLACE "‐" "-" text "${formatted}")
string(REPLACE "−" "-" text "${text}")

find_program(MAN man)
if(MAN)
  set(ENV{MANWIDTH} 80)
  set(ENV{MAN_KEEP_FORMATTING} "")
  set(ENV{MANPAGER} cat)
  set(ENV{PAGER} cat)
  format_clean(${MAN} --warnings=w -l ${MAN_PAGE})
endif()

foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "LISTING FORMAT" "EXIT STATUS" EXAMPLES)
  if(NOT text MATCHES "\n${section}\n")
    message(FATAL_ERROR "the man page has no ${section} section")
  endif()
endforeach()

if(EXECUTABLE)
  execute_process(COMMAND ${EXECUTABLE} --help
    RESULT_VARIABLE rc OUTPUT_VARIABLE usage ERROR_VARIABLE err
    WORKING_DIRECTORY ${WORK_DIR})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "morvanto --help ended with status ${rc}:\n${usage}${err}")
  endif()
  string(REGEX MATCHALL "--[a-z][a-z-]*" options "${usage}")
  list(REMOVE_DUPLICATES options)
  if(options STREQUAL "")
    message(FATAL_ERROR "no options found in the usage text:\n${usage}")
  endif()
  foreach(option IN LISTS options)
    escape_regex(pattern "${option}")
    # An item of its own: "-o, --output=file", "--no-hex" or "--att  Write ..."
    if(NOT text MATCHES "\n +(-[a-z], )?${pattern}[= \n]")
      message(FATAL_ERROR "the man page has no item for ${option}")
    endif()
  endforeach()
endif()
