# The documentation's relative links resolve in the source tree (tests/doc_links.py; install.cmake
# checks the doc folder the native install ships). doc_links_check shows that the check finds a
# broken file link and a broken anchor, and nothing in code.
find_program(CANHUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME doc_links COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/doc_links.py ${PROJECT_SOURCE_DIR})
add_test(NAME doc_links_check COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/doc_links.py --self-test)
set_tests_properties(doc_links doc_links_check PROPERTIES TIMEOUT 60)
