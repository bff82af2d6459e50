# Third-party pieces: xxHash and CLI11 (header only) and SQLite.

# xxHash: the header of Debian's libxxhash-dev, used inline. A cross build gets a copy in a
# build-generated include directory, never /usr/include itself.
find_path(XXHASH_HEADER_DIR xxhash.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(BRONDEL_GEN_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
file(COPY ${XXHASH_HEADER_DIR}/xxhash.h DESTINATION ${BRONDEL_GEN_INCLUDE})
add_library(xxhash_inline INTERFACE)
target_include_directories(xxhash_inline SYSTEM INTERFACE ${BRONDEL_GEN_INCLUDE})
target_compile_definitions(xxhash_inline INTERFACE XXH_INLINE_ALL)

# CLI11: the header-only command-line parser of Debian's libcli11-dev, for the brondel
# program. Its CLI directory alone is copied into the build tree, so a cross build gets it
# without the rest of /usr/include.
find_path(CLI11_HEADER_DIR CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(BRONDEL_CLI11_INCLUDE ${CMAKE_BINARY_DIR}/generated/cli11)
file(COPY ${CLI11_HEADER_DIR}/CLI DESTINATION ${BRONDEL_CLI11_INCLUDE})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${BRONDEL_CLI11_INCLUDE})

# SQLite in serialized threading mode. Native: Debian's libsqlite3. Cross: the amalgamation
# in SQLITE_AMALGAMATION_DIR, fetched by scripts/fetch-sqlite.sh (docs/WINDOWS.md).
set(SQLITE_AMALGAMATION_DIR "" CACHE PATH "Directory holding sqlite3.c and sqlite3.h")
if(SQLITE_AMALGAMATION_DIR)
  if(NOT EXISTS "${SQLITE_AMALGAMATION_DIR}/sqlite3.c")
    message(FATAL_ERROR "No sqlite3.c in SQLITE_AMALGAMATION_DIR=${SQLITE_AMALGAMATION_DIR}")
  endif()
  add_library(sqlite3_lib STATIC "${SQLITE_AMALGAMATION_DIR}/sqlite3.c")
  target_include_directories(sqlite3_lib SYSTEM PUBLIC "${SQLITE_AMALGAMATION_DIR}")
  target_compile_definitions(sqlite3_lib PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
  # One translation unit of a minute or more at -O2/-O3; -O1 keeps the cross build short.
  target_compile_options(sqlite3_lib PRIVATE -O1 -w)
  set_target_properties(sqlite3_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(SQLite::SQLite3 ALIAS sqlite3_lib)
else()
  find_package(SQLite3 REQUIRED)
endif()

# Password hashes and TLS on POSIX: OpenSSL's libcrypto and libssl (Debian libssl-dev);
# Windows uses CNG.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
endif()

# libpq (Debian's libpq-dev), optional: without it the server is built without the user
# provider for PostgreSQL, and refuses to start when brondel.db asks for it. The Windows
# build never has it. BRONDEL_POSTGRESQL=OFF leaves it out on purpose.
option(BRONDEL_POSTGRESQL "Read users from PostgreSQL when libpq is found" ON)
set(BRONDEL_HAY_PG OFF)
if(BRONDEL_POSTGRESQL AND NOT WIN32)
  find_package(PostgreSQL QUIET)
  if(PostgreSQL_FOUND)
    set(BRONDEL_HAY_PG ON)
  endif()
endif()
if(BRONDEL_HAY_PG)
  message(STATUS "Usuarios en PostgreSQL: libpq ${PostgreSQL_VERSION_STRING}")
else()
  message(STATUS "Usuarios en PostgreSQL: no (sin libpq)")
endif()
