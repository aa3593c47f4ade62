# Checks the floors of the source tree: every #include line of every source names a file that
# its folder may include. A folder that includes one above it is how a layering starts to rot
# (the adapter reaching into the driver, the tool into the bench), and no compiler notices.
# Usage: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
# Fails, naming each file and include that breaks a rule, each file that spells a name another
# file owns, and any folder or room of sources that the tables below do not know.

# Which folders (ending in /) and single files each folder may include. At the bottom, below
# every floor, the public contract include/: the host header that hosts compile too, so it
# includes nothing of ours; every folder may include it (added to each row below). Floors from
# the bottom: platform, the local bus, the adapter, the driver. Beside them the virtual adapter,
# which knows only the vendor contract. The socketcand protocol's text stands alone, including
# nothing of ours, so that both the virtual adapter (a client of a remote bus) and the tools (the
# server) may include it. Above them host loading, then the tools and the bench,
# which see the driver only as a host does: host/, the public header, the records' C++ names,
# and the virtual adapter's control API (which they too load by name). The bit-rate table
# (adapter/bit_rates.h, header only, including nothing of ours) is the one source of the rates:
# wherever the vendor contract may be seen, it may be too; so may its message record
# (adapter/adapter_message.h, C and C++, which the control API's header ships with). The
# bench's baselines run on the same platform events as the driver. The example hosts see the
# public header, and that of the virtual adapter's control API.
# Tests and fuzz targets reach every floor, but not each other. The build's own helper sources
# in cmake/ stand apart from all of them.
set(layer_contract include/)
set(layer_rules
  "include: include/"
  "platform: platform/"
  "bus: platform/ bus/"
  "adapter: platform/ bus/ adapter/"
  "driver: platform/ bus/ adapter/ driver/"
  "socketcand: socketcand/"
  "sim: platform/ adapter/pcan_usb.h adapter/adapter_message.h adapter/bit_rates.h socketcand/ sim/"
  "host: host/"
  "tools: bus/records.h adapter/pcan_usb.h adapter/adapter_message.h adapter/bit_rates.h sim/sim_control.h host/ socketcand/ tools/"
  "bench: platform/ bus/records.h adapter/pcan_usb.h adapter/adapter_message.h adapter/bit_rates.h sim/sim_control.h host/ bench/"
  "examples: examples/ sim/sim_control.h"
  "tests: platform/ bus/ adapter/ driver/ sim/ host/ socketcand/ tools/ bench/ tests/"
  "fuzz: platform/ bus/ adapter/ driver/ sim/ host/ socketcand/ tools/ fuzz/"
  # Build helpers compiled into sanitized programs; they know nothing of ours.
  "cmake: cmake/")
# Rooms: subfolders of a folder with floors of their own, in place of their folder's row. A
# folder with rooms holds no subfolder that is not one. The host tool's, from the bottom: its
# text forms and grammars (frames, log lines, arguments, option tables, faults); the system
# halves it needs beside the driver (the stop signal, reading a log that a stop wakes); a log's
# scanner and figures; top's view (its model, drawing, screen and terminal), which counts as a
# log's figures do. The subcommands at the top of tools/ use every room.
set(layer_rooms
  "tools/text/: bus/records.h adapter/pcan_usb.h adapter/bit_rates.h sim/sim_control.h tools/text/"
  "tools/system/: tools/system/"
  "tools/logs/: bus/records.h adapter/bit_rates.h tools/text/ tools/logs/"
  "tools/view/: bus/records.h adapter/pcan_usb.h adapter/bit_rates.h tools/text/ tools/system/ tools/logs/ tools/view/")
# Single files with a wider view, and why.
set(layer_exceptions
  # The microbenchmarks time the port table's queue routines themselves, linked statically.
  "bench/micro_bench.cpp: bus/")

# Names with one owner, and the files (or folders, ending in /) that may spell them. The bus
# protocol's bytes are read and written in one place, whatever side or transport sends them
# (the tests' hostile clients and the fuzz target forge them on purpose).
set(owned_names
  "bus_header_size: sim/bus_protocol.h sim/bus_protocol.cpp tests/ fuzz/"
  "bus_protocol_version: sim/bus_protocol.h sim/bus_protocol.cpp sim/bus_client.cpp sim/bus_server.cpp sim/bus_control.cpp tests/ fuzz/")

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -P check_layers.cmake")
endif()
get_filename_component(root "${SOURCE_DIR}" ABSOLUTE)

set(known_folders)
foreach(rule IN LISTS layer_rules layer_exceptions)
  if(NOT rule MATCHES "^([^:]+): (.+)$")
    message(FATAL_ERROR "bad rule '${rule}'")
  endif()
  set(subject "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" allowed "${CMAKE_MATCH_2}")
  if(NOT subject MATCHES "/")
    list(APPEND known_folders ${subject})
    list(APPEND allowed ${layer_contract})
  endif()
  set("may_include_${subject}" ${allowed})
endforeach()

set(known_rooms)
foreach(rule IN LISTS layer_rooms)
  if(NOT rule MATCHES "^([^:]+/): (.+)$")
    message(FATAL_ERROR "bad room '${rule}'")
  endif()
  set(room "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" allowed "${CMAKE_MATCH_2}")
  list(APPEND known_rooms ${room})
  set("may_include_${room}" ${allowed} ${layer_contract})
endforeach()

# True in out_var when path (relative to the tree) is among the allowed entries.
function(layer_allows allowed path out_var)
  set(ok FALSE)
  foreach(entry IN LISTS allowed)
    if(entry MATCHES "/$")
      string(FIND "${path}" "${entry}" at)
      if(at EQUAL 0)
        set(ok TRUE)
      endif()
    elseif(path STREQUAL entry)
      set(ok TRUE)
    endif()
  endforeach()
  set(${out_var} ${ok} PARENT_SCOPE)
endfunction()

set(source_patterns *.h *.hpp *.c *.cc *.cpp *.inc)
set(failures)
set(checked 0)

file(GLOB top_entries RELATIVE "${root}" "${root}/*")
list(SORT top_entries)
foreach(top IN LISTS top_entries)
  # Hidden folders and the build trees are not sources.
  if(NOT IS_DIRECTORY "${root}/${top}" OR top MATCHES "^\\." OR top MATCHES "^build")
    continue()
  endif()
  set(globs)
  foreach(pattern IN LISTS source_patterns)
    list(APPEND globs "${root}/${top}/${pattern}")
  endforeach()
  file(GLOB_RECURSE sources RELATIVE "${root}" ${globs})
  list(SORT sources)
  if(NOT sources)
    continue()
  endif()
  if(NOT top IN_LIST known_folders)
    list(APPEND failures "${top}/ holds sources but has no floor in the table of cmake/check_layers.cmake")
    continue()
  endif()
  # The rooms of this folder, if it has any.
  set(rooms)
  foreach(room IN LISTS known_rooms)
    string(FIND "${room}" "${top}/" at)
    if(at EQUAL 0)
      list(APPEND rooms ${room})
    endif()
  endforeach()
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    set(allowed ${may_include_${top}})
    if(rooms)
      get_filename_component(source_folder "${source}" DIRECTORY)
      set(in_room "")
      foreach(room IN LISTS rooms)
        string(FIND "${source}" "${room}" at)
        if(at EQUAL 0)
          set(in_room "${room}")
        endif()
      endforeach()
      if(in_room)
        set(allowed ${may_include_${in_room}})
      elseif(NOT source_folder STREQUAL top)
        list(APPEND failures "${source_folder}/ holds sources but is no room of ${top}/ in the table of cmake/check_layers.cmake")
        continue()
      endif()
    endif()
    if(DEFINED "may_include_${source}")
      list(APPEND allowed ${may_include_${source}})
    endif()
    get_filename_component(source_dir "${root}/${source}" DIRECTORY)
    file(STRINGS "${root}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
        continue()
      endif()
      set(quote "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      if(quote STREQUAL "<")
        set(spelled "<${name}>")
      else()
        set(spelled "\"${name}\"")
      endif()
      # As the compiler looks for it: a quoted name beside the including file first, then
      # from the top of the tree (the include directory of our targets), then in include/ (the
      # one a host puts on its path, as the example host does). An angle-bracket name is ours
      # only when it names a file found there.
      set(resolved "")
      if(quote STREQUAL "\"" AND EXISTS "${source_dir}/${name}")
        file(RELATIVE_PATH resolved "${root}" "${source_dir}/${name}")
      elseif(EXISTS "${root}/${name}" AND NOT IS_DIRECTORY "${root}/${name}")
        set(resolved "${name}")
      elseif(EXISTS "${root}/include/${name}" AND NOT IS_DIRECTORY "${root}/include/${name}")
        set(resolved "include/${name}")
      elseif(top MATCHES "^(examples|tests)$" AND EXISTS "${root}/sim/${name}" AND NOT IS_DIRECTORY "${root}/sim/${name}")
        # The example hosts, and the tests that compile as hosts do, have the control API's
        # folder on their path too, as shipped.
        set(resolved "sim/${name}")
      elseif(quote STREQUAL "\"")
        list(APPEND failures "${source} includes ${spelled}, which is no file of the tree")
        continue()
      else()
        continue()
      endif()
      layer_allows("${allowed}" "${resolved}" ok)
      if(NOT ok)
        string(REPLACE ";" " " allowed_text "${allowed}")
        list(APPEND failures
          "${source} includes ${spelled} (${resolved}): ${top}/ may include only ${allowed_text}")
      endif()
    endforeach()
    foreach(rule IN LISTS owned_names)
      string(REGEX MATCH "^([^:]+): (.+)$" _ "${rule}")
      set(owned "${CMAKE_MATCH_1}")
      string(REPLACE " " ";" owners "${CMAKE_MATCH_2}")
      file(STRINGS "${root}/${source}" spelled_at REGEX "(^|[^A-Za-z0-9_])${owned}([^A-Za-z0-9_]|$)")
      layer_allows("${owners}" "${source}" ok)
      if(spelled_at AND NOT ok)
        string(REPLACE ";" " " owners_text "${owners}")
        list(APPEND failures "${source} spells ${owned}, which only ${owners_text} may")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(LENGTH failures count)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "${count} line(s) break the floors or an owner's name:\n  ${text}")
endif()
message(STATUS "floors kept: ${checked} sources checked")
