# Cases for check_layers.cmake: each builds a small tree, runs the check on it and expects it to
# pass, or to fail naming the file and the include at fault. A check that passes everything
# would otherwise look just like a tree that keeps its floors.
# Usage: cmake -DCHECK=<check_layers.cmake> -DWORK_DIR=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

# One case: its name, "pass" or the text the failure must show, then the files of its tree as
# path=include,include (an include in <> is written with them; one starting with ! is a line of
# code written as it is, without commas or semicolons; "-" for a file with none).
set(cases
  "adapter_on_bus|pass|bus/records.h=-|platform/platform.h=-|adapter/init.h=bus/records.h,platform/platform.h"
  "bus_on_driver|bus/port_table.h includes \"driver/canhub.h\"|driver/canhub.h=-|bus/port_table.h=driver/canhub.h"
  "adapter_on_driver|adapter/init.cpp includes \"driver/receive.h\"|driver/receive.h=-|adapter/init.cpp=driver/receive.h"
  "angle_brackets_count|bus/a.h includes <driver/canhub.h>|driver/canhub.h=-|bus/a.h=<driver/canhub.h>,<cstdint>"
  "sim_on_vendor_contract|pass|adapter/pcan_usb.h=-|sim/state.cpp=adapter/pcan_usb.h,sim/sim_state.h|sim/sim_state.h=-"
  "sim_tools_bench_on_bit_rates|pass|adapter/bit_rates.h=-|sim/wire.cpp=adapter/bit_rates.h|tools/cmd_gen.cpp=adapter/bit_rates.h|bench/bench_common.h=adapter/bit_rates.h"
  "sim_on_baud_translation|sim/state.cpp includes \"adapter/baud.h\"|adapter/baud.h=-|sim/state.cpp=adapter/baud.h"
  "sim_on_adapter_state|sim/state.cpp includes \"adapter/init.h\"|adapter/init.h=-|sim/state.cpp=adapter/init.h"
  "sim_on_bus|sim/state.cpp includes \"bus/port_table.h\"|bus/port_table.h=-|sim/state.cpp=bus/port_table.h"
  "host_on_driver_inside|host/host_api.cpp includes \"driver/open_close.h\"|driver/open_close.h=-|host/host_api.cpp=driver/open_close.h"
  "tool_on_bench|tools/canhub_main.cpp includes \"bench/bench_command.h\"|bench/bench_command.h=-|tools/canhub_main.cpp=bench/bench_command.h"
  "bench_on_tool|bench/bench_common.cpp includes \"tools/dynlib.h\"|tools/dynlib.h=-|bench/bench_common.cpp=tools/dynlib.h"
  "tool_on_bus_inside|tools/cmd_dump.cpp includes \"bus/port_table.h\"|bus/port_table.h=-|tools/cmd_dump.cpp=bus/port_table.h"
  "tool_and_bench_on_host|pass|host/bench_command.h=-|include/canhub.h=-|tools/cmd_bench.cpp=host/bench_command.h,include/canhub.h|bench/bench_command.cpp=host/bench_command.h"
  "tool_on_driver|tools/cmd_send.cpp includes \"driver/transmit.h\"|driver/transmit.h=-|tools/cmd_send.cpp=driver/transmit.h"
  "micro_bench_on_bus|pass|bus/port_table.h=-|bench/micro_bench.cpp=bus/port_table.h"
  "tests_beside_themselves|pass|tests/driver_fixture.h=driver/canhub.h|driver/canhub.h=-|tests/open_close_test.cpp=driver_fixture.h"
  "fuzz_on_tests|fuzz/a_fuzz.cpp includes \"tests/driver_fixture.h\"|tests/driver_fixture.h=-|fuzz/a_fuzz.cpp=tests/driver_fixture.h"
  "public_header_below_every_floor|pass|include/canhub.h=-|platform/platform.h=include/canhub.h|bus/records.h=include/canhub.h|sim/state.cpp=include/canhub.h|host/host_api.h=include/canhub.h|tests/a_test.cpp=include/canhub.h"
  "public_header_on_bus|include/canhub.h includes \"bus/records.h\"|bus/records.h=-|include/canhub.h=bus/records.h"
  "public_header_on_platform|include/canhub.h includes <platform/platform.h>|platform/platform.h=-|include/canhub.h=<platform/platform.h>,<stdint.h>"
  "example_as_a_host|pass|include/canhub.h=-|examples/host.c=canhub.h,<canhub.h>,<stdio.h>"
  "example_on_driver|examples/host.c includes \"driver/open_close.h\"|driver/open_close.h=-|examples/host.c=driver/open_close.h"
  "example_on_host_loading|examples/host.c includes \"host/dynlib.h\"|host/dynlib.h=-|include/canhub.h=-|examples/host.c=canhub.h,host/dynlib.h"
  "missing_file|bus/a.cpp includes \"bus/gone.h\", which is no file|bus/a.cpp=bus/gone.h"
  "unknown_folder|python/ holds sources but has no floor|python/ext.c=-"
  "message_layout_in_its_owner|pass|sim/bus_protocol.cpp=!size_t h = bus_header_size|tests/a_test.cpp=!EXPECT_TRUE(h == bus_header_size)"
  "message_layout_in_a_transport|sim/bus_link_win32.cpp spells bus_header_size|sim/bus_link_win32.cpp=!size_t h = bus_header_size"
  "version_outside_its_users|sim/bus_link_posix.cpp spells bus_protocol_version|sim/bus_link_posix.cpp=!uint32_t v = bus_protocol_version"
  "a_longer_name_is_another|pass|sim/bus_link_posix.cpp=!uint32_t bus_header_size_max = 0"
  # The host tool's rooms: each on the ones below it, the subcommands on all of them.
  "tool_rooms_upwards|pass|tools/text/frame_syntax.h=bus/records.h|bus/records.h=-|tools/logs/log_scan.h=tools/text/frame_syntax.h|tools/view/view_model.h=tools/logs/log_scan.h,tools/system/stop_signal.h|tools/system/stop_signal.h=-|tools/cmd_top.cpp=tools/view/view_model.h,tools/text/frame_syntax.h"
  "text_on_view|tools/text/a.cpp includes \"tools/view/screen.h\"|tools/view/screen.h=-|tools/text/a.cpp=tools/view/screen.h"
  "text_on_commands|tools/text/a.cpp includes \"tools/tool_common.h\"|tools/tool_common.h=-|tools/text/a.cpp=tools/tool_common.h"
  "logs_on_view|tools/logs/a.cpp includes \"tools/view/screen.h\"|tools/view/screen.h=-|tools/logs/a.cpp=tools/view/screen.h"
  "view_on_commands|tools/view/a.cpp includes \"tools/port_receiver.h\"|tools/port_receiver.h=-|tools/view/a.cpp=tools/port_receiver.h"
  "system_on_text|tools/system/a.cpp includes \"tools/text/options.h\"|tools/text/options.h=-|tools/system/a.cpp=tools/text/options.h"
  "unknown_room|tools/misc/ holds sources but is no room|tools/misc/a.cpp=-")

set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(POP_FRONT parts name expect)
  set(tree "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${tree}")
  foreach(entry IN LISTS parts)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(path "${CMAKE_MATCH_1}")
    set(text "// ${path}\n")
    if(NOT CMAKE_MATCH_2 STREQUAL "-")
      string(REPLACE "," ";" includes "${CMAKE_MATCH_2}")
      foreach(include IN LISTS includes)
        if(include MATCHES "^!(.*)$")
          string(APPEND text "${CMAKE_MATCH_1}\n")
        elseif(include MATCHES "^<")
          string(APPEND text "#include ${include}\n")
        else()
          string(APPEND text "#include \"${include}\"\n")
        endif()
      endforeach()
    endif()
    file(WRITE "${tree}/${path}" "${text}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "pass")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: expected the tree to pass, the check said:\n${err}")
      set(failed 1)
    endif()
  else()
    string(FIND "${err}" "${expect}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${name}: expected a failure naming '${expect}', got rc ${rc}:\n${out}${err}")
      set(failed 1)
    endif()
  endif()
endforeach()
if(NOT failed)
  list(LENGTH cases count)
  message(STATUS "${count} cases as expected")
endif()
