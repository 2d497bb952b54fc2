# What the tests and the benchmark need beyond a C++ compiler, CMake and Ninja. A missing piece
# skips what needs it, with one line that names the Debian package that brings it; the test run
# then fails with the list (see vorl_add_requirements_test), so that nothing is skipped unseen.

# Notes that `what` is skipped until `package` is installed.
function(vorl_missing what package)
  message(NOTICE "-- Skipped: ${what} (apt-get install ${package})")
  set_property(GLOBAL APPEND PROPERTY VORL_MISSING "${what}: apt-get install ${package}")
endfunction()

# A test that fails with the list of what was skipped, when anything was.
function(vorl_add_requirements_test)
  get_property(missing GLOBAL PROPERTY VORL_MISSING)
  if(NOT missing)
    return()
  endif()
  set(lines "")
  foreach(line IN LISTS missing)
    string(APPEND lines "message(\"  ${line}\")\n")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/missing-requirements.cmake
       "message(\"Skipped for want of packages; install them and configure again:\")\n"
       "${lines}")
  add_test(NAME requirements COMMAND ${CMAKE_COMMAND} -P
                                     ${PROJECT_BINARY_DIR}/missing-requirements.cmake)
  set_tests_properties(requirements PROPERTIES WILL_FAIL ON)
endfunction()
