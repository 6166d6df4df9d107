// The application log on Windows: its folder with and without LOCALAPPDATA, lines ending in
// LF alone (the file is binary), and the rotation, which on Windows must close the file
// before it can rename it. Init is once per process, so one test opens the log.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "applog/applog.h"
#include "support/test_env.h"

namespace tavro::applog {
namespace {

using testing::IsolatedRoot;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

TEST(WindowsAppLog, TheFolderWithAndWithoutLocalAppData) {
  EXPECT_EQ(LogDir(), IsolatedRoot() + "\\localappdata/Tavro/Logs");
  ScopedEnv noLocal("LOCALAPPDATA", nullptr);
  EXPECT_EQ(LogDir(), IsolatedRoot() + "\\home/Tavro/Logs");
  EXPECT_TRUE(testing::Exists(IsolatedRoot() + "\\home\\Tavro\\Logs"));
}

TEST(WindowsAppLog, LinesEndInALineFeedAndTheFileRotates) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  const std::string logs = dir.path() + "\\Tavro\\Logs";
  std::filesystem::create_directories(std::filesystem::path(logs));
  WriteFile(logs + "\\tavro-desktop.log", std::string(kRotateSize - 3000, 'o') + "\n");
  WriteFile(logs + "\\tavro-desktop.log.1", "stale\n");
  Init();
  Printf("first {}", "line");
  const std::string before = ReadFile(logs + "\\tavro-desktop.log");
  EXPECT_TRUE(before.ends_with(" [tavro] first line\n")) << before.substr(before.size() - 40);
  EXPECT_EQ(before.find('\r'), std::string::npos);

  const int count = static_cast<int>(2 * kRotateSize / 1000) + 500;  // two rotations
  for (int i = 0; i < count; ++i) Printf("n{} {}", i, std::string(960, 'z'));
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(logs))) {
    files.insert(e.path().filename().string());
    EXPECT_LE(std::filesystem::file_size(e.path()), kRotateSize) << e.path().string();
  }
  EXPECT_EQ(files, (std::set<std::string>{"tavro-desktop.log", "tavro-desktop.log.1"}));
  const std::regex form(R"(.* \[tavro\] n(\d+) z{960})");
  std::vector<int> numbers;
  for (const char* name : {"\\tavro-desktop.log.1", "\\tavro-desktop.log"}) {
    std::istringstream in(ReadFile(logs + name));
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, form)) << name << ": " << l.substr(0, 80);
      numbers.push_back(std::stoi(m[1]));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), count - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_GT(numbers.size() * 1000, kRotateSize);  // more than one file's worth is kept
}

}  // namespace
}  // namespace tavro::applog
