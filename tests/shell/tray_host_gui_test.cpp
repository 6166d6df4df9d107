// The tray against real tray hosts on a private Xvfb and a private session bus:
// - gtk-sni-tray-standalone --watcher (a StatusNotifier watcher and host): the item registers,
//   its properties and menu are read and its items fired over D-Bus (com.canonical.dbusmenu);
// - trayer (an XEmbed system tray, used by the indicator when no watcher runs): the icon is
//   embedded, the pointer opens the menu and picks its items;
// - no host at all: the program runs on and says so in one log line.
// The tray is set up once per process, so it runs in a fixture program (tray_fixture.cpp).
#include <cairo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "pavu/xvfb.h"
#include "support/test_env.h"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace tavro::shell {
namespace {

using namespace std::chrono_literals;
using testing::After;
using testing::Child;
using testing::Eventually;
using testing::Shell;

class XEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<pavu::testing::Xvfb>();
    ASSERT_TRUE(xvfb_->ok());
  }
  void TearDown() override { xvfb_.reset(); }
  const std::string& display() const { return xvfb_->display(); }

 private:
  std::unique_ptr<pavu::testing::Xvfb> xvfb_;
};
auto* const kX = static_cast<XEnvironment*>(::testing::AddGlobalTestEnvironment(new XEnvironment));  // owned by gtest

constexpr std::uint32_t kTerracotta = 0xC66B47;  // the idle dot
constexpr std::uint32_t kRed = 0xD6473B;         // the recording marks and dot

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// How many pixels of the two tray colours a screenshot shows in an area.
struct Colours {
  int terracotta = 0, red = 0;
};

// Takes a screenshot into the artifacts folder and counts the pixels in area within 12 of
// the idle dot's and the recording colour in every channel.
Colours screenshotColours(const std::string& name, Rect area) {
  std::filesystem::create_directories(SHELL_ARTIFACT_DIR);
  std::string path = std::string(SHELL_ARTIFACT_DIR) + "/" + name;
  Shell("import -display " + kX->display() + " -window root " + path);
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  Colours count;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    auto near = [](std::uint32_t a, std::uint32_t b) {
      for (int shift : {0, 8, 16}) {
        int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 12 || d < -12) return false;
      }
      return true;
    };
    for (int y = std::max(0, area.y); y < std::min(h, area.y + area.h); ++y)
      for (int x = std::max(0, area.x); x < std::min(w, area.x + area.w); ++x) {
        std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
        if (near(px, kTerracotta)) ++count.terracotta;
        if (near(px, kRed)) ++count.red;
      }
  }
  cairo_surface_destroy(s);
  return count;
}

// Polls screenshots until the host shows the idle picture (recording false) or the
// recording picture: at least 9 pixels of its dot colour and none of the other's. Hosts
// redraw in their own time, so this waits longer than the other polls.
bool hostShows(const std::string& shot, Rect area, bool recording, Colours* seen) {
  return Eventually(
      [&] {
        *seen = screenshotColours(shot, area);
        return recording ? seen->red >= 9 && seen->terracotta == 0 : seen->terracotta >= 9 && seen->red == 0;
      },
      30s);
}

// One private session bus (no activatable services) and a client connection to it.
class SessionBus {
 public:
  explicit SessionBus(const std::string& configFile)
      : daemon_({"dbus-daemon", "--config-file=" + configFile, "--nofork", "--nopidfile", "--print-address=1"},
                {.pipeStdin = false, .pipeStdout = true, .stderrFile = ""}) {
    auto line = daemon_.ReadLine(After(15s));
    if (!line) return;
    address_ = *line;
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_clear_error(&err);
  }
  ~SessionBus() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool ok() const { return conn_ != nullptr; }
  const std::string& address() const { return address_; }

  // A method call; nullptr on error (the message in *error when asked for).
  GVariant* Call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args, const char* replyType, std::string* error = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args,
                                              replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err != nullptr && error != nullptr) *error = err->message;
    g_clear_error(&err);
    return r;
  }
  // A property's value (owned by the caller), or nullptr.
  GVariant* Property(const std::string& dest, const std::string& path, const std::string& iface,
                     const std::string& name) {
    GVariant* r = Call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface.c_str(), name.c_str()), "(v)");
    if (r == nullptr) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string StringProperty(const std::string& dest, const std::string& path, const std::string& iface,
                             const std::string& name) {
    GVariant* v = Property(dest, path, iface, name);
    std::string s = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr)
                    : v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    if (v != nullptr) g_variant_unref(v);
    return s;
  }
  bool HasOwner(const std::string& name) {
    GVariant* r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()), "(b)");
    gboolean has = FALSE;
    if (r != nullptr) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    return has;
  }

 private:
  Child daemon_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
};

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// One menu entry as the dbusmenu server publishes it.
struct MenuEntry {
  int id = 0;
  std::string type, label;
  bool enabled = true, visible = true;
  std::vector<std::vector<std::string>> shortcut;
};

std::vector<MenuEntry> layoutOf(GVariant* reply) {
  std::vector<MenuEntry> out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get_child(item, 0, "i", &e.id);
    props = g_variant_get_child_value(item, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const char* s = nullptr;
    if (g_variant_dict_lookup(&dict, "type", "&s", &s)) e.type = s;
    if (g_variant_dict_lookup(&dict, "label", "&s", &s)) e.label = s;
    gboolean b = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &b)) e.enabled = b;
    if (g_variant_dict_lookup(&dict, "visible", "b", &b)) e.visible = b;
    GVariant* sc = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"));
    if (sc != nullptr) {
      for (gsize k = 0; k < g_variant_n_children(sc); ++k) {
        GVariant* keys = g_variant_get_child_value(sc, k);
        gsize n = 0;
        const gchar** strv = g_variant_get_strv(keys, &n);
        e.shortcut.emplace_back(strv, strv + n);
        g_free(strv);
        g_variant_unref(keys);
      }
      g_variant_unref(sc);
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
    out.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// What the fixture reported about the menu call-backs.
struct Action {
  std::string name;
  long tid = 0;
  std::string thread;
};

// The fixture program with the tray in it.
class Fixture {
 public:
  explicit Fixture(const std::vector<std::string>& env = {})
      : stderrFile_(tavro::testing::IsolatedRoot() + "/tmp/fixture-" + std::to_string(++count_) + ".err"),
        child_({TRAY_FIXTURE}, {.pipeStdin = true, .pipeStdout = true, .stderrFile = stderrFile_}, env) {
    auto line = child_.ReadUntil("ui ", After(20s));
    if (line) uiTid = std::stol(line->substr(3));
  }
  Child& child() { return child_; }

  // The next line of its output; call-back reports are noted on the way, whoever reads.
  std::optional<std::string> Next(testing::Clock::time_point deadline) {
    auto line = child_.ReadLine(deadline);
    std::smatch m;
    if (!line) return line;
    if (std::regex_match(*line, m, std::regex(R"(action (\S+) (\d+) (.*))")))
      actions_.push_back({m[1], std::stol(m[2]), m[3]});
    else if (line->rfind("done ", 0) == 0)
      ++done_;
    return line;
  }

  // Waits for the four call-backs to start and end; each must have started while the
  // others were running (they wait for each other).
  std::vector<Action> FourActions() {
    auto deadline = After(30s);
    while (done_ < 4 && Next(deadline)) {
    }
    EXPECT_EQ(done_, 4);
    return actions_;
  }

  // Ends the fixture; the number of call-backs it started, or -1.
  int Exit() {
    child_.WriteLine("exit");
    int entries = -1;
    auto deadline = After(15s);
    while (auto line = Next(deadline)) {
      if (line->rfind("entries ", 0) == 0) {
        entries = std::stoi(line->substr(8));
        break;
      }
    }
    auto status = child_.Wait(After(15s));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return entries;
  }

  // The application log lines about the tray so far.
  std::vector<std::string> TrayLogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(child_.Stderr());
    for (std::string l; std::getline(in, l);)
      if (l.find("[tavro] tray:") != std::string::npos) lines.push_back(l);
    return lines;
  }

  long uiTid = 0;

 private:
  static inline int count_ = 0;
  std::string stderrFile_;
  Child child_;
  std::vector<Action> actions_;
  int done_ = 0;
};

// Each call-back ran once, on a task of its own (all four alive at once, so the thread ids
// are comparable), never on the UI thread, on the task named for its item.
void expectOwnTasks(const std::vector<Action>& actions, long uiTid) {
  const std::map<std::string, std::string> threadOf = {{"new-session", "tray-new-sessio"},
                                                       {"settings", "tray-settings"},
                                                       {"view-logs", "tray-view-logs"},
                                                       {"quit", "tray-quit"}};
  std::set<std::string> names;
  std::set<long> tids;
  for (const Action& a : actions) {
    names.insert(a.name);
    tids.insert(a.tid);
    EXPECT_NE(a.tid, uiTid) << a.name;
    ASSERT_TRUE(threadOf.contains(a.name)) << a.name;
    EXPECT_EQ(a.thread, threadOf.at(a.name));
  }
  EXPECT_EQ(actions.size(), 4u);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(tids.size(), 4u);
}

bool xembedTrayRuns() {
  Display* dpy = XOpenDisplay(kX->display().c_str());
  if (dpy == nullptr) return false;
  bool owned = XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)) != 0;
  XCloseDisplay(dpy);
  return owned;
}

// The XEmbed icon of the fixture inside trayer (its window's class is the indicator's id),
// in root coordinates, once trayer has placed it inside its panel.
std::optional<Rect> embeddedIcon() {
  std::string tree = Shell("xwininfo -root -tree");
  auto find = [&](const char* classes) -> std::optional<Rect> {
    std::smatch m;
    if (!std::regex_search(tree, m,
                           std::regex(std::string(classes) + R"(\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))")))
      return std::nullopt;
    return Rect{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
  };
  auto icon = find(R"(\("tavro-desktop" "tavro-desktop"\))");
  auto panel = find(R"(\("panel" "trayer"\))");
  if (!icon || !panel || icon->w < 8 || icon->h < 8) return std::nullopt;
  bool inside = icon->x >= panel->x && icon->y >= panel->y && icon->x + icon->w <= panel->x + panel->w &&
                icon->y + icon->h <= panel->y + panel->h;
  return inside ? icon : std::nullopt;
}

class TrayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    busConfig_ = tavro::testing::IsolatedRoot() + "/tmp/session-bus.conf";
    tavro::testing::WriteFile(busConfig_, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)");
  }

  // A private session bus (as dbus-run-session starts one) for this test's programs.
  void StartBus() {
    env_.reset();
    bus_.reset();
    bus_ = std::make_unique<SessionBus>(busConfig_);
    ASSERT_TRUE(bus_->ok());
    env_ = std::make_unique<tavro::testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
  }

  // gtk-sni-tray-standalone now and then ends at start-up with "UnknownObject" (its host asks
  // its own watcher before that is exported); such a start is retried.
  void StartStatusNotifierHost() {
    auto ready = [&] {
      if (!bus_->HasOwner(kWatcher)) return false;
      GVariant* v = bus_->Property(kWatcher, kWatcherPath, kWatcher, "IsStatusNotifierHostRegistered");
      bool host = v != nullptr && g_variant_get_boolean(v);
      if (v != nullptr) g_variant_unref(v);
      return host;
    };
    std::string errors;
    for (int attempt = 0; attempt < 3; ++attempt) {
      sni_ = std::make_unique<Child>(
          std::vector<std::string>{"gtk-sni-tray-standalone", "--watcher", "--bottom"},
          Child::Options{.pipeStdin = false, .pipeStdout = false, .stderrFile = tavro::testing::IsolatedRoot() + "/tmp/sni.err"});
      bool ended = false;
      if (Eventually([&] { return ready() || (ended = sni_->Wait(After(0ms)).has_value()); }) && !ended) return;
      errors += sni_->Stderr();
    }
    FAIL() << "the StatusNotifier watcher did not come up: " << errors;
  }

  void StartXEmbedTray() {
    trayer_ = std::make_unique<Child>(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "left",
                                                               "--widthtype", "request", "--height", "32"},
                                      Child::Options{});
    ASSERT_TRUE(Eventually(xembedTrayRuns)) << "trayer did not take the tray selection";
  }

  // The item the watcher knows: (bus name, object path).
  std::pair<std::string, std::string> RegisteredItem() {
    std::pair<std::string, std::string> item;
    EXPECT_TRUE(Eventually([&] {
      GVariant* v = bus_->Property(kWatcher, kWatcherPath, kWatcher, "RegisteredSNIEntries");
      if (v == nullptr) return false;
      bool one = g_variant_n_children(v) == 1;
      if (one) {
        const char *name = nullptr, *path = nullptr;
        g_variant_get_child(v, 0, "(&s&s)", &name, &path);
        item = {name, path};
      }
      g_variant_unref(v);
      return one;
    })) << "the item did not register";
    return item;
  }

  std::string busConfig_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<tavro::testing::ScopedEnv> env_;
  std::unique_ptr<Child> sni_, trayer_;
};

// The bottom bar both hosts draw their icons in.
constexpr Rect kBottomBar{0, 760, 200, 40};

TEST_F(TrayHostTest, StatusNotifierHostShowsTheItemAndEachMenuItemRunsOnATaskOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartStatusNotifierHost());
  Fixture f;
  ASSERT_GT(f.uiTid, 0);
  auto [service, path] = RegisteredItem();
  ASSERT_FALSE(service.empty());

  EXPECT_EQ(bus_->StringProperty(service, path, kItemIface, "Id"), "tavro-desktop");
  EXPECT_EQ(bus_->StringProperty(service, path, kItemIface, "Title"), "Tavro");
  EXPECT_EQ(bus_->StringProperty(service, path, kItemIface, "Status"), "Active");
  // Idle, although the fixture asked for the recording icon before the tray existed.
  std::string icon = bus_->StringProperty(service, path, kItemIface, "IconName");
  EXPECT_TRUE(icon.ends_with("/Tavro/tray-idle.png")) << icon;
  EXPECT_TRUE(tavro::testing::Exists(icon)) << icon;
  // The host draws it: the terracotta dot appears in its bar.
  Colours seen;
  EXPECT_TRUE(hostShows("tray-sni-idle.png", kBottomBar, false, &seen)) << seen.terracotta << " " << seen.red;

  std::string menuPath = bus_->StringProperty(service, path, kItemIface, "Menu");
  ASSERT_FALSE(menuPath.empty());
  GVariant* reply = bus_->Call(service, menuPath, kMenuIface, "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  ASSERT_NE(reply, nullptr);
  auto entries = layoutOf(reply);
  g_variant_unref(reply);
  // The recording controls are there from the start, hidden until a recording runs, each
  // with its default shortcut; a separator closes them off.
  ASSERT_GT(entries.size(), 5u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> controls = {
      {"Pause / Resume", {"Control", "Alt", "p"}},
      {"Take screenshot", {"Control", "Alt", "s"}},
      {"Add marker", {"Control", "Alt", "m"}},
      {"Finish", {"Control", "Alt", "u"}},
  };
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(entries[i].label, controls[i].first);
    EXPECT_FALSE(entries[i].visible) << controls[i].first;
    EXPECT_EQ(entries[i].shortcut, (std::vector<std::vector<std::string>>{controls[i].second})) << controls[i].first;
  }
  EXPECT_EQ(entries[4].type, "separator");
  EXPECT_FALSE(entries[4].visible);
  entries.erase(entries.begin(), entries.begin() + 5);
  std::vector<std::string> shown;
  for (const MenuEntry& e : entries) shown.push_back(e.type == "separator" ? "---" : e.label);
  ASSERT_EQ(shown, (std::vector<std::string>{"New Session\u2026", "---", "Settings\u2026", "View Logs", "---",
                                             "Tavro v1.2.3", "---", "Quit"}));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].enabled, i != 5) << shown[i];
    EXPECT_TRUE(entries[i].visible) << shown[i];
  }
  EXPECT_EQ(entries[0].shortcut, (std::vector<std::vector<std::string>>{{"Control", "Alt", "n"}}));

  // Clicks over D-Bus: the greyed version line first, then every item. The call-backs wait
  // for each other, so all four finish only if each click started a task of its own at once.
  auto click = [&](const MenuEntry& e) {
    GVariant* r = bus_->Call(service, menuPath, kMenuIface, "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r != nullptr) g_variant_unref(r);  // a refusal for the greyed line is fine too
  };
  click(entries[5]);
  for (std::size_t i : {0u, 2u, 3u, 7u}) click(entries[i]);
  expectOwnTasks(f.FourActions(), f.uiTid);
  EXPECT_EQ(f.Exit(), 4);  // the version line started nothing
  EXPECT_TRUE(f.TrayLogLines().empty());
}

TEST_F(TrayHostTest, SetRecordingSwitchesTheIconTheStatusNotifierHostShows) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartStatusNotifierHost());
  Fixture f;
  auto [service, path] = RegisteredItem();
  ASSERT_FALSE(service.empty());
  auto iconIs = [&, &service = service, &path = path](const char* file) {
    return Eventually([&] { return bus_->StringProperty(service, path, kItemIface, "IconName").ends_with(file); });
  };
  ASSERT_TRUE(iconIs("/tray-idle.png"));

  struct Step {
    const char* command;
    const char* file;
    bool recording;
    const char* shot;
  };
  const Step steps[] = {
      {"recording on", "/tray-recording.png", true, "tray-sni-recording.png"},
      {"recording off", "/tray-idle.png", false, "tray-sni-idle-again.png"},
      {"recording on", "/tray-recording.png", true, "tray-sni-recording.png"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    f.child().WriteLine(s.command);
    EXPECT_TRUE(iconIs(s.file));
    // The host has followed the change (NewIcon) and draws the other picture.
    Colours seen;
    EXPECT_TRUE(hostShows(s.shot, kBottomBar, s.recording, &seen))
        << seen.terracotta << " terracotta and " << seen.red << " red pixels";
  }
  EXPECT_EQ(f.Exit(), 0);
}

// "Uploads waiting (N)" heads the menu while uploads wait, follows the count, starts the
// retry on a task of its own when chosen, and is hidden again at 0.
TEST_F(TrayHostTest, UploadsWaitingHeadsTheMenuWhileUploadsWait) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartStatusNotifierHost());
  Fixture f;
  auto [service, path] = RegisteredItem();
  ASSERT_FALSE(service.empty());
  const std::string menuPath = bus_->StringProperty(service, path, kItemIface, "Menu");
  auto layout = [&, &service = service] {
    GVariant* reply = bus_->Call(service, menuPath, kMenuIface, "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    std::vector<MenuEntry> entries;
    if (reply != nullptr) {
      entries = layoutOf(reply);
      g_variant_unref(reply);
    }
    return entries;
  };
  auto visibleLabels = [&] {
    std::vector<std::string> out;
    for (const MenuEntry& e : layout()) {
      if (e.visible) out.push_back(e.type == "separator" ? "---" : e.label);
    }
    return out;
  };
  const std::vector<std::string> plain{"New Session\u2026", "---", "Settings\u2026", "View Logs", "---",
                                       "Tavro v1.2.3", "---", "Quit"};
  auto with = [&](const std::string& first) {
    std::vector<std::string> v{first, "---"};
    v.insert(v.end(), plain.begin(), plain.end());
    return v;
  };
  f.child().WriteLine("uploads 2");
  EXPECT_TRUE(Eventually([&] { return visibleLabels() == with("Uploads waiting (2)"); })) << ::testing::PrintToString(visibleLabels());
  f.child().WriteLine("uploads 1");
  EXPECT_TRUE(Eventually([&] { return visibleLabels() == with("Uploads waiting (1)"); }));

  const MenuEntry item = layout().at(0);
  GVariant* r = bus_->Call(service, menuPath, kMenuIface, "Event",
                           g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r != nullptr) g_variant_unref(r);
  std::optional<std::string> line;
  const auto deadline = After(10s);
  while ((line = f.Next(deadline)) && line->rfind("retry uploads ", 0) != 0) {
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "retry uploads tray-retry-uplo");  // its own task, not the UI thread

  f.child().WriteLine("uploads 0");
  EXPECT_TRUE(Eventually([&] { return visibleLabels() == plain; })) << ::testing::PrintToString(visibleLabels());
  EXPECT_EQ(f.Exit(), 0);
}

TEST_F(TrayHostTest, XEmbedTrayShowsTheIconAndThePointerPicksEachItem) {
  ASSERT_NO_FATAL_FAILURE(StartBus());  // a bus without a watcher: the indicator falls back
  ASSERT_NO_FATAL_FAILURE(StartXEmbedTray());
  Fixture f;
  std::optional<Rect> icon;
  // Placed, and in the same place on two looks in a row (trayer lays out its panel anew as
  // icons arrive).
  ASSERT_TRUE(Eventually([&] {
    auto now = embeddedIcon();
    bool settled = now && icon && now->x == icon->x && now->y == icon->y && now->w == icon->w && now->h == icon->h;
    icon = now;
    return settled;
  })) << Shell("xwininfo -root -tree");
  Colours seen;
  EXPECT_TRUE(hostShows("tray-xembed-idle.png", *icon, false, &seen)) << seen.terracotta << " " << seen.red;

  // The menu's items as the fixture sees them on screen, in order; empty when closed.
  using Items = std::vector<std::pair<std::string, Rect>>;
  auto menuOnScreen = [&] {
    Items items;
    f.child().WriteLine("menu");
    auto deadline = After(10s);
    while (auto line = f.Next(deadline)) {
      if (*line == "end") break;
      std::smatch m;
      if (std::regex_match(*line, m, std::regex(R"(item (.*)\|(-?\d+)\|(-?\d+)\|(\d+)\|(\d+))")))
        items.push_back({m[1], {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])}});
    }
    return items;
  };
  auto clickAt = [](int x, int y, int button) {
    Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button));
  };
  // Opens the menu with the given button on the icon and picks the item with the left button.
  auto pick = [&](const std::string& label, int button) {
    SCOPED_TRACE(label);
    Items items;
    clickAt(icon->x + icon->w / 2, icon->y + icon->h / 2, button);
    ASSERT_TRUE(Eventually([&] { return (items = menuOnScreen()).size() == 8; }))
        << "the menu did not open; icon at " << icon->x << "," << icon->y << " " << icon->w << "x" << icon->h << "\n"
        << Shell("xwininfo -root -tree") << f.child().Stderr();
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.first == label; });
    ASSERT_NE(it, items.end());
    Rect r = it->second;
    clickAt(r.x + r.w / 2, r.y + r.h / 2, 1);
  };
  auto menuCloses = [&] { return Eventually([&] { return menuOnScreen().empty(); }); };

  // The greyed version line does not close the menu and starts nothing; Escape closes it.
  ASSERT_NO_FATAL_FAILURE(pick("Tavro v1.2.3", 1));
  std::filesystem::create_directories(SHELL_ARTIFACT_DIR);
  Shell("import -window root " + std::string(SHELL_ARTIFACT_DIR) + "/tray-xembed-menu.png");
  EXPECT_EQ(menuOnScreen().size(), 8u);
  Shell("xdotool key Escape");
  ASSERT_TRUE(menuCloses());
  // Left and right button both open the menu.
  const std::pair<const char*, int> picks[] = {
      {"New Session\u2026", 1}, {"Settings\u2026", 3}, {"View Logs", 1}, {"Quit", 3}};
  for (const auto& [label, button] : picks) {
    ASSERT_NO_FATAL_FAILURE(pick(label, button));
    ASSERT_TRUE(menuCloses()) << label;
  }
  expectOwnTasks(f.FourActions(), f.uiTid);

  f.child().WriteLine("recording on");
  EXPECT_TRUE(hostShows("tray-xembed-recording.png", *icon, true, &seen)) << seen.terracotta << " " << seen.red;
  EXPECT_EQ(f.Exit(), 4);
  EXPECT_TRUE(f.TrayLogLines().empty());  // a host was there
}

// No host at all: the program runs on, without a tray, and says so exactly once.
TEST_F(TrayHostTest, NoTrayHostWritesOneLogLineAndTheProgramRunsOn) {
  struct Case {
    const char* name;
    bool bus;  // a session bus without a watcher; else no bus at all
  };
  for (const Case c : {Case{"bus without a watcher", true}, Case{"no session bus", false}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<tavro::testing::ScopedEnv> noBus;
    if (c.bus) {
      ASSERT_NO_FATAL_FAILURE(StartBus());
    } else {
      bus_.reset();
      env_.reset();
      noBus = std::make_unique<tavro::testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    }
    Fixture f;
    ASSERT_GT(f.uiTid, 0);
    EXPECT_TRUE(Eventually([&] { return !f.TrayLogLines().empty(); })) << f.child().Stderr();
    // Still working: the icon switches (to nowhere) and the UI thread answers.
    f.child().WriteLine("recording on");
    f.child().WriteLine("recording off");
    EXPECT_EQ(f.Exit(), 0);
    auto lines = f.TrayLogLines();
    ASSERT_EQ(lines.size(), 1u) << f.child().Stderr();
    EXPECT_NE(lines[0].find("tray: no tray host ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("no XEmbed system tray); running without a tray icon"), std::string::npos) << lines[0];
  }
}

TEST_F(TrayHostTest, LosingTheStatusNotifierHostWritesOneLogLineUnlessAnXEmbedTrayTakesOver) {
  for (bool xembed : {false, true}) {
    SCOPED_TRACE(xembed ? "with trayer" : "without trayer");
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(StartStatusNotifierHost());
    if (xembed) {
      ASSERT_NO_FATAL_FAILURE(StartXEmbedTray());
    }
    Fixture f;
    ASSERT_FALSE(RegisteredItem().first.empty());
    EXPECT_FALSE(embeddedIcon().has_value());  // shown by the StatusNotifier host only
    sni_.reset();                               // the watcher and its host go away
    if (xembed) {
      EXPECT_TRUE(Eventually([] { return embeddedIcon().has_value(); })) << "no fall-back to the XEmbed tray";
    } else {
      EXPECT_TRUE(Eventually([&] { return !f.TrayLogLines().empty(); }));
    }
    f.child().WriteLine("recording on");
    EXPECT_EQ(f.Exit(), 0);
    EXPECT_EQ(f.TrayLogLines().size(), xembed ? 0u : 1u) << f.child().Stderr();
    trayer_.reset();
  }
}

// The indicator's own bus lookup answered after the watcher was seen (a race under load that
// left the item unregistered for good): the item still reaches the watcher.
TEST_F(TrayHostTest, TheItemRegistersWhenTheIndicatorLearnsOfTheBusLate) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartStatusNotifierHost());
  Fixture f({"TRAY_FIXTURE_LATE_BUS=1"});
  auto [service, path] = RegisteredItem();
  ASSERT_FALSE(service.empty()) << f.child().Stderr();
  EXPECT_EQ(bus_->StringProperty(service, path, kItemIface, "Id"), "tavro-desktop");
  EXPECT_EQ(f.Exit(), 0);
  auto lines = f.TrayLogLines();
  ASSERT_EQ(lines.size(), 1u) << f.child().Stderr();
  EXPECT_NE(lines[0].find("registered its item directly"), std::string::npos) << lines[0];
}

// The session bus itself going away (the desktop session's bus restarting) must not end the
// program either.
TEST_F(TrayHostTest, LosingTheSessionBusLeavesTheProgramRunning) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(StartStatusNotifierHost());
  Fixture f;
  ASSERT_FALSE(RegisteredItem().first.empty());
  sni_.reset();
  bus_.reset();  // stops the bus daemon
  EXPECT_TRUE(Eventually([&] { return !f.TrayLogLines().empty(); })) << f.child().Stderr();
  f.child().WriteLine("recording on");
  EXPECT_EQ(f.Exit(), 0);
  EXPECT_EQ(f.TrayLogLines().size(), 1u) << f.child().Stderr();
}

}  // namespace
}  // namespace tavro::shell
