# The Windows zip, made with CPack from the install rules (cmake/install.cmake), from the
# cross build tree:
#   cpack -G ZIP   Quenrig-<version>-win32.zip: what runs, in one folder
# The Debian packages are built by debhelper from debian/ (dpkg-buildpackage), not by CPack.
if(NOT WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME quenrig)
set(CPACK_PACKAGE_VENDOR "The Brondel / Quenrig developers")
set(CPACK_PACKAGE_CONTACT "Brondel / Quenrig developers <dev@brondel.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/paquetes)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME Quenrig-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL programas)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)   # Quenrig-<version>-win32/...
set(CPACK_STRIP_FILES ON)   # the debug information stays in build-win32

include(CPack)
