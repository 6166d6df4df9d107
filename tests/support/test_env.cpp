/*
 * Gives a test program its own folder tree and environment, plus file helpers for its tests. An
 * environment object registered during static initialisation has gtest build the tree before the
 * first test and remove it after the last. The path of the tree is shared through root(), which
 * stays empty until that set-up has run. TempDir reads TMPDIR when it is constructed, so folders
 * made inside tests land in the tree's own tmp.
 */
#include "support/test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavro::testing {
namespace {

std::string makeTemp(const std::string& parent) {
  // mkdtemp overwrites the six X's in the string's own buffer, so the template doubles as the
  // result.
  std::string tmpl = parent + "/tavro-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string& root() {
  static std::string r;
  return r;
}

class IsolationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is read here before it is redirected below, so the root itself lies in the outer
    // temporary folder.
    root() = makeTemp(base != nullptr && base[0] != '\0' ? base : "/tmp");
    for (const char* sub : {"home", "config", "runtime", "localappdata", "tmp"}) {
      std::filesystem::create_directories(root() + "/" + sub);
    }
    ::chmod((root() + "/runtime").c_str(), 0700);
    ::setenv("HOME", (root() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root() + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root() + "/runtime").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root() + "/localappdata").c_str(), 1);
    ::setenv("TMPDIR", (root() + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
  }
};

const auto* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);  // NOLINT: owned by gtest

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  path_ = makeTemp(base != nullptr && base[0] != '\0' ? base : "/tmp");
}

TempDir::~TempDir() {
  // With the error_code overload a failed removal is ignored; an exception leaving a destructor
  // would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const std::string& IsolatedRoot() {
  (void)kRegistered;
  return root();
}

std::string ReadFile(const std::string& path) {
  // A file that can't be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Remembers unset apart from set but empty, so that the destructor restores the right one.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tavro::testing
