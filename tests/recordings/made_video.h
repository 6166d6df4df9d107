// Test videos made by ffmpeg from its own test sources. Under wine no ffmpeg runs (it is a
// program of the build machine), so the Windows build makes the same files with the same
// arguments beforehand (tests/windows/CMakeLists.txt) and the tests copy them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tavro::testing {

#ifdef _WIN32
inline constexpr bool kDecoderRuns = false;
#else
inline constexpr bool kDecoderRuns = true;
#endif

// Writes to out the video ffmpeg makes with args; name is the file the Windows build made
// with the same args.
inline void MakeWithFfmpeg(const std::string& args, const std::string& name, const std::string& out) {
#ifdef _WIN32
  (void)args;
  std::filesystem::remove(out);  // mingw-w64's copy_file does not overwrite
  std::filesystem::copy_file(std::string(TAVRO_FFMPEG_MADE) + "/" + name, out);
#else
  (void)name;
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -v error " + args + " -y " + out).c_str()), 0);
#endif
}

}  // namespace tavro::testing
