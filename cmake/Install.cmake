# cmake --install and cpack: the tool with its manual page, and for other programs the
# libraries, their headers, and the files by which CMake and pkg-config find them.
#
# Components: tool (the program, its manual page and README), runtime (the shared library),
# development (headers, static library, link names, CMake and pkg-config files) and license
# (for the archives; a Debian package carries a copyright file instead).

# On Debian-like systems the libraries go to the multiarch folder (lib/x86_64-linux-gnu). On
# Windows the programmers' tree has a folder of its own, library/, beside the players' files.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
if(WIN32)
  foreach(kind BIN LIB INCLUDE)
    string(TOLOWER ${kind} folder)
    if(CMAKE_INSTALL_${kind}DIR STREQUAL folder)  # the default, not a folder of one's choice
      set(CMAKE_INSTALL_${kind}DIR library/${folder})
    endif()
  endforeach()
endif()
include(CMakePackageConfigHelpers)

# The page in one file, which the web preset builds: every build that can make it (where
# emscripten is) makes it too, so that every package and archive carries it; elsewhere
# configuring says that they will not.
set(VORL_WEB_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-web CACHE PATH
    "Where the page is built with the web preset (the preset's own folder by default)")
set(VORL_WEB_PAGE ${VORL_WEB_BUILD_DIR}/site/vorl.html CACHE FILEPATH
    "The browser page in one file, installed with the tool when it exists")
set(VORL_EMSCRIPTEN_TOOLCHAIN /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
if(EXISTS ${VORL_EMSCRIPTEN_TOOLCHAIN} AND
   VORL_WEB_PAGE STREQUAL "${VORL_WEB_BUILD_DIR}/site/vorl.html")
  add_custom_target(vorl_page ALL
                    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
                            -DBINARY=${VORL_WEB_BUILD_DIR}
                            -P ${PROJECT_SOURCE_DIR}/cmake/BuildPage.cmake
                    COMMENT "Building the page with the web preset" VERBATIM)
elseif(NOT EXISTS ${VORL_WEB_PAGE})
  message(NOTICE "-- Without the page: the packages and archives lack vorl.html, which needs "
                 "emscripten (apt-get install emscripten)")
endif()
if(WIN32)
  # For players: Vorl.exe, the page, a short README.txt and LICENSE.txt side by side, in Windows
  # line ends, so that a double click opens each; the developers' README in library/, as a text
  # file too.
  set(VORL_TOOL_DIR .)
  set(VORL_PAGE_DIR .)
  configure_file(packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  configure_file(LICENSE ${PROJECT_BINARY_DIR}/windows/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(README.md ${PROJECT_BINARY_DIR}/windows/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT tool)
  install(FILES ${PROJECT_BINARY_DIR}/windows/LICENSE.txt DESTINATION . COMPONENT license)
  install(FILES ${PROJECT_BINARY_DIR}/windows/README.txt DESTINATION library COMPONENT development)
else()
  set(VORL_TOOL_DIR ${CMAKE_INSTALL_BINDIR})
  set(VORL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vorl)
  set(VORL_PAGE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/vorl)
  install(FILES LICENSE DESTINATION ${VORL_DOC_DIR} COMPONENT license)
endif()
install(TARGETS Vorl RUNTIME DESTINATION ${VORL_TOOL_DIR} COMPONENT tool)
if(NOT WIN32)
  # The command named like the package, as gzip, zstd and lz4 have theirs, and its manual page:
  # links to the tool and to its page.
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/links)
  file(CREATE_LINK Vorl ${PROJECT_BINARY_DIR}/links/vorl SYMBOLIC)
  file(CREATE_LINK Vorl.1.gz ${PROJECT_BINARY_DIR}/links/vorl.1.gz SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/links/vorl DESTINATION ${VORL_TOOL_DIR} COMPONENT tool)
endif()
if(NOT WIN32)
  install(FILES README.md DESTINATION ${VORL_DOC_DIR} COMPONENT tool)
endif()
install(FILES ${VORL_WEB_PAGE} DESTINATION ${VORL_PAGE_DIR} COMPONENT tool OPTIONAL)
if(NOT MSVC)
  # A C program that links the static library links the C++ runtime the library uses.
  target_link_libraries(vorl_codec INTERFACE "$<$<LINK_LANGUAGE:C>:stdc++;m>")
endif()
install(TARGETS vorl_codec vorl_codec_shared EXPORT VorlTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES include/vorl/codec.h include/vorl/vorl.h
              ${PROJECT_BINARY_DIR}/include/vorl/vorl_export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorl COMPONENT development)
if(MINGW)
  # A module definition beside the import library, from which MSVC's lib.exe makes its own
  # (lib /def:vorl.def /machine:x64); it names the DLL, which the linker's own does not.
  target_link_options(vorl_codec_shared PRIVATE
                      "LINKER:--output-def,${PROJECT_BINARY_DIR}/vorl-exports.def")
  add_custom_command(TARGET vorl_codec_shared POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -DEXPORTS=${PROJECT_BINARY_DIR}/vorl-exports.def
                             -DDEFINITION=${PROJECT_BINARY_DIR}/vorl.def
                             -DLIBRARY=$<TARGET_FILE_NAME:vorl_codec_shared>
                             -P ${PROJECT_SOURCE_DIR}/cmake/ModuleDefinition.cmake
                     VERBATIM)
  install(FILES ${PROJECT_BINARY_DIR}/vorl.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT development)
endif()

# pkg-config: installed into /usr (the Debian packages, or an install there), vorl.pc names the
# system's own folders, which pkg-config then leaves out (`-lvorl`, as zlib's gives `-lz`);
# anywhere else the prefix is found from where vorl.pc lies, so that the tree can be moved.
file(RELATIVE_PATH VORL_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VORL_PC_PREFIX "${VORL_PC_PREFIX}")
set(VORL_PC_PREFIX "\${pcfiledir}/${VORL_PC_PREFIX}")
configure_file(cmake/vorl.pc.in ${PROJECT_BINARY_DIR}/vorl.pc @ONLY)
set(VORL_PC_PREFIX /usr)
configure_file(cmake/vorl.pc.in ${PROJECT_BINARY_DIR}/system/vorl.pc @ONLY)
install(CODE "
  set(pc \"${PROJECT_BINARY_DIR}/vorl.pc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(pc \"${PROJECT_BINARY_DIR}/system/vorl.pc\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${pc}\")" COMPONENT development)
set(VORL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Vorl)
install(EXPORT VorlTargets NAMESPACE Vorl:: FILE VorlTargets.cmake DESTINATION ${VORL_CMAKE_DIR}
        COMPONENT development)
configure_package_config_file(cmake/VorlConfig.cmake.in ${PROJECT_BINARY_DIR}/VorlConfig.cmake
                              INSTALL_DESTINATION ${VORL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VorlConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VorlConfig.cmake ${PROJECT_BINARY_DIR}/VorlConfigVersion.cmake
        DESTINATION ${VORL_CMAKE_DIR} COMPONENT development)

# The manual page, compressed as Debian wants it: at the highest level and without a time stamp,
# so that the same sources give the same bytes.
find_program(VORL_GZIP gzip)
if(NOT WIN32 AND VORL_GZIP)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/Vorl.1.gz
                     COMMAND ${VORL_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/Vorl.1 >
                             ${PROJECT_BINARY_DIR}/Vorl.1.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/doc/Vorl.1 VERBATIM)
  add_custom_target(vorl_compressed_documents ALL DEPENDS ${PROJECT_BINARY_DIR}/Vorl.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/Vorl.1.gz ${PROJECT_BINARY_DIR}/links/vorl.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# cpack: Vorl-<version>-win64.zip for Windows, and Vorl-<version>-Linux-x86_64.tar.gz for Linux
# systems without Debian's packages (debian/ builds those), each with everything in one tree
# (cmake/CPackOptions.cmake chooses the components).
set(CPACK_PACKAGE_NAME Vorl)
set(CPACK_PACKAGE_VENDOR Vorl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Vorl-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME Vorl-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
include(CPack)

cpack_add_component(tool)
cpack_add_component(runtime)
cpack_add_component(development DEPENDS runtime)
cpack_add_component(license)
