# Checks the VERSIONINFO resource of a Windows binary by reading it back with windres: the
# numeric and text versions are the project version, the file name is the product's, the
# description is the one given (the virtual adapter's says it is not the vendor's library), and
# the Comments field names the C runtime of the build.
# Usage: cmake -DWINDRES=<windres> -DFILE=<canhub.dll> -DVERSION=<x.y.z> -DRUNTIME=<text>
#              -DDESCRIPTION=<text> -P check_version_resource.cmake
execute_process(COMMAND ${WINDRES} -i ${FILE} -O rc OUTPUT_VARIABLE rc_text ERROR_VARIABLE err RESULT_VARIABLE rc)
get_filename_component(name ${FILE} NAME)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres cannot read the resources of ${name}: ${err}")
endif()
string(REPLACE "." ", " numeric "${VERSION}")
set(expected
  "FILEVERSION ${numeric}, 0"
  "PRODUCTVERSION ${numeric}, 0"
  "VALUE \"FileVersion\", \"${VERSION}\""
  "VALUE \"ProductVersion\", \"${VERSION}\""
  "VALUE \"ProductName\", \"canhub\""
  "VALUE \"OriginalFilename\", \"${name}\""
  "VALUE \"FileDescription\", \"${DESCRIPTION}\""
  "VALUE \"Comments\", \"C runtime: ${RUNTIME}\"")
set(failures)
foreach(line IN LISTS expected)
  string(FIND "${rc_text}" "${line}" at)
  if(at EQUAL -1)
    list(APPEND failures "no ${line}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${name}: its version resource has\n  ${text}\n--- windres:\n${rc_text}")
endif()
message(STATUS "${name}: version ${VERSION}, C runtime: ${RUNTIME}")
