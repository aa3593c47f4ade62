# The C runtime a host reads errno from. The errno contract runs through the driver loaded by
# name; on Windows every binary of the build is held to the build's one C runtime.
if(WIN32)
  canhub_test(errno_contract_test ${CMAKE_CURRENT_LIST_DIR}/errno_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crt_errno_win32.cpp)
  target_compile_definitions(errno_contract_test PRIVATE CANHUB_TEST_C_RUNTIME="${CANHUB_C_RUNTIME}")
else()
  canhub_test(errno_contract_test ${CMAKE_CURRENT_LIST_DIR}/errno_contract_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crt_errno_posix.cpp)
  target_compile_definitions(errno_contract_test PRIVATE CANHUB_TEST_C_RUNTIME="libc")
  # The driver is loaded by name from bin/, like the host tool loads it.
  set_target_properties(errno_contract_test PROPERTIES BUILD_RPATH "${CANHUB_BIN_DIR};${CANHUB_VIRTUAL_DIR}")
  target_link_options(errno_contract_test PRIVATE -Wl,--disable-new-dtags)
  target_link_libraries(errno_contract_test PRIVATE ${CMAKE_DL_LIBS})
endif()
target_link_libraries(errno_contract_test PRIVATE canhub_host pcan_sim)
add_dependencies(errno_contract_test canhub)

if(WIN32 AND CANHUB_C_RUNTIME)
  find_program(CANHUB_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME c_runtime_imports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CANHUB_OBJDUMP} -DC_RUNTIME=${CANHUB_C_RUNTIME}
            "-DFILES=$<TARGET_FILE:canhub>;$<TARGET_FILE:canhub_tool>;$<TARGET_FILE:pcan_sim>;$<TARGET_FILE:canhub-demo>;$<TARGET_FILE:errno_contract_test>;$<TARGET_FILE:driver_test>"
            -P ${PROJECT_SOURCE_DIR}/cmake/check_c_runtime.cmake)
endif()
