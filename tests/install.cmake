# On Windows the zip's layout (cmake/check_windows_install.cmake). Natively the install:
# `cmake --install` into a prefix under the build tree, then the canhub tool
# run from there without LD_LIBRARY_PATH (tests/install_check.sh). The python-can interface's
# tests then load the driver of that prefix as a user's Python would find it.
if(WIN32)
  # The zip's layout, from `cmake --install` into a folder of the build tree.
  add_test(NAME windows_install_layout
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-check/windows
            -DCOMPILER=${CMAKE_C_COMPILER} -P ${PROJECT_SOURCE_DIR}/cmake/check_windows_install.cmake)
  set_tests_properties(windows_install_layout PROPERTIES TIMEOUT 120)
  return()
endif()
find_program(CANHUB_BASH NAMES bash REQUIRED)
set(CANHUB_TEST_PREFIX ${CMAKE_BINARY_DIR}/install-check/prefix)
add_test(NAME native_install
  COMMAND ${CANHUB_BASH} ${CMAKE_CURRENT_LIST_DIR}/install_check.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
          ${CANHUB_TEST_PREFIX} ${CMAKE_C_COMPILER} "${CMAKE_EXE_LINKER_FLAGS}")
set_tests_properties(native_install PROPERTIES TIMEOUT 120 FIXTURES_SETUP canhub_installed)
# The doc folder it ships keeps README.md's relative links working (tests/doc_links.py).
find_program(CANHUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME doc_links_installed
  COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/doc_links.py ${CANHUB_TEST_PREFIX}/share/doc/canhub)
set_tests_properties(doc_links_installed PROPERTIES TIMEOUT 60 FIXTURES_REQUIRED canhub_installed)
