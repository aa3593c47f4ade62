# `canhub bench` end to end: a quick run completes and prints every row of its table, --json
# gives one well-formed object with every result, and bad options are refused. Natively the tool
# runs directly, for Windows under Wine. The figures are never checked here.
if(TARGET canhub_tool)
  foreach(mode table json usage)
    add_test(NAME bench_${mode}
      COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DTOOL=$<TARGET_FILE:canhub_tool>
              -DMODE=${mode} -P ${PROJECT_SOURCE_DIR}/bench/check_bench.cmake)
    set_tests_properties(bench_${mode} PROPERTIES TIMEOUT 240)
  endforeach()
endif()
