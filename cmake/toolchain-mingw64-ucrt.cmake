# Cross-compiling for 64-bit Windows with MinGW-w64 against the Universal C Runtime (ucrtbase.dll
# and its api-ms-win-crt-* sets), the runtime of hosts built with Visual Studio 2015 and later.
# The status canSend_driver leaves in errno lives in the C runtime canhub.dll imports, so only a
# driver built against the host's runtime shows it to the host.
#
# Debian's MinGW-w64 compilers default to msvcrt.dll. A specs file, made here from the compiler's
# own, moves every compile and link of this build to the UCRT:
#   - _UCRT and __MSVCRT_VERSION__=0x0E00 select the UCRT side of the MinGW-w64 headers;
#   - the runtime library at the end of every link is libucrt.a instead of libmsvcrt.a;
#   - executables get _setjmp: the static winpthread (behind std::thread) was built against
#     msvcrt and calls _setjmp, which the UCRT exports as __intrinsic_setjmp, the very routine
#     the UCRT headers map _setjmp to. DLLs do not get it, so that canhub.dll imports nothing
#     it does not use; one that needed it would fail to link, never load the wrong routine.
# The static libgcc, libstdc++ and winpthread need nothing else of msvcrt; the import checks of
# the test suite (canhub_dll_surface, c_runtime_imports) hold every product to that.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64.cmake)
set(CANHUB_C_RUNTIME ucrt)

set(canhub_ucrt_specs ${CMAKE_BINARY_DIR}/canhub-ucrt.specs)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs
  OUTPUT_VARIABLE canhub_specs RESULT_VARIABLE canhub_specs_rc)
string(REGEX MATCH "\\*libgcc:\n[^\n]*" canhub_libgcc "${canhub_specs}")
if(NOT canhub_specs_rc EQUAL 0 OR NOT canhub_libgcc MATCHES "-lmsvcrt")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs has no libgcc entry naming -lmsvcrt; "
                      "cannot move this compiler to the UCRT")
endif()
string(REPLACE "-lmsvcrt" "-lucrt" canhub_libgcc "${canhub_libgcc}")
# C compiles read the *cpp entry, C++ compiles (cc1plus) only their own; '+' appends to each.
set(canhub_ucrt_defines "-D_UCRT -D__MSVCRT_VERSION__=0x0E00")
set(canhub_specs_text "# Made by cmake/toolchain-mingw64-ucrt.cmake: build against the Universal C Runtime.
*cpp:
+ ${canhub_ucrt_defines}

*cc1plus:
+ ${canhub_ucrt_defines}

${canhub_libgcc}

*link:
+ %{!shared:%{!mdll:--defsym=_setjmp=__intrinsic_setjmp}}

")
# Written only when it changes, so that a reconfigure does not make it look new.
set(canhub_specs_old "")
if(EXISTS ${canhub_ucrt_specs})
  file(READ ${canhub_ucrt_specs} canhub_specs_old)
endif()
if(NOT canhub_specs_old STREQUAL canhub_specs_text)
  file(WRITE ${canhub_ucrt_specs} "${canhub_specs_text}")
endif()

set(CMAKE_C_FLAGS_INIT "-specs=${canhub_ucrt_specs}")
set(CMAKE_CXX_FLAGS_INIT "-specs=${canhub_ucrt_specs}")
