# Read by cpack for each generator: the Debian packages install into /usr, one package for each
# group of components, with its copyright file and changelog; the archives keep their own top
# folder and hold one tree of everything, with the licence.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENTS_ALL tool tool_debian runtime runtime_debian development
                           development_debian)
  if(CPACK_VORL_PYTHON_PACKAGE)
    list(APPEND CPACK_COMPONENTS_ALL python python_debian)
  endif()
  # The shared library's dependencies, as dpkg-shlibdeps finds them from the library itself.
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
  file(WRITE ${work}/debian/control "Source: vorl\n")
  execute_process(COMMAND dpkg-shlibdeps -O ${CPACK_VORL_SHARED_LIBRARY}
                  WORKING_DIRECTORY ${work} OUTPUT_VARIABLE found RESULT_VARIABLE failed
                  ERROR_VARIABLE complaints
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR NOT found MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps could not tell what ${CPACK_VORL_SHARED_LIBRARY} needs: "
                        "${complaints}")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ${CMAKE_MATCH_1})
else()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL tool license runtime development)
  if(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  else()
    # The zip's one folder is named for the version alone, as a player expects to find it.
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_PACKAGING_INSTALL_PREFIX /Vorl-${CPACK_PACKAGE_VERSION})
  endif()
endif()
