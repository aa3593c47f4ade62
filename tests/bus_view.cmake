# canhub top and canhub stats: their model, screen layer and figures as table tests, and the
# commands themselves on the virtual adapter (tests/tool_view.sh; natively also the full-screen
# view under tmux, tests/top_tmux.sh) and against python-can's writer (tests/stats_svg_test.py).
# The suites are included in name order, so this file finds its programs itself (the cached
# results are the ones tool.cmake finds).
find_program(CANHUB_BASH NAMES bash REQUIRED)
find_program(CANHUB_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
if(WIN32)
  set(tool_emulator ${CMAKE_BINARY_DIR}/wine-run.sh)
else()
  set(tool_emulator "")
endif()

canhub_test(view_test ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp)
target_link_libraries(view_test PRIVATE canhub_view)

add_test(NAME tool_view
  COMMAND ${CANHUB_BASH} ${CMAKE_CURRENT_LIST_DIR}/tool_view.sh "${tool_emulator}" $<TARGET_FILE:canhub_tool>)
set_tests_properties(tool_view PROPERTIES TIMEOUT 240)

# The full-screen view in a real terminal, natively and under Wine's console; skipped (77) where
# tmux is missing.
add_test(NAME top_tmux
  COMMAND ${CANHUB_BASH} ${CMAKE_CURRENT_LIST_DIR}/top_tmux.sh "${tool_emulator}" $<TARGET_FILE:canhub_tool>)
set_tests_properties(top_tmux PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77)

# stats against logs of known figures, python-can's writer and can-utils' asc round trip; the
# picture parsed as XML, and rendered by headless Chromium where /usr/bin/chromium exists.
add_test(NAME stats_svg
  COMMAND ${CANHUB_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/stats_svg_test.py "${tool_emulator}" $<TARGET_FILE:canhub_tool>)
set_tests_properties(stats_svg PROPERTIES TIMEOUT 240)
