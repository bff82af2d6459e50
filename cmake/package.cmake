# Packages made with CPack from the install rules (cmake/install.cmake), from the build tree:
#   cpack -G DEB   quenrig_<version>_<arch>.deb (component programas) and
#                  quenrig-dev_<version>_<arch>.deb (component desarrollo)
#   cpack -G ZIP   (Windows cross build) Quenrig-<version>-win32.zip: what runs, in one folder

set(CPACK_PACKAGE_NAME quenrig)
set(CPACK_PACKAGE_VENDOR "Brondel")
set(CPACK_PACKAGE_CONTACT "Brondel developers <brondel@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/paquetes)
set(CPACK_STRIP_FILES OFF)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Quenrig-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL programas)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)   # Quenrig-<version>-win32/...
  set(CPACK_STRIP_FILES ON)   # the debug information stays in build-win32
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL programas desarrollo)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  set(CPACK_DEBIAN_PROGRAMAS_PACKAGE_NAME quenrig)
  set(CPACK_DEBIAN_PROGRAMAS_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_PROGRAMAS_DESCRIPTION
      "File server with per-user roots over TCP\nQuenrig serves the files below each user's root directory to clients that log in with a name and a key kept in an SQLite database. Runs as the systemd service quenrig.service. Also the download client brondel (files and directory trees over one connection, with progress), a one-shot download client, and the shared libraries libBrondel and libMardek.")
  set(CPACK_DEBIAN_PROGRAMAS_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
      ${PROJECT_SOURCE_DIR}/packaging/postrm)
  set(CPACK_DEBIAN_PROGRAMAS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  set(CPACK_DEBIAN_DESARROLLO_PACKAGE_NAME quenrig-dev)
  set(CPACK_DEBIAN_DESARROLLO_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DESARROLLO_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_DESARROLLO_PACKAGE_DEPENDS "quenrig (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DESARROLLO_DESCRIPTION
      "Headers and build files of the Brondel and Mardek libraries\nC++ headers under /usr/include/brondel and /usr/include/mardek, the CMake package Brondel (Brondel::Brondel, Brondel::Mardek) and brondel.pc for pkg-config.")
endif()

include(CPack)
