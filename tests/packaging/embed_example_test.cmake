# Installs the built project into a fresh prefix and uses it from outside the
# tree the two ways an embedder would: find_package(morvanto) in the CMake
# project examples/embed, and a plain compile with the flags of pkg-config.
# Both programs must print the expected listing in both syntaxes. Last, a
# translation unit with system headers before ours builds and runs against the
# installed headers alone, as C++11.
#
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCONFIG=... -DGENERATOR=...
#       -DCXX_COMPILER=... -DVERSION=... -P embed_example_test.cmake

cmake_policy(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

function(expect_listing program)
  set(intel [=[morvanto @VERSION@
0100  b8 34 12        mov ax, 0x1234
0103  26 8b 46 fe     mov ax, word ptr es:[bp+0xfffe]
0107  74 02           jz .+0x0002 (0x0002010b)
0109  cd 10           int 0x10
010b  c3              ret 
]=])
  set(att [=[morvanto @VERSION@
0100  b8 34 12        movw $0x1234, %ax
0103  26 8b 46 fe     movw %es:0xfffe(%bp,1), %ax
0107  74 02           jz .+0x0002 (0x0002010b)
0109  cd 10           int $0x10
010b  c3              ret 
]=])
  foreach(syntax intel att)
    string(CONFIGURE "${${syntax}}" expected @ONLY)
    if(syntax STREQUAL "att")
      run(${program} --att)
    else()
      run(${program})
    endif()
    if(NOT run_output STREQUAL expected)
      message(FATAL_ERROR "${program} (${syntax}) printed\n${run_output}\ninstead of\n${expected}")
    endif()
  endforeach()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --config ${CONFIG} --prefix ${prefix})

# The CMake package. The package registry and the system paths stay out of the
# search, so only the fresh prefix can provide morvanto.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/embed -B ${WORK_DIR}/build
  -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=${CONFIG}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
if(NOT run_output MATCHES "Using morvanto ([^ ]+) from ([^\n]+)")
  message(FATAL_ERROR "examples/embed did not report the package it found:\n${run_output}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "find_package(morvanto) reported version '${CMAKE_MATCH_1}', expected ${VERSION}")
endif()
file(REAL_PATH "${CMAKE_MATCH_2}" found_dir)
file(REAL_PATH "${prefix}" real_prefix)
string(FIND "${found_dir}" "${real_prefix}/" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "find_package(morvanto) used ${found_dir}, not the fresh prefix ${real_prefix}")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --config ${CONFIG})
set(program ${WORK_DIR}/build/morvanto_embed)
if(EXISTS ${WORK_DIR}/build/${CONFIG}/morvanto_embed)
  set(program ${WORK_DIR}/build/${CONFIG}/morvanto_embed)
endif()
expect_listing(${program})

set(branches ${WORK_DIR}/build/morvanto_branches)
if(EXISTS ${WORK_DIR}/build/${CONFIG}/morvanto_branches)
  set(branches ${WORK_DIR}/build/${CONFIG}/morvanto_branches)
endif()
run(${branches})
set(expected_branches [=[2000:0003  call   call -> 2000:0011
2000:0006  loop   loop -> 2000:0003
2000:0008  jz     conditional jump -> 2000:000d
2000:000a  jmp    jump -> (register or memory)
2000:000c  jmpf   jump, far -> 4000:0000
2000:0014  ret    return
]=])
if(NOT run_output STREQUAL expected_branches)
  message(FATAL_ERROR "morvanto_branches printed\n${run_output}\ninstead of\n${expected_branches}")
endif()

# The pkg-config file: only the fresh prefix is searched.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config not found (Debian package pkgconf)")
endif()
file(GLOB pc_file ${prefix}/*/pkgconfig/morvanto.pc ${prefix}/*/*/pkgconfig/morvanto.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no morvanto.pc installed under ${prefix}")
endif()
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
unset(ENV{PKG_CONFIG_PATH})
run(${PKG_CONFIG} --modversion morvanto)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version '${pc_version}', expected ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags --libs morvanto)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror
  ${SOURCE_DIR}/examples/embed/main.cpp ${flags} -o ${WORK_DIR}/embed_pkg_config)
expect_listing(${WORK_DIR}/embed_pkg_config)

run(${CXX_COMPILER} -std=c++11 -Wall -Wextra -Wpedantic -Werror
  ${SOURCE_DIR}/tests/packaging/header_consumer.cpp ${flags} -o ${WORK_DIR}/header_consumer)
run(${WORK_DIR}/header_consumer)
