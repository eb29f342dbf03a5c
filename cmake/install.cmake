# Installation and packaging: the morvanto executable, the decoder as a static
# library with its headers, a CMake package (find_package(morvanto) ->
# morvanto::decoder), a pkg-config file, the man page, and a Debian package
# through CPack (cpack -G DEB). Every version number comes from project().
# On a multiarch system (Debian and its derivatives) libraries, the CMake
# package and the pkg-config file go to lib/<triplet>, where the system's
# pkg-config and its cross-compilation wrappers look, whatever the prefix.
# Decided once per build tree (a tree configured before keeps working), after
# which a CMAKE_INSTALL_LIBDIR given on the command line is respected.
if(NOT MORVANTO_LIBDIR_CHOSEN)
  if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version AND
     (NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries" FORCE)
  endif()
  set(MORVANTO_LIBDIR_CHOSEN ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVANTO_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvanto)
set(MORVANTO_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/morvanto.1)

# Embedders see the installed include directory; the library may also be
# linked into shared objects (emulator cores are often plugins).
target_include_directories(morvanto_decoder PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(morvanto_decoder PROPERTIES
  EXPORT_NAME decoder
  POSITION_INDEPENDENT_CODE ON)

if(TARGET morvanto)
  install(TARGETS morvanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS morvanto_decoder EXPORT morvantoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

file(GLOB MORVANTO_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/morvanto/*.h)
install(FILES ${MORVANTO_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/morvanto/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvanto)

# CMake package.
install(EXPORT morvantoTargets
  NAMESPACE morvanto::
  FILE morvantoTargets.cmake
  DESTINATION ${MORVANTO_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/morvantoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/morvantoConfig.cmake
  INSTALL_DESTINATION ${MORVANTO_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvantoConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/morvantoConfig.cmake
    ${PROJECT_BINARY_DIR}/morvantoConfigVersion.cmake
  DESTINATION ${MORVANTO_CMAKE_PACKAGE_DIR})

# pkg-config file. Its prefix is found relative to the file itself, so it stays
# right wherever the tree is installed (cmake --install --prefix, a DEB package).
set(MORVANTO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${MORVANTO_PC_DIR}")
  file(RELATIVE_PATH MORVANTO_PC_PREFIX_FROM_PCDIR ${MORVANTO_PC_DIR} ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH MORVANTO_PC_PREFIX_FROM_PCDIR /morvanto-prefix/${MORVANTO_PC_DIR} /morvanto-prefix)
endif()
string(REGEX REPLACE "/+$" "" MORVANTO_PC_PREFIX_FROM_PCDIR "${MORVANTO_PC_PREFIX_FROM_PCDIR}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(MORVANTO_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(MORVANTO_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
get_target_property(MORVANTO_DECODER_LIBRARY_NAME morvanto_decoder OUTPUT_NAME)
if(NOT MORVANTO_DECODER_LIBRARY_NAME)
  set(MORVANTO_DECODER_LIBRARY_NAME morvanto_decoder)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/morvanto.pc.in ${PROJECT_BINARY_DIR}/morvanto.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/morvanto.pc DESTINATION ${MORVANTO_PC_DIR})

# The man page and the changelog are installed compressed (gzip -9n: no name
# or time stamp inside, so the package is reproducible).
find_program(MORVANTO_GZIP gzip REQUIRED)
set(MORVANTO_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
add_custom_command(OUTPUT ${MORVANTO_DOC_BUILD_DIR}/morvanto.1.gz ${MORVANTO_DOC_BUILD_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${MORVANTO_MAN_PAGE} ${PROJECT_SOURCE_DIR}/doc/changelog ${MORVANTO_DOC_BUILD_DIR}
  COMMAND ${MORVANTO_GZIP} -9nf ${MORVANTO_DOC_BUILD_DIR}/morvanto.1 ${MORVANTO_DOC_BUILD_DIR}/changelog
  DEPENDS ${MORVANTO_MAN_PAGE} ${PROJECT_SOURCE_DIR}/doc/changelog
  COMMENT "Compressing the man page and the changelog"
  VERBATIM)
add_custom_target(morvanto_docs ALL
  DEPENDS ${MORVANTO_DOC_BUILD_DIR}/morvanto.1.gz ${MORVANTO_DOC_BUILD_DIR}/changelog.gz)
install(FILES ${MORVANTO_DOC_BUILD_DIR}/morvanto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file in Debian's machine-readable format, its licence text
# taken from LICENSE (one blank before each line, " ." for an empty line).
file(READ ${PROJECT_SOURCE_DIR}/LICENSE MORVANTO_LICENSE)
string(FIND "${MORVANTO_LICENSE}" "Permission is hereby granted" MORVANTO_GRANT_AT)
string(SUBSTRING "${MORVANTO_LICENSE}" ${MORVANTO_GRANT_AT} -1 MORVANTO_GRANT)
string(STRIP "${MORVANTO_GRANT}" MORVANTO_GRANT)
string(REPLACE "\n\n" "\n.\n" MORVANTO_GRANT "${MORVANTO_GRANT}")
string(REPLACE "\n" "\n " MORVANTO_GRANT "${MORVANTO_GRANT}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" MORVANTO_COPYRIGHT_LINE "${MORVANTO_LICENSE}")
set(MORVANTO_COPYRIGHT "${CMAKE_MATCH_1}")
file(CONFIGURE OUTPUT ${MORVANTO_DOC_BUILD_DIR}/copyright CONTENT [=[Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: morvanto

Files: *
Copyright: @MORVANTO_COPYRIGHT@
License: Expat
 @MORVANTO_GRANT@
]=] @ONLY)
install(FILES ${MORVANTO_DOC_BUILD_DIR}/copyright ${MORVANTO_DOC_BUILD_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian package: cpack -G DEB.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvanto)
set(CPACK_PACKAGE_VENDOR "morvanto developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WonderSwan disassembler and 16-bit x86 decoder library")
set(CPACK_PACKAGE_DESCRIPTION [=[
morvanto disassembles byte ranges or 64 KiB banks of WonderSwan ROM images
as 16-bit x86 code, in Intel or AT&T syntax. The package also holds the
decoder as a static C++ library with its headers, a CMake package and a
pkg-config file.]=])
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "morvanto developers <morvanto@users.invalid>")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# --nasm --verify runs nasm; everything else works without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS nasm)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")
include(CPack)

# What is shipped is tested in the plain build: an instrumented library would
# need the sanitizer runtime in every program that links it.
if(BUILD_TESTING AND NOT MORVANTO_SANITIZE)
  include(${PROJECT_SOURCE_DIR}/tests/packaging.cmake)
endif()
