# The address-space layout Wine starts with, from wine-run.sh and from the scripts' wine-env.sh.
# The check runs the build's own wine-run.sh template with cat standing in for Wine, because a
# Windows program cannot read its own process's settings: Wine opens files in the wineserver,
# so its /proc/self is the server's.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  function(canhub_wine_layout_runner)
    set(CANHUB_WINE /bin/cat)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in
      ${CMAKE_CURRENT_BINARY_DIR}/wine-run-layout.sh
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      @ONLY)
  endfunction()
  canhub_wine_layout_runner()
  add_test(NAME wine_address_layout
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/wine_layout.sh ${CMAKE_CURRENT_BINARY_DIR}/wine-run-layout.sh
            ${PROJECT_SOURCE_DIR}/scripts/wine-env.sh)
  set_tests_properties(wine_address_layout PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
