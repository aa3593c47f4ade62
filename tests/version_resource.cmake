# The version resources of canhub.dll, canhub.exe and the virtual adapter's PCAN_USB.dll, read
# back from the built files.
if(WIN32)
  set(products canhub pcan_sim)
  if(TARGET canhub_tool)
    list(APPEND products canhub_tool)
  endif()
  foreach(product IN LISTS products)
    add_test(NAME version_resource_${product}
      COMMAND ${CMAKE_COMMAND} -DWINDRES=${CMAKE_RC_COMPILER} -DFILE=$<TARGET_FILE:${product}>
              -DVERSION=${PROJECT_VERSION} "-DRUNTIME=${CANHUB_C_RUNTIME_TEXT}"
              "-DDESCRIPTION=${CANHUB_DESCRIPTION_${product}}"
              -P ${PROJECT_SOURCE_DIR}/cmake/check_version_resource.cmake)
  endforeach()
endif()
