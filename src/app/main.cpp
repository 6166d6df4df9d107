// Program entry: opens the log, reads the backend configuration, the credential state and the
// preferences. The window, the shell and the bindings are composed here as they arrive.
#include <unistd.h>

#include <climits>
#include <string>

#include "applog/applog.h"
#include "settings/config.h"
#include "settings/prefs.h"

namespace {

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

int main() {
  using namespace tavro;
  applog::Init();
  if (std::string exe = executablePath(); !exe.empty()) applog::Printf("launched: {}", exe);

  const config::Config cfg = config::Load();
  prefs::Prefs p;
  if (auto loaded = prefs::Load()) p = *loaded;

  applog::Printf("backend {} (development mode {}), stored credential {}, onboarding complete {}",
                 cfg.BackendURL, cfg.DevMode, cfg.HasRealBackend ? "present" : "absent",
                 p.OnboardingComplete);
  applog::Printf("version {}: the desktop window is not part of this build yet", TAVRO_VERSION);
  return 0;
}
