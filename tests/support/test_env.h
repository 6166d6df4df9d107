// Test support: a fresh temporary folder per test program with HOME, XDG_CONFIG_HOME,
// XDG_RUNTIME_DIR (0700), LOCALAPPDATA and TMPDIR pointing into it, and small file helpers.
#pragma once

#include <string>

namespace tavro::testing {

// A temporary folder removed (with its content) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The isolated root of this test program (set up before the first test runs).
const std::string& IsolatedRoot();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);

// Sets or (with nullptr) clears an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace tavro::testing
