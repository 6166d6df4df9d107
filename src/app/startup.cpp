#include "app/startup.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/display_session.h"
#include "applog/applog.h"
#include "base/task.h"
#include "screencast/screencast.h"
#include "diag/profiles.h"
#include "pavu/desktop/app.h"
#include "pavu/desktop/bridge.h"
#include "pavu/websocket/hub.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "settings/prefs.h"
#include "shell/startup_message.h"
#include "shell/tray.h"
#include "ui/ui.h"

namespace tavro::app {

namespace {

constexpr auto kStartupDelay = std::chrono::milliseconds(800);
// The credential check runs before the window exists: a backend that does not answer within
// this time leaves the program signed out (the stored token stays for the next start).
constexpr auto kCredentialCheckLimit = std::chrono::seconds(5);
constexpr int kHandlePolls = 150;
constexpr auto kHandlePollInterval = std::chrono::milliseconds(100);

pavu::http::Response fonts(const pavu::http::Request& req) {
  ui::StaticResponse r = ui::FontsHandler({.path = req.Path, .range = req.Headers.Get("Range")});
  pavu::http::Response out;
  out.Status = r.status;
  out.Headers.Set("Content-Type", r.contentType);
  if (r.acceptRanges) out.Headers.Set("Accept-Ranges", "bytes");
  if (!r.contentRange.empty()) out.Headers.Set("Content-Range", r.contentRange);
  // Also for HEAD: the server answers HEAD with the body's length and leaves the body out.
  out.Body = std::string(r.body);
  return out;
}

// Waits for the window, then hands the shell its dispatcher and window, installs the tray and
// binds the page; from then on a later start of the program shows this copy's window.
void startupTask(std::shared_ptr<Core> core, pavu::bridge::App* bridge,
                 std::shared_ptr<platform::SingleInstance> instance) {
  std::this_thread::sleep_for(kStartupDelay);
  Services& svc = core->state().svc;
  svc.shell.setDispatcher([bridge](std::function<void()> fn) { bridge->Dispatch(std::move(fn)); });
  std::uintptr_t handle = 0;
  for (int i = 0; i < kHandlePolls; ++i) {
    handle = bridge->NativeHandle();
    if (handle != 0) break;
    std::this_thread::sleep_for(kHandlePollInterval);
  }
  if (handle == 0) {
    applog::Printf("webview window handle still zero after 15s \u2014 shell falls back to title lookup");
  } else {
    svc.shell.setMainWindow(handle);
  }
  core->installShell();
  applog::Printf("permissions at startup: screen={} mic={} micUndecided={}", screencast::ScreenAccessGranted(), true,
                 false);
  core->wireWebview();
  core->uploads().start();
  if (instance) {
    instance->OnShow([w = std::weak_ptr<Core>(core)](const platform::ShowRequest&) {
      if (auto c = w.lock()) c->showOnHandOver();
    });
  }
}

}  // namespace

pavu::http::Handler pageHandler(AppState& st) {
  return [&st](const pavu::http::Request& req) -> pavu::http::Response {
    if (req.Path.starts_with("/fonts/")) return fonts(req);
    bool signedIn = false;
    bool onboardingDone = false;
    {
      std::lock_guard lock(st.mu);
      signedIn = st.signedI;
      onboardingDone = st.onboardingDone;
    }
    auto page = ui::RenderPage(signedIn, !onboardingDone);
    pavu::http::Response out;
    if (!page) {
      out.Status = 500;
      out.Headers.Set("Content-Type", "text/plain; charset=utf-8");
      out.Body = "render: " + page.error().Message();
      return out;
    }
    out.Headers.Set("Content-Type", "text/html");
    out.Body = std::move(*page);
    return out;
  };
}

namespace {

// How long the window stays hidden before its page is let go: TAVRO_PAGE_RELEASE_S seconds
// (0: never), 30 by default.
std::chrono::milliseconds pageReleaseDelay() {
  constexpr std::chrono::milliseconds kDefault{30000};
  const char* v = std::getenv("TAVRO_PAGE_RELEASE_S");
  if (v == nullptr || *v == '\0') return kDefault;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  if (end == v || *end != '\0' || !(s >= 0) || s > 86400) {
    applog::Printf("TAVRO_PAGE_RELEASE_S={} is not a number of seconds; using 30", v);
    return kDefault;
  }
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

// One running copy per user session. A later start asks the running copy to show its window
// and ends with status 0 before it opens the log, the recordings folder or the tray; none
// when the running copy does not answer (status 1, the user is told). Without a private
// runtime folder the program runs unguarded.
std::optional<int> claimInstance(platform::SingleInstance::Claim& claim) {
  platform::InstanceOptions opts;
  opts.log = [](const std::string& line) { applog::Write(line); };
  claim = platform::SingleInstance::Acquire(opts);
  using Role = platform::SingleInstance::Role;
  if (claim.role == Role::kHandedOver) {
    std::fprintf(stderr, "tavro-desktop: already running (pid %d); its window was brought to the front\n",
                 claim.ownerPid);
    return 0;
  }
  if (claim.role == Role::kNoAnswer) {
    const std::string text = fmt::format(
        "Tavro is already running{} but does not answer. Quit it (or end it) and start Tavro again.",
        claim.ownerPid > 0 ? fmt::format(" (process {})", claim.ownerPid) : "");
    std::fprintf(stderr, "tavro-desktop: %s (%s)\n", text.c_str(), claim.detail.c_str());
    (void)shell::ShowStartupMessage("Tavro", text);
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int Run() {
  // Before GTK and before any thread: the environment decides the window's backend.
  const WindowBackend backend = PrepareWindowBackend();
  platform::SingleInstance::Claim claim;
  if (auto ended = claimInstance(claim)) return *ended;
  applog::Init();
  if (backend.wayland) {
    applog::Printf("wayland session: window {}", backend.setX11 ? "through XWayland (GDK_BACKEND=x11)"
                                                 : backend.message.empty() ? "on the GDK_BACKEND the user set"
                                                                           : "cannot be shown: no XWayland");
  }
  if (!backend.message.empty()) {
    applog::Printf("{}", backend.message);
    std::fprintf(stderr, "tavro-desktop: %s\n", backend.message.c_str());
    (void)shell::ShowStartupMessage("Tavro", backend.message);
    return 1;
  }
  SetTaskFailureReporter([](const std::string& line) { applog::Write(line); });
  if (std::string exe = executablePath(); !exe.empty()) applog::Printf("launched: {}", exe);
  if (claim.instance) {
    applog::Printf("single instance: this copy (pid {}) holds {}; later starts hand over through {}",
                   static_cast<int>(::getpid()), claim.instance->LockPath(), claim.instance->SocketPath());
  } else {
    applog::Printf("single instance: {}; running without the one-copy guard", claim.detail);
  }

  const config::Config backendCfg = config::Load();
  prefs::Prefs p;
  if (auto loaded = prefs::Load()) p = *loaded;

  pavu::desktop::Config cfg;
  cfg.Title = "Tavro";
  cfg.Width = 520;
  cfg.Height = 560;
  cfg.Resizable = false;  // fixed size from the first map: tiling window managers float it
  cfg.Debug = backendCfg.DevMode;  // development keeps the context menu, reload and inspector
  cfg.Transport = "loopback";
  cfg.Version = TAVRO_VERSION;
  cfg.Background = "#1B1814";  // the page's own dark ground, shown until it paints
  cfg.ReleaseAfter = pageReleaseDelay();

  // The page bridge exists only once the host does; the Core reaches it through this page.
  auto page = std::make_shared<BridgePage>();
  Services svc = DefaultServices();
  if (auto instance = claim.instance) {
    // The new copy must find the lock free, not hand over to this ending one.
    svc.shell.relaunch = [instance, relaunch = std::move(svc.shell.relaunch)] {
      instance->Release();
      relaunch();
    };
  }
  auto core = Core::New(page, backendCfg, cfg, std::move(svc));
  AppState& st = core->state();
  st.onboardingDone = p.OnboardingComplete;

  // Credential check before the window: a stored token the backend accepts signs in.
  if (auto token = st.svc.tokenGet(); token && !token->empty()) {
    auto client = backend::NewClient(backendCfg.BackendURL, *token);
    if (client->Me(kCredentialCheckLimit)) {
      st.bk = client;
      st.signedI = true;
    }
  }

  pavu::desktop::App host(cfg, pageHandler(st), std::make_shared<pavu::websocket::Hub>());
  // Links the user clicks to other sites open in the desktop's browser, never in the window.
  host.SetOpenExternal([core](const std::string& url) {
    if (auto r = core->state().svc.open(url); !r) applog::Printf("open link: {}", r.error().Message());
  });
  host.SetOnPageRestored([core] { core->restore().restorePage(); });
  host.SetPageRelease([core] { return core->restore().mayReleasePage(); }, [core] { core->restore().pageReleased(); },
                      [core] { core->restore().refillPage(); });
  // The tray's menu opening is the cue that the window may be wanted: a released page is
  // made again meanwhile, so the window shows it at once.
  shell::SetMenuOpening([&host] { host.PreparePage(); });
  pavu::bridge::App bridge(host);
  page->SetBridge(&bridge);

  spawnTask("startup", [core, b = &bridge, instance = claim.instance] { startupTask(core, b, instance); });
  // Profile folders of diagnostics browsers of earlier runs that crashed or were killed
  // (the browsers died with them).
  spawnTask("profile-sweep", [] {
    if (int n = diag::RemoveLeftoverProfiles(platform::TempDir()); n > 0) {
      applog::Printf("removed {} left-over browser profile folder(s)", n);
    }
  });
  applog::Printf("starting pavu desktop app\u2026");
  auto ran = bridge.Run();
  core->endDiagnostics();
  if (!ran) {
    applog::Printf("error: {}", ran.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace tavro::app
