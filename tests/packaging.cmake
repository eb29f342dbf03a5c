# Tests of what the project ships: the installed library used by an outside
# program, the man page, and the Debian package. Each test works in its own
# directory under the build tree, so they can run in parallel.
set(MORVANTO_PACKAGING_SCRIPTS ${PROJECT_SOURCE_DIR}/tests/packaging)
set(MORVANTO_PACKAGING_WORK ${PROJECT_BINARY_DIR}/packaging-tests)
if(TARGET morvanto)
  set(MORVANTO_TEST_EXECUTABLE $<TARGET_FILE:morvanto>)
else()
  set(MORVANTO_TEST_EXECUTABLE "")
endif()

# Install into a temporary prefix, then build examples/embed against it with
# find_package(morvanto) and again with the flags of pkg-config, and run both.
add_test(NAME packaging_embed_example
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DWORK_DIR=${MORVANTO_PACKAGING_WORK}/embed
    -DCONFIG=$<CONFIG>
    -DGENERATOR=${CMAKE_GENERATOR}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DVERSION=${PROJECT_VERSION}
    -P ${MORVANTO_PACKAGING_SCRIPTS}/embed_example_test.cmake)

# The man page formats without a single groff warning and documents every
# option that the program's usage text lists.
add_test(NAME packaging_man_page
  COMMAND ${CMAKE_COMMAND}
    -DMAN_PAGE=${MORVANTO_MAN_PAGE}
    -DEXECUTABLE=${MORVANTO_TEST_EXECUTABLE}
    -DWORK_DIR=${MORVANTO_PACKAGING_WORK}/man
    -P ${MORVANTO_PACKAGING_SCRIPTS}/man_page_test.cmake)

# cpack -G DEB, then the package's control fields and file list.
add_test(NAME packaging_deb
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DCONFIG=$<CONFIG>
    -DWORK_DIR=${MORVANTO_PACKAGING_WORK}/deb
    -DVERSION=${PROJECT_VERSION}
    -DHAS_EXECUTABLE=$<TARGET_EXISTS:morvanto>
    -DLIBRARY_FILE=$<TARGET_FILE_NAME:morvanto_decoder>
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}
    -DMANDIR=${CMAKE_INSTALL_MANDIR}
    -DBINDIR=${CMAKE_INSTALL_BINDIR}
    -P ${MORVANTO_PACKAGING_SCRIPTS}/deb_package_test.cmake)

set_tests_properties(packaging_embed_example packaging_man_page packaging_deb
  PROPERTIES LABELS packaging TIMEOUT 180)
# Both install the build tree (cmake --install writes its manifest there).
set_tests_properties(packaging_embed_example packaging_deb PROPERTIES RESOURCE_LOCK morvanto_install_tree)
