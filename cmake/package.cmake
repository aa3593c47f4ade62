# The release package and the native install. `cmake --install` lays out, on Windows, bin/ (the
# driver and the canhub tool) and virtual/ (the virtual adapter, with a note on when to use it);
# natively a Unix prefix: bin/canhub, the libraries in lib/ and the virtual adapter in
# lib/canhub/virtual/. Both carry include/canhub.h, the example host, README.md with the pages it
# links to (docs/, python/README.md) and the LICENSE;
# CPack zips the layout. The virtual adapter has a folder of its own, so that it never lands
# beside the driver by accident and never over the vendor's library.

if(WIN32)
  set(canhub_adapter_file PCAN_USB.dll)
  set(canhub_tool_file canhub.exe)
  set(canhub_lib_dir bin)
  set(canhub_virtual_dir virtual)
  set(canhub_doc_dir .)
else()
  set(canhub_adapter_file libPCAN_USB.so)
  set(canhub_tool_file canhub)
  set(canhub_lib_dir lib)
  set(canhub_virtual_dir lib/canhub/virtual)
  set(canhub_doc_dir share/doc/canhub)
  # Every binary finds the others relative to itself, wherever the prefix is, so the tool runs
  # from it without LD_LIBRARY_PATH. The driver and the virtual adapter share the platform
  # layer's library. The driver's search path is a RUNPATH (the linker's default for libraries
  # here), which LD_LIBRARY_PATH comes before: natively the virtual adapter is the adapter there
  # is, and another libPCAN_USB.so named there takes its place. The tool's is an RPATH, which
  # also serves the dlopen calls that a sanitizer's runtime makes on its behalf.
  install(TARGETS canhub_platform LIBRARY DESTINATION ${canhub_lib_dir})
  set_target_properties(canhub PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/canhub/virtual")
  set_target_properties(pcan_sim PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
endif()

# Hosts load the driver by name, so no import library goes into the package.
install(TARGETS canhub
  RUNTIME DESTINATION bin
  LIBRARY DESTINATION ${canhub_lib_dir}
  ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
if(TARGET canhub_tool)
  install(TARGETS canhub_tool RUNTIME DESTINATION bin)
  if(NOT WIN32)
    set_target_properties(canhub_tool PROPERTIES INSTALL_RPATH "$ORIGIN/../lib:$ORIGIN/../lib/canhub/virtual")
  endif()
endif()
if(NOT WIN32)
  set_target_properties(canhub_bus_server PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/../..")
endif()
# The bus server lies beside the virtual adapter, which starts it from its own folder.
install(TARGETS canhub_bus_server RUNTIME DESTINATION ${canhub_virtual_dir})
install(TARGETS pcan_sim
  RUNTIME DESTINATION ${canhub_virtual_dir}
  LIBRARY DESTINATION ${canhub_virtual_dir}
  ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)

if(WIN32)
  set(canhub_virtual_use "To use it, copy it beside
${canhub_tool_file} (or put this folder on the library path: PATH on Windows), and only where no real
adapter is used. Never install it over the vendor's library.")
else()
  set(canhub_virtual_use "libcanhub.so in lib/
finds it here by itself (its RUNPATH), so bin/canhub runs on it as installed; a libPCAN_USB.so
that LD_LIBRARY_PATH names is found first and takes its place.")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/package/virtual-README.txt
"${canhub_adapter_file} in this folder is canhub's virtual adapter: a stand-in for the vendor's
${canhub_adapter_file}, for trying canhub and its tools without hardware. ${canhub_virtual_use}

Processes that use it share a virtual bus named by the environment variable CANHUB_VIRTUAL_BUS:
unset is the bus \"canhub\", \"private\" keeps each process to itself. `canhub bench` always runs
on a private bus.
")
install(FILES ${CMAKE_BINARY_DIR}/package/virtual-README.txt DESTINATION ${canhub_virtual_dir} RENAME README.txt)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${canhub_doc_dir})
# README links to these by relative paths, so they keep the same places beside it (the
# doc_links test checks the links in the source tree and in the native install).
file(GLOB canhub_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.svg)
install(FILES ${canhub_doc_pages} DESTINATION ${canhub_doc_dir}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION ${canhub_doc_dir}/python)

# The Windows zip carries both C runtime builds: the Universal C Runtime one in bin/ (hosts built
# with Visual Studio 2015 and later, the most common) and the msvcrt.dll one in bin-msvcrt/
# (hosts built with MinGW-w64's default runtime). The driver leaves the send status in the errno
# of its own C runtime, so a host must use the build of its runtime to read it;
# docs/windows-runtime.md has the table. CANHUB_PACKAGE_MSVCRT_DIR names the msvcrt build (the
# win64-release preset's folder) whose products go into bin-msvcrt/; the install checks both sets
# of imports.
set(CANHUB_PACKAGE_MSVCRT_DIR "" CACHE PATH "msvcrt.dll build whose products the zip carries in bin-msvcrt/")
if(WIN32 AND CANHUB_PACKAGE_MSVCRT_DIR)
  if(NOT CANHUB_C_RUNTIME STREQUAL "ucrt")
    message(FATAL_ERROR "CANHUB_PACKAGE_MSVCRT_DIR belongs to the Universal C Runtime build (win64-ucrt-release)")
  endif()
  find_program(CANHUB_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  install(CODE "
    set(CANHUB_MSVCRT_DIR \"${CANHUB_PACKAGE_MSVCRT_DIR}\")
    set(CANHUB_UCRT_PRODUCTS \"$<TARGET_FILE:canhub>;$<TARGET_FILE:canhub_tool>;$<TARGET_FILE:pcan_sim>\")
    set(CANHUB_OBJDUMP \"${CANHUB_OBJDUMP}\")
    set(CANHUB_STRIP \"${CMAKE_STRIP}\")
    set(CANHUB_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/package_msvcrt.cmake)
  file(WRITE ${CMAKE_BINARY_DIR}/package/bin-msvcrt-README.txt
"canhub.dll and canhub.exe in this folder are built against msvcrt.dll, the C runtime of hosts
built with MinGW-w64's default runtime. Those in bin/ are built against the Universal C Runtime
(ucrtbase.dll), the runtime of hosts built with Visual Studio 2015 and later. Both behave alike;
they differ only in the C runtime whose errno holds the status a send leaves. Use the one of your
host's C runtime, and only one of them: put it beside the host, never both on PATH.
docs/windows-runtime.md has the table.
")
  install(FILES ${CMAKE_BINARY_DIR}/package/bin-msvcrt-README.txt DESTINATION bin-msvcrt RENAME README.txt)
endif()

# What a host developer builds against: the public header and the example host in C; on
# Windows also a quick start for someone who has only unpacked the zip (CRLF, for Notepad).
install(FILES ${PROJECT_SOURCE_DIR}/include/canhub.h DESTINATION include)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/fault_host.c DESTINATION examples)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/fault_host.c
          DESTINATION ${canhub_doc_dir}/examples)
endif()
# The virtual adapter's control API for hosts in C or C++: sim_control.h with the message record
# it includes as adapter/adapter_message.h, beside the adapter on Windows, under include/
# natively. A host puts that folder and include/ (canhub.h) on its include path.
if(WIN32)
  set(canhub_control_dir ${canhub_virtual_dir})
else()
  set(canhub_control_dir include/canhub/virtual)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/sim/sim_control.h DESTINATION ${canhub_control_dir})
install(FILES ${PROJECT_SOURCE_DIR}/adapter/adapter_message.h DESTINATION ${canhub_control_dir}/adapter)
# Its list of the tool's subcommands is the tool's own table (tools/commands.cpp), read here;
# a test compares it with what the built tool's --help lists (tests/quickstart.cmake). It is
# written on every build so that the native test suite checks it too.
file(STRINGS ${PROJECT_SOURCE_DIR}/tools/commands.cpp canhub_subcommand_rows
  REGEX "^ *\\{\"[a-z]+\", [a-z_]+_command, ")
set(CANHUB_TOOL_SUBCOMMANDS "")
foreach(row IN LISTS canhub_subcommand_rows)
  string(REGEX REPLACE "^ *\\{\"([a-z]+)\".*" "\\1" name "${row}")
  list(APPEND CANHUB_TOOL_SUBCOMMANDS ${name})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/commands.cpp)
if(CANHUB_TOOL_SUBCOMMANDS STREQUAL "")
  message(FATAL_ERROR "no subcommand found in tools/commands.cpp's table for QUICKSTART.txt")
endif()
list(JOIN CANHUB_TOOL_SUBCOMMANDS ", " CANHUB_TOOL_SUBCOMMANDS)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quickstart-windows.txt.in
  ${CMAKE_BINARY_DIR}/package/QUICKSTART.txt @ONLY NEWLINE_STYLE CRLF)
if(WIN32)
  install(FILES ${CMAKE_BINARY_DIR}/package/QUICKSTART.txt DESTINATION .)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME canhub)
set(CPACK_PACKAGE_VENDOR "the canhub developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CAN bus driver library for 64-bit Windows, with its host tool")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(canhub_package_system win64)
else()
  set(canhub_package_system ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME canhub-${PROJECT_VERSION}-${canhub_package_system})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The release binaries go out without their symbols.
set(CPACK_STRIP_FILES ON)
include(CPack)
