# Runs `canhub bench` for the test suite, with -DTOOL=<canhub> -DMODE=table|json|usage and, for
# Windows, -DEMULATOR=<wine-run.sh>. It checks that a quick run completes and reports every
# figure, never the figures themselves: timings belong to the bench, not to the tests.
set(rows
  "(a) loopback latency p50" "(a) loopback latency p99" "(b) fan-out to 15 ports (frames/s)"
  "(b) fan-out to 15 ports vs the bus" "(b) fan-out drops" "(b) wake signals per delivered frame"
  "(b) paced at 21,277 frames/s: rate" "(b) paced at 21,277 frames/s: drops"
  "(b) paced: wake signals per delivered frame" "(b) paced at 4x 15 events: rate"
  "(b) paced at 4x 15 events: drops" "(b) paced at 8x 15 events: rate"
  "(b) paced at 8x 15 events: drops" "(b) adapter to 15 ports (frames/s)"
  "(b) adapter to 15 ports: drops" "(b) adapter to 15 ports: out of order" "(c) bus-to-port latency p50"
  "(c) bus-to-port latency p99" "(d) 16 idle ports: adapter reads per second"
  "(d) adapter reads per 16 ms per port" "(d) 16 idle ports: CPU seconds per second"
  "(e) 1 ms sleep lasts, p50" "(e) 1 ms sleep lasts, p99" "(e) 1 ms wait lasts, p50"
  "(e) 1 ms wait lasts, p99" "(e) 15 ms wait lasts, p50" "(e) 15 ms wait lasts, p99")
list(LENGTH rows row_count)

function(run_bench)
  execute_process(COMMAND ${EMULATOR} ${TOOL} bench ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(fail what)
  message(FATAL_ERROR "${what}\n--- exit status: ${rc}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endfunction()

if(MODE STREQUAL "table")
  run_bench(--quick)
  if(NOT rc EQUAL 0)
    fail("canhub bench --quick did not complete")
  endif()
  foreach(row IN LISTS rows)
    string(FIND "${out}" "${row}" at)
    if(at EQUAL -1)
      fail("the table has no row '${row}'")
    endif()
  endforeach()
elseif(MODE STREQUAL "json")
  run_bench(--quick --json)
  if(NOT rc EQUAL 0)
    fail("canhub bench --quick --json did not complete")
  endif()
  string(JSON complete ERROR_VARIABLE json_error GET "${out}" complete)
  if(json_error)
    fail("the output is not the bench's JSON object: ${json_error}")
  endif()
  if(NOT complete STREQUAL "ON")
    fail("the JSON object says the run was not complete")
  endif()
  string(JSON count LENGTH "${out}" results)
  if(NOT count EQUAL row_count)
    fail("the JSON object has ${count} results, not ${row_count}")
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${out}" results ${i} name)
    string(JSON value_type TYPE "${out}" results ${i} value)
    string(JSON ratio_type TYPE "${out}" results ${i} ratio)
    # Only the wake signals may be unmeasured, and only where the driver's are not counted.
    if(NOT value_type STREQUAL "NUMBER" AND NOT name MATCHES "signals_per_frame$")
      fail("result ${name} has no value")
    endif()
    if(NOT ratio_type MATCHES "^(NUMBER|NULL)$")
      fail("result ${name} has a ratio of type ${ratio_type}")
    endif()
  endforeach()
elseif(MODE STREQUAL "usage")
  run_bench(--no-such-option)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "unknown option '--no-such-option'")
    fail("an unknown option was not refused with status 2 and a message")
  endif()
  run_bench(--help)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "Usage: canhub bench")
    fail("canhub bench --help did not print its usage")
  endif()
else()
  message(FATAL_ERROR "check_bench.cmake: MODE must be table, json or usage")
endif()
