# Reliability suites: a soak under injected adapter faults, and the documented answers to bad
# input. Both drive the driver's routines directly on the virtual adapter, like driver_test.
canhub_test(soak_test soak_test.cpp)
target_link_libraries(soak_test PRIVATE canhub_core pcan_sim)

canhub_test(bad_input_test bad_input_test.cpp)
target_link_libraries(bad_input_test PRIVATE canhub_core pcan_sim)
