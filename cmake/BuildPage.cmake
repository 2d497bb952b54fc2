# Builds the browser page in one file with the web preset (emscripten) in the folder BINARY,
# configuring it first where it has not been. Run by the page's target:
# cmake -DSOURCE=<checkout> -DBINARY=<folder> -P this. The flags a package build sets for the
# host's compiler (CXXFLAGS and the others, from dpkg-buildflags) are not for WebAssembly.
if(NOT EXISTS ${BINARY}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS
                          --unset=CPPFLAGS --unset=LDFLAGS
                          ${CMAKE_COMMAND} --preset web -B ${BINARY} WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "configuring the page (cmake --preset web) failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "building the page (cmake --build --preset web) failed")
endif()
