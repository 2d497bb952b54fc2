# Builds the browser page in one file with the web preset (emscripten), configuring its build
# folder first where it has none. Run by the page's target: cmake -DSOURCE=<checkout> -P this.
if(NOT EXISTS ${SOURCE}/build-web/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} --preset web WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "configuring the page (cmake --preset web) failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset web WORKING_DIRECTORY ${SOURCE}
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "building the page (cmake --build --preset web) failed")
endif()
