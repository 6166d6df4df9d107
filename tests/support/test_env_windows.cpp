// The Windows half of the test support: the isolated root lies in the system's temporary
// folder, and USERPROFILE, HOME, APPDATA, LOCALAPPDATA, TEMP, TMP and TMPDIR point into it.
// Variables are set with _wputenv_s, which changes both the C run time's copy and the
// process environment that GetEnvironmentVariableW and child processes see.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/wide.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

std::optional<std::string> getEnv(const std::string& name) {
  const wchar_t* v = ::_wgetenv(Widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return Narrow(v);
}

void setEnv(const std::string& name, const std::string& value) {
  // An empty value removes the variable here, as on Windows itself.
  ::_wputenv_s(Widen(name).c_str(), Widen(value).c_str());
}

std::string makeTemp(const std::string& parent) {
  for (int i = 0; i < 100; ++i) {
    const std::string path = parent + "\\tavro-test-" + NewID().substr(0, 8);
    if (::CreateDirectoryW(Widen(path).c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder in " + parent);
}

std::string tempParent() {
  if (auto t = getEnv("TEMP"); t && !t->empty()) return *t;
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string p = Narrow(std::wstring_view(buf, n));
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

std::string& root() {
  static std::string r;
  return r;
}

class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root() = makeTemp(tempParent());
    for (const char* sub : {"home", "appdata", "localappdata", "tmp"}) {
      std::filesystem::create_directories(std::filesystem::path(Widen(root() + "\\" + sub)));
    }
    setEnv("USERPROFILE", root() + "\\home");
    setEnv("HOME", root() + "\\home");
    setEnv("APPDATA", root() + "\\appdata");
    setEnv("LOCALAPPDATA", root() + "\\localappdata");
    for (const char* t : {"TEMP", "TMP", "TMPDIR"}) setEnv(t, root() + "\\tmp");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Widen(root())), ec);
  }
};

const auto* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);  // NOLINT: owned by gtest

}  // namespace

TempDir::TempDir() { path_ = makeTemp(tempParent()); }

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Widen(path_)), ec);
}

const std::string& IsolatedRoot() {
  (void)kRegistered;
  return root();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(Widen(path)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(std::filesystem::path(Widen(path)), std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::path(Widen(path))); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  auto old = getEnv(name);
  had_ = old.has_value();
  if (had_) old_ = *old;
  setEnv(name, value != nullptr ? value : "");
}

ScopedEnv::~ScopedEnv() { setEnv(name_, had_ ? old_ : ""); }

}  // namespace tavro::testing
