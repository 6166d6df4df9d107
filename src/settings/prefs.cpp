/*
 * Turns the preferences into JSON and back and keeps them in prefs.json. Load and Save get the
 * folder from the function set with SetDirFunc, or else the per-user default. Save writes a fresh
 * temporary file and renames it over the old one, so a failure before the rename leaves the
 * earlier preferences in place. Encode omits several fields that hold their default, and decode
 * restores them by starting from a default Prefs.
 */
#include "settings/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_writer.h"
#include "base/random.h"
#include "base/task.h"
#include "platform/folders.h"

namespace tavro::prefs {
namespace {

constexpr const char* kFileName = "prefs.json";
// Far beyond any real preferences file.
constexpr std::size_t kMaxPrefsBytes = 16 << 20;

std::mutex dirMu;  // guards dirFunc
DirFunc dirFunc;

Result<std::string> defaultDir() {
  auto dir = TRY(platform::UserConfigDir());
  return dir + "/Tavro";
}

Result<std::string> folder() {
  DirFunc fn;
  {
    std::lock_guard lock(dirMu);
    // Copied so that the function runs without the lock; it could then even call SetDirFunc
    // without a deadlock.
    fn = dirFunc;
  }
  auto dir = fn ? fn() : defaultDir();
  if (!dir) return Wrap("prefs: cannot locate user config dir: {}", dir.error());
  return *dir;
}

// Reads errno, so it has to be called before anything that may change it, such as close or
// RemoveFile.
Error osError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Decodes the file's JSON. Unknown keys are ignored and null leaves a default; a known key
// of another type fails the whole decode.
Result<Prefs> decode(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("{}", e.what());
  }
  Prefs p;
  // A file that holds just null counts as one with no keys.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return Errorf("cannot decode {} into preferences", doc.type_name());
  // Leaves out untouched when the key is missing or null. TRY passes a type error on, so a
  // half-filled Prefs is never returned.
  auto flag = [&](const char* key, bool& out) -> Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Errorf("cannot decode {} into field {} of type bool", it->type_name(), key);
    out = it->get<bool>();
    return Ok();
  };
  TRY(flag("skipRecordWarning", p.SkipRecordWarning));
  TRY(flag("onboardingComplete", p.OnboardingComplete));
  if (auto it = doc.find("email"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Errorf("cannot decode {} into field email of type string", it->type_name());
    p.Email = it->get<std::string>();
  }
  TRY(flag("keepRecordings", p.KeepRecordings));
  if (auto it = doc.find("minFreeGiB"); it != doc.end() && !it->is_null()) {
    if (!it->is_number()) return Errorf("cannot decode {} into field minFreeGiB of type number", it->type_name());
    // A negative number is dropped without an error and the field stays unset; 0 is kept.
    if (const double v = it->get<double>(); v >= 0) p.MinFreeGiB = v;
  }
  TRY(flag("showClicks", p.ShowClicks));
  TRY(flag("recordSystemSound", p.RecordSystemSound));
  return p;
}

// A new owner-only file ".prefs.json.tmp<digits>" in dir; returns its fd and path.
Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto bytes = TRY(RandomBytes(4));
    // The first byte is the highest: 0, 0, 1, 2 gives 258.
    const unsigned n = (bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    std::string path = dir + "/.prefs.json.tmp" + std::to_string(n);
    const int fd = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) return std::pair{fd, path};
    // Only a name already taken, which O_EXCL reports as EEXIST, is worth another number; other
    // errors end the search.
    if (errno != EEXIST) return osError("open " + path);
  }
  return Errorf("open {}/.prefs.json.tmp*: too many existing temporary files", dir);
}

}  // namespace

void SetDirFunc(DirFunc fn) {
  std::lock_guard lock(dirMu);
  dirFunc = std::move(fn);
}

Result<std::string> Encode(const Prefs& p) {
  JsonWriter w(2);
  w.BeginObject()
      .Field("skipRecordWarning", p.SkipRecordWarning)
      .Field("onboardingComplete", p.OnboardingComplete);
  if (!p.Email.empty()) w.Field("email", p.Email);
  if (p.KeepRecordings) w.Field("keepRecordings", true);
  // Tests whether a value is set, not its size, so a chosen 0 is written and survives the next
  // Load.
  if (p.MinFreeGiB) w.Field("minFreeGiB", *p.MinFreeGiB);
  // The default is true here, so false is the value that has to be written, the reverse of the
  // switches around it.
  if (!p.ShowClicks) w.Field("showClicks", false);
  if (p.RecordSystemSound) w.Field("recordSystemSound", true);
  w.EndObject();
  auto text = TRY(w.Finish());
  return text + "\n";
}

Result<Prefs> Load() {
  const std::string dir = TRY(folder());
  const std::string path = dir + "/" + kFileName;
  Result<std::string> text = ReadWholeFile(path, kMaxPrefsBytes);
  if (!text) {
    if (Is(text.error(), kNoSuchFile)) return Prefs{};
    return Wrap("prefs: read error: {}", text.error());
  }
  auto decoded = decode(*text);
  if (!decoded) {
    StdLogf("prefs: warning: malformed prefs.json ({}) \u2014 using defaults", decoded.error());
    // The malformed file stays on disk as it is; a later successful Save replaces it.
    return Prefs{};
  }
  return *decoded;
}

Result<void> Save(const Prefs& p) {
  const std::string dir = TRY(folder());
  if (auto made = platform::MakeDirs(dir, 0700); !made) {
    return Wrap("prefs: cannot create dir {}: {}", dir, made.error());
  }
  // Done before the temporary file exists, so a failed encoding leaves nothing to clean up.
  auto encoded = Encode(p);
  if (!encoded) return Wrap("prefs: marshal error: {}", encoded.error());
  auto temp = createTemp(dir);
  if (!temp) return Wrap("prefs: cannot create temp file: {}", temp.error());
  const auto [fd, tempPath] = *temp;

  std::string_view data = *encoded;
  // write may take only part of the data: if 200 of 300 bytes go out, the next round sends the
  // remaining 100. A call interrupted by a signal is simply repeated.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno and so gets its own text. The error is built before the
      // clean-up calls can overwrite errno.
      Error err = n < 0 ? osError("write " + tempPath) : Errorf("write {}: short write", tempPath);
      ::close(fd);
      (void)RemoveFile(tempPath);
      return Wrap("prefs: write error: {}", err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so the result is checked before the
  // file may replace the old one.
  if (::close(fd) != 0) {
    Error err = osError("close " + tempPath);
    (void)RemoveFile(tempPath);
    return Wrap("prefs: close temp file: {}", err);
  }
  const std::string path = dir + "/" + kFileName;
  if (RenameOver(tempPath, path) != 0) {
    Error err = osError("rename " + tempPath + " " + path);
    (void)RemoveFile(tempPath);
    return Wrap("prefs: rename error: {}", err);
  }
  return Ok();
}

}  // namespace tavro::prefs
