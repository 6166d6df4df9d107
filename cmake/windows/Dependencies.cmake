# The Windows cross build's outside libraries. Debian ships none of them for mingw-w64, so:
# fmt (header-only mode), nlohmann/json and Boost (Asio, Beast, URL) come from the host's
# header packages, seen through a folder that holds only them (the host's /usr/include must
# never be on the cross compiler's path); Boost.URL's compiled part is built from its
# src.hpp; RE2 is built from Debian's source (scripts/windows-deps.sh unpacks it);
# GoogleTest from Debian's googletest source in /usr/src.
find_package(Threads REQUIRED)

set(TAVRO_WIN_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TAVRO_WIN_HEADERS})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (run scripts/install-deps.sh)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TAVRO_WIN_HEADERS}/${dir} SYMBOLIC)
endforeach()

add_library(tavro_win_fmt INTERFACE)
target_include_directories(tavro_win_fmt SYSTEM INTERFACE ${TAVRO_WIN_HEADERS})
target_compile_definitions(tavro_win_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tavro_win_fmt)

add_library(tavro_win_json INTERFACE)
target_include_directories(tavro_win_json SYSTEM INTERFACE ${TAVRO_WIN_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS tavro_win_json)

add_library(tavro_win_boost INTERFACE)
target_include_directories(tavro_win_boost SYSTEM INTERFACE ${TAVRO_WIN_HEADERS})
# Windows 10 and later; Asio's sockets need Winsock.
target_compile_definitions(tavro_win_boost INTERFACE _WIN32_WINNT=0x0A00 BOOST_ALL_NO_LIB)
target_link_libraries(tavro_win_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS tavro_win_boost)

file(WRITE ${CMAKE_BINARY_DIR}/boost_url_src.cpp "#include <boost/url/src.hpp>\n")
add_library(tavro_win_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
target_link_libraries(tavro_win_boost_url PUBLIC tavro_win_boost)
target_compile_options(tavro_win_boost_url PRIVATE -w)
add_library(Boost::url ALIAS tavro_win_boost_url)

set(TAVRO_RE2_SOURCE ${CMAKE_SOURCE_DIR}/build-deps/re2-src)
if(NOT EXISTS ${TAVRO_RE2_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "RE2's source is missing in ${TAVRO_RE2_SOURCE} (run scripts/install-deps.sh)")
endif()
set(RE2_BUILD_TESTING OFF CACHE BOOL "" FORCE)
add_subdirectory(${TAVRO_RE2_SOURCE} ${CMAKE_BINARY_DIR}/re2 EXCLUDE_FROM_ALL SYSTEM)
add_library(PkgConfig::RE2 ALIAS re2)

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
