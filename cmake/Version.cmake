# The version string is "0.1.0+" followed by a build suffix fixed at configure time.
if(DERA_BUILD_SUFFIX STREQUAL "")
  execute_process(COMMAND git rev-parse --short=10 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _dera_rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _dera_rev_rc)
  if(_dera_rev_rc EQUAL 0 AND NOT _dera_rev STREQUAL "")
    set(DERA_BUILD_SUFFIX "${_dera_rev}")
  else()
    set(DERA_BUILD_SUFFIX "dev")
  endif()
endif()
set(DERA_VERSION_STRING "${PROJECT_VERSION}+${DERA_BUILD_SUFFIX}")
