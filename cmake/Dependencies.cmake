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
