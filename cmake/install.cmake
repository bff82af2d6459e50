# What `cmake --install` puts where, and the packages made from it (cmake/package.cmake).
# Included from the top CMakeLists.txt after the targets exist.
#
#   bin/                      the programs of BRONDEL_PROGRAMAS (DLLs too, on Windows)
#   <libdir>/                 libMardek and libBrondel, versioned (multiarch on Debian)
#   include/mardek/ include/brondel/   public headers, one directory per library
#   <libdir>/cmake/Brondel/   find_package(Brondel): Brondel::Brondel, Brondel::Mardek
#   <libdir>/pkgconfig/       brondel.pc
#   share/quenrig/            schema.sql, schema-postgresql.sql (not on Windows)
#   share/doc/quenrig/        README.md, LICENSE
#   share/man/                man pages (man/<name>.<section>; a program's under its own name)
#   lib/systemd/system/       quenrig.service (QUENRIG_DIR_UNIDAD: debian/rules sets the
#                             distribution's unit directory)
#   share/bash-completion/completions/brondel   bash completion (not on Windows)
# On Windows the programs, the DLLs (ours and the MinGW runtime), the schema, the README and
# the licence all go to the top folder, and there are no man pages or unit.
#
# Components: "programas" (programs, shared libraries, schema, man(1), unit) and
# "desarrollo" (headers, link names, CMake and pkg-config files, man(3)). The Windows zip
# takes "programas"; the Debian packages (debian/) split the whole install by debian/*.install.

# Debian's multiarch library directory for every prefix, not only /usr, so an install
# into a scratch prefix looks like the package.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
# On Windows everything that runs sits in one folder: DLLs are found next to the .exe.
if(WIN32 AND NOT DEFINED CACHE{CMAKE_INSTALL_BINDIR})
  set(CMAKE_INSTALL_BINDIR "." CACHE PATH "User executables (BINDIR)")
endif()
include(GNUInstallDirs)
if(WIN32)
  set(QUENRIG_DESTINO_DATOS ${CMAKE_INSTALL_BINDIR})
  set(QUENRIG_DESTINO_DOC ${CMAKE_INSTALL_BINDIR})
else()
  set(QUENRIG_DESTINO_DATOS ${CMAKE_INSTALL_DATADIR}/quenrig)
  set(QUENRIG_DESTINO_DOC ${CMAKE_INSTALL_DATADIR}/doc/quenrig)
endif()
include(CMakePackageConfigHelpers)

# Programs that are installed and packaged; a new program adds its target here, and its
# man page as man/<lower-case name>.1 (installed under the program's own name).
set(BRONDEL_PROGRAMAS Quenrig quenrig-admin brondel)

# Headers, by library. Each library keeps its installed headers in <dir>/include, its only
# PUBLIC include directory (scripts/ci-package.sh compiles each one on its own against the
# installed tree); every other header sits beside it and is private to the library. A header
# anywhere below support/ or transfer/ that no list names, or one that sits in the other
# folder than its list says, stops the configure.
set(MARDEK_CABECERAS
    C_app.h C_clave.h C_consola.h C_cuentas.h C_error.h C_log.h C_proceso.h C_red.h C_tls.h Cb_file.h
    Cdir_manager.h Csock_cl.h Csock_svThread.h Cth.h DataTransfer.h IdataTransfer.h StrArray.h
    cabecera_proxy.h codigo_le.h copia_texto.h flujo.h mardek_export.h mardek_port.h resumenes.h)
set(MARDEK_CABECERAS_PRIVADAS
    common/DataTransfer_impl.h interno/anotaciones.h interno/plataforma.h
    interno/plataforma_posix.h interno/plataforma_win32.h interno/vigia_envio.h)
set(BRONDEL_CABECERAS
    BrondelClient.h BrondelCliente.h BrondelManager.h DescargadorFiles.h IDataUserProvider.h
    brondel_export.h protocolo.h)
set(BRONDEL_CABECERAS_PRIVADAS log_cliente.h rutas.h)
foreach(par "support;MARDEK_CABECERAS;MARDEK_CABECERAS_PRIVADAS"
            "transfer;BRONDEL_CABECERAS;BRONDEL_CABECERAS_PRIVADAS")
  list(GET par 0 dir)
  list(GET par 1 publicas)
  list(GET par 2 privadas)
  set(_nombradas ${${privadas}})
  foreach(h ${${publicas}})
    list(APPEND _nombradas include/${h})
  endforeach()
  file(GLOB_RECURSE _en_disco RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  set(_sobran ${_en_disco})
  set(_faltan ${_nombradas})
  if(_nombradas)
    list(REMOVE_ITEM _sobran ${_nombradas})
  endif()
  if(_en_disco)
    list(REMOVE_ITEM _faltan ${_en_disco})
  endif()
  if(_sobran)
    message(FATAL_ERROR "cmake/install.cmake: name ${_sobran} (${dir}/) as installed "
                        "(${publicas}, in ${dir}/include/) or private (${privadas})")
  endif()
  if(_faltan)
    message(FATAL_ERROR "cmake/install.cmake: ${_faltan} named but not in ${dir}/")
  endif()
endforeach()
list(TRANSFORM MARDEK_CABECERAS PREPEND ${PROJECT_SOURCE_DIR}/support/include/)
list(TRANSFORM BRONDEL_CABECERAS PREPEND ${PROJECT_SOURCE_DIR}/transfer/include/)

# Versioned shared objects: libBrondel.so.1 -> libBrondel.so.1.0. Installed programs and
# libraries find ours next to themselves, wherever the tree was put.
foreach(lib Mardek Brondel)
  set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
endforeach()
file(RELATIVE_PATH _bin_a_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(${BRONDEL_PROGRAMAS} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_a_lib}")

# Inside the build the headers come from the source tree; installed, from include/<lib>.
# (The source directories stay for the build only, so the export names no source path.)
foreach(par "Mardek;mardek" "Brondel;brondel")
  list(GET par 0 lib)
  list(GET par 1 dir)
  get_target_property(_inc ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_property(TARGET ${lib} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               "$<BUILD_INTERFACE:${_inc}>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${dir}>")
endforeach()

install(TARGETS ${BRONDEL_PROGRAMAS}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programas)
install(TARGETS Mardek Brondel EXPORT BrondelTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programas
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programas
                NAMELINK_COMPONENT desarrollo
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT desarrollo)
install(FILES ${MARDEK_CABECERAS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mardek
        COMPONENT desarrollo)
install(FILES ${BRONDEL_CABECERAS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brondel
        COMPONENT desarrollo)

# find_package(Brondel)
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Brondel)
install(EXPORT BrondelTargets NAMESPACE Brondel:: DESTINATION ${_cmake_dir}
        COMPONENT desarrollo)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/BrondelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/packaging/BrondelConfig.cmake
                              INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/BrondelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/BrondelConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/BrondelConfigVersion.cmake
        DESTINATION ${_cmake_dir} COMPONENT desarrollo)

# pkg-config: paths relative to the .pc file, so the tree can be installed anywhere.
file(RELATIVE_PATH BRONDEL_PC_PREFIJO /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" BRONDEL_PC_PREFIJO "${BRONDEL_PC_PREFIJO}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/brondel.pc.in
               ${PROJECT_BINARY_DIR}/packaging/brondel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/brondel.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT desarrollo)

# What a server needs besides the program: the schema, the README, the MinGW runtime on
# Windows (copied into bin at configure time), the man pages and the service unit elsewhere.
install(FILES ${PROJECT_SOURCE_DIR}/server/schema.sql
        DESTINATION ${QUENRIG_DESTINO_DATOS} COMPONENT programas)
if(NOT WIN32)   # the Windows build has no PostgreSQL
  install(FILES ${PROJECT_SOURCE_DIR}/server/schema-postgresql.sql
          DESTINATION ${QUENRIG_DESTINO_DATOS} COMPONENT programas)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${QUENRIG_DESTINO_DOC} COMPONENT programas)
if(MINGW)
  foreach(dll ${BRONDEL_DLLS_MINGW})
    install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll}
            DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programas)
  endforeach()
endif()

if(NOT WIN32)
foreach(prog ${BRONDEL_PROGRAMAS})
  string(TOLOWER ${prog} _man)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${_man}.1)
    install(FILES ${PROJECT_SOURCE_DIR}/man/${_man}.1 RENAME ${prog}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programas)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/man/brondel.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT desarrollo)
# bash completion of brondel, where Debian's bash-completion loads it on demand.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/brondel.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME brondel
        COMPONENT programas)

  # The unit runs the packaged program; it is written for the package's prefix.
  set(QUENRIG_BIN_UNIDAD /usr/${CMAKE_INSTALL_BINDIR}/Quenrig)
  # QUENRIG_DIR_UNIDAD: set in server/CMakeLists.txt, where quenrig-admin learns it too.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/quenrig.service.in
                 ${PROJECT_BINARY_DIR}/packaging/quenrig.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quenrig.service
          DESTINATION ${QUENRIG_DIR_UNIDAD} COMPONENT programas)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
