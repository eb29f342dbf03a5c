# Builds the Debian package with cpack -G DEB from the build tree and checks
# its control fields and that it holds the executable, the compressed man
# page, the copyright file and changelog, the static library, the headers, the
# CMake package and the pkg-config file; that the packaged executable runs and
# reports the project's version; and that lintian finds no error or warning.
#
# cmake -DBUILD_DIR=... -DCONFIG=... -DWORK_DIR=... -DVERSION=... -DHAS_EXECUTABLE=0|1
#       -DLIBRARY_FILE=... -DLIBDIR=... -DINCLUDEDIR=... -DMANDIR=... -DBINDIR=...
#       -P deb_package_test.cmake

cmake_policy(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

get_filename_component(cmake_bin_dir ${CMAKE_COMMAND} DIRECTORY)
find_program(CPACK cpack HINTS ${cmake_bin_dir} NO_DEFAULT_PATH)
find_program(CPACK cpack)
find_program(DPKG_DEB dpkg-deb)
if(NOT CPACK OR NOT DPKG_DEB)
  message(FATAL_ERROR "cpack (${CPACK}) or dpkg-deb (${DPKG_DEB}) not found")
endif()

run(${CPACK} -G DEB -C ${CONFIG} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} .deb files in ${WORK_DIR}: ${packages}")
endif()

foreach(field Package Version Architecture Depends Suggests Maintainer Description)
  run(${DPKG_DEB} --field ${packages} ${field})
  string(STRIP "${run_output}" value)
  set(control_${field} "${value}")
endforeach()
if(NOT control_Package STREQUAL "morvanto" OR NOT control_Version STREQUAL VERSION)
  message(FATAL_ERROR "package is '${control_Package}' version '${control_Version}', expected 'morvanto' version ${VERSION}")
endif()
if(control_Architecture STREQUAL "" OR control_Architecture STREQUAL "all")
  message(FATAL_ERROR "a package with a native executable needs a machine architecture, not '${control_Architecture}'")
endif()
if(NOT control_Suggests STREQUAL "nasm")
  message(FATAL_ERROR "Suggests '${control_Suggests}' is not nasm (which --verify runs)")
endif()
if(HAS_EXECUTABLE AND NOT control_Depends MATCHES "libstdc\\+\\+6")
  message(FATAL_ERROR "Depends '${control_Depends}' lacks the C++ runtime the executable needs")
endif()

run(${DPKG_DEB} --contents ${packages})
set(listing "${run_output}")
set(expected
  ${LIBDIR}/${LIBRARY_FILE}
  ${INCLUDEDIR}/morvanto/disassembler.h
  ${INCLUDEDIR}/morvanto/version.h
  ${LIBDIR}/cmake/morvanto/morvantoConfig.cmake
  ${LIBDIR}/cmake/morvanto/morvantoConfigVersion.cmake
  ${LIBDIR}/cmake/morvanto/morvantoTargets.cmake
  ${LIBDIR}/pkgconfig/morvanto.pc
  ${MANDIR}/man1/morvanto.1.gz
  share/doc/morvanto/copyright
  share/doc/morvanto/changelog.gz)
if(HAS_EXECUTABLE)
  list(APPEND expected ${BINDIR}/morvanto)
endif()
foreach(path IN LISTS expected)
  escape_regex(pattern "${path}")
  # A line of dpkg-deb -c: mode, owner/group, size, date, time, ./usr/<path>
  if(NOT listing MATCHES "(^|\n)-[rwx-]+ root/root +[0-9]+ [^\n]* \\./usr/${pattern}(\n|$)")
    message(FATAL_ERROR "the package lacks a root-owned file /usr/${path}:\n${listing}")
  endif()
endforeach()
if(HAS_EXECUTABLE AND NOT listing MATCHES "-rwxr-xr-x root/root [^\n]* \\./usr/${BINDIR}/morvanto\n")
  message(FATAL_ERROR "/usr/${BINDIR}/morvanto is not installed as an executable:\n${listing}")
endif()
if(listing MATCHES "\\./usr/local/|/build-|/_CPack_Packages/")
  message(FATAL_ERROR "the package holds files outside /usr or from the build tree:\n${listing}")
endif()

if(HAS_EXECUTABLE)
  run(${DPKG_DEB} --extract ${packages} ${WORK_DIR}/root)
  execute_process(COMMAND ${WORK_DIR}/root/usr/${BINDIR}/morvanto --help
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY ${WORK_DIR})
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^morvanto v${VERSION}\n")
    message(FATAL_ERROR "the packaged morvanto --help ended with status ${rc} and printed\n${out}${err}")
  endif()
endif()

# The copyright file in the machine-readable format, the changelog's latest
# entry for this version, and Debian's own checks.
run(${DPKG_DEB} --extract ${packages} ${WORK_DIR}/files)
file(READ ${WORK_DIR}/files/usr/share/doc/morvanto/copyright copyright)
if(NOT copyright MATCHES "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
   OR NOT copyright MATCHES "\nLicense: Expat\n Permission is hereby granted")
  message(FATAL_ERROR "the copyright file is not in the machine-readable format with the licence:\n${copyright}")
endif()
find_program(GZIP gzip)
run(${GZIP} -dc ${WORK_DIR}/files/usr/share/doc/morvanto/changelog.gz)
escape_regex(version_pattern "${VERSION}")
if(NOT run_output MATCHES "^morvanto \\(${version_pattern}\\) ")
  message(FATAL_ERROR "the changelog's latest entry is not for version ${VERSION}:\n${run_output}")
endif()

find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian not found (Debian package lintian)")
endif()
execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${packages}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian (status ${rc}) found problems in the package:\n${out}${err}")
endif()
