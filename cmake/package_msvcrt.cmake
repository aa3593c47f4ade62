# Install step of the Universal C Runtime release build: puts canhub.dll and canhub.exe of the
# msvcrt.dll build into bin-msvcrt/, after checking that each set imports the C runtime its
# folder promises. Run by cmake --install and cpack; the variables come from package.cmake.
set(msvcrt_products ${CANHUB_MSVCRT_DIR}/bin/canhub.dll ${CANHUB_MSVCRT_DIR}/bin/canhub.exe)
foreach(file IN LISTS msvcrt_products)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: build the win64-release preset before packaging this one")
  endif()
endforeach()

set(OBJDUMP ${CANHUB_OBJDUMP})
set(C_RUNTIME msvcrt)
set(FILES ${msvcrt_products})
include(${CANHUB_SOURCE_DIR}/cmake/check_c_runtime.cmake)
set(C_RUNTIME ucrt)
set(FILES ${CANHUB_UCRT_PRODUCTS})
include(${CANHUB_SOURCE_DIR}/cmake/check_c_runtime.cmake)

file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/bin-msvcrt" TYPE FILE FILES ${msvcrt_products})
# Stripped like the products of this build.
if(CMAKE_INSTALL_DO_STRIP AND CANHUB_STRIP)
  foreach(file IN LISTS msvcrt_products)
    get_filename_component(name ${file} NAME)
    execute_process(COMMAND ${CANHUB_STRIP} "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin-msvcrt/${name}")
  endforeach()
endif()
