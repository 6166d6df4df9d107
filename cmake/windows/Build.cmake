# The Windows build (cmake --preset windows, into build-win/): the libraries that need no
# window, their unit tests and the Windows halves of src/platform. Included from the top
# CMakeLists in place of the Linux build; the Linux build never reads this file.
include(${CMAKE_CURRENT_LIST_DIR}/Dependencies.cmake)

# Test programs run through wine in the build tree's own prefix.
set(TAVRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-run.sh ${TAVRO_WINEPREFIX})

add_compile_definitions(TAVRO_VERSION="${PROJECT_VERSION}" _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
include_directories(${CMAKE_SOURCE_DIR}/src)

set(TAVRO_SUBSYSTEMS base platform session applog settings ipc capture diag asio backend recordings auth)
foreach(sub IN LISTS TAVRO_SUBSYSTEMS)
  add_subdirectory(src/${sub})
endforeach()

enable_testing()
add_subdirectory(tests/windows)
