# Read by cpack for each generator: the Debian package installs into /usr, the archives keep
# their own top folder.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
