# Every outside library is found here, once. scripts/install-deps.sh installs them.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Boost 1.81 (Debian's libboost1.81-dev; never the default 1.74). Asio/Beast are header-only
# and compiled once per user through separate compilation; Boost.URL needs its library.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Node.js for the page, development-backend and end-to-end tests: the Node 20 that
# scripts/install-deps.sh brought into build-deps/node when the system's is older, else the
# one on PATH.
find_program(TAVRO_NODE node HINTS ${CMAKE_SOURCE_DIR}/build-deps/node/bin)
if(TAVRO_NODE)
  execute_process(COMMAND ${TAVRO_NODE} -e "console.log(process.versions.node)" OUTPUT_VARIABLE TAVRO_NODE_VERSION
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(TAVRO_NODE_VERSION VERSION_LESS 20)
    message(WARNING "${TAVRO_NODE} is Node ${TAVRO_NODE_VERSION}; the tests need 20 or newer (run scripts/install-deps.sh)")
  endif()
endif()
