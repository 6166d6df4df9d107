#include "shell/tray.h"

#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "applog/applog.h"
#include "base/task.h"
#include "shell/icon.h"
#include "shell/shortcut.h"
#include "shell/tray_menu.h"
#include "shell/window_internal.h"

namespace tavro::shell {

namespace {

// Written once on the UI thread before it is published; read by SetRecording on any thread.
struct Tray {
  AppIndicator* indicator = nullptr;
  GtkMenu* menu = nullptr;
  // The recording controls' items and their separator: hidden unless a recording runs.
  std::vector<GtkWidget*> recordingItems;
  std::string idleIcon, recordingIcon;  // absolute PNG paths
};
std::atomic<Tray*> tray{nullptr};

// The "Uploads waiting (N)" item and its separator, made the first time uploads wait. UI
// thread only.
struct UploadsItem {
  GtkWidget* item = nullptr;
  GtkWidget* separator = nullptr;
  std::function<void()> retry;
  int waiting = 0;  // the latest count, applied once the tray exists
};
UploadsItem uploadsItem;

std::function<void()> menuOpening;  // set before SetupTray, then only read on the UI thread

void announceMenuOpening() {
  if (menuOpening) menuOpening();
}

// Hosts tell the menu's exporter before they show it: AboutToShow or the "opened" event on
// the root item. Without the exporter (the XEmbed fallback) GTK pops the menu up itself.
void watchMenuOpening(AppIndicator* indicator, GtkMenu* menu) {
  g_signal_connect(menu, "show", G_CALLBACK(+[](GtkWidget*, gpointer) { announceMenuOpening(); }), nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "dbus-menu-server") == nullptr) return;
  DbusmenuServer* server = nullptr;
  g_object_get(indicator, "dbus-menu-server", &server, nullptr);
  if (server == nullptr) return;
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  g_object_unref(server);
  if (root == nullptr) return;
  g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(+[](DbusmenuMenuitem*, gpointer) -> gboolean {
                     announceMenuOpening();
                     return FALSE;  // nothing in the menu changes
                   }),
                   nullptr);
  g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                   G_CALLBACK(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer) -> gboolean {
                     if (name != nullptr && g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) announceMenuOpening();
                     return FALSE;
                   }),
                   nullptr);
  g_object_unref(root);
}

void applyUploadsWaiting() {
  Tray* t = tray.load(std::memory_order_acquire);
  UploadsItem& u = uploadsItem;
  if (t == nullptr || (u.item == nullptr && u.waiting == 0)) return;
  if (u.item == nullptr) {
    u.item = gtk_menu_item_new_with_label("");
    g_signal_connect(u.item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                       if (uploadsItem.retry) spawnTask("tray-retry-uploads", uploadsItem.retry);
                     }),
                     nullptr);
    u.separator = gtk_separator_menu_item_new();
    gtk_menu_shell_insert(GTK_MENU_SHELL(t->menu), u.separator, 0);
    gtk_menu_shell_insert(GTK_MENU_SHELL(t->menu), u.item, 0);
  }
  gtk_menu_item_set_label(GTK_MENU_ITEM(u.item), uploadsWaitingText(u.waiting).c_str());
  gtk_widget_set_visible(u.item, u.waiting > 0);
  gtk_widget_set_visible(u.separator, u.waiting > 0);
}

// One action per menu item; each runs on a new task so the UI thread never waits for it.
std::function<void()> onTask(const char* name, std::function<void()> fn) {
  if (!fn) return {};
  return [name, fn = std::move(fn)] { spawnTask(name, fn); };
}

// Without a tray host the program runs on without an icon; that is said once per process,
// however often the indicator loses its host.
void reportNoHost(const std::string& why) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) applog::Printf("tray: no tray host ({}); running without a tray icon", why);
}

// True when an XEmbed system tray owns the tray selection of the default screen: the
// indicator falls back to an XEmbed icon there when no StatusNotifier watcher runs (UI thread).
bool xembedTrayRuns() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != 0;
}

void reportNoHostUnlessXEmbed(const std::string& why) {
  if (!xembedTrayRuns()) reportNoHost(why + ", no XEmbed system tray");
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer) {
  if (!connected) reportNoHostUnlessXEmbed("no StatusNotifier watcher");
}

constexpr const char* kIndicatorId = "tavro-desktop";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Where the indicator exports its item: its id, every character but letters and digits made
// '_', under the library's item prefix.
std::string indicatorItemPath() {
  std::string id = kIndicatorId;
  for (char& c : id)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + id;
}

// The indicator learns of the session bus and of the watcher through two separate lookups.
// When the watcher's answer comes first (seen under load) it never makes its proxy for the
// watcher and never registers, although it has exported the item: no icon for the whole
// session. A while after the watcher was seen, an indicator that is still not connected is
// registered with the watcher here, on the same connection, so the item's owner is the
// same. A second registration is harmless: watchers ignore an item they already have.
void registerIfMissed(GDBusConnection* bus) {
  Tray* t = tray.load(std::memory_order_acquire);
  if (t == nullptr) return;
  gboolean connected = FALSE;
  g_object_get(t->indicator, "connected", &connected, nullptr);
  if (connected) return;
  g_dbus_connection_call(
      bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", indicatorItemPath().c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      +[](GObject* source, GAsyncResult* r, gpointer) {
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, &err);
        if (reply != nullptr) {
          g_variant_unref(reply);
          applog::Printf("tray: the indicator missed the StatusNotifier watcher; registered its item directly");
        } else if (err != nullptr && !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
                   !g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) &&
                   !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
          // A watcher or bus that has gone meanwhile is reported by the indicator's own watch.
          applog::Printf("tray: could not register the item with the StatusNotifier watcher: {}", err->message);
        }
        g_clear_error(&err);
      },
      nullptr);
}

// Looks once, at start-up, for a StatusNotifier watcher on the session bus (the indicator
// says nothing when there is no bus at all) and keeps the program alive should that bus go
// away later. Answers arrive on the UI thread.
void checkForHost() {
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_finish(res, &err);
        if (bus == nullptr) {
          reportNoHostUnlessXEmbed(std::string("no session bus: ") + (err != nullptr ? err->message : "unknown error"));
          g_clear_error(&err);
          return;
        }
        // The indicator shares this connection. GIO ends the process when the shared session
        // bus closes; losing the bus must cost the tray, not the recording.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_dbus_connection_call(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr,
            +[](GObject* source, GAsyncResult* r, gpointer) {
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), r, nullptr);
              gboolean owned = FALSE;
              if (reply != nullptr) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
              }
              if (!owned) {
                reportNoHostUnlessXEmbed("no StatusNotifier watcher");
                return;
              }
              g_timeout_add_seconds_full(
                  G_PRIORITY_DEFAULT, 2,
                  +[](gpointer b) -> gboolean {
                    registerIfMissed(G_DBUS_CONNECTION(b));
                    return G_SOURCE_REMOVE;
                  },
                  g_object_ref(source), g_object_unref);
            },
            nullptr);
        g_object_unref(bus);  // the call holds its own reference
      },
      nullptr);
}

// Shows a combination ("Ctrl+Alt+P") as the item's right-aligned accelerator label. The
// accelerator sits in a group attached to no window, so it never fires, but the menu
// exported to StatusNotifier hosts carries it as the item's shortcut.
void showShortcut(GtkWidget* menu, GtkWidget* item, const std::string& keys) {
  const std::optional<KeyCombo> combo = keys.empty() ? std::nullopt : ParseKeyCombo(keys);
  if (!combo) return;
  // X11's modifier bits and key symbols are GDK's.
  const auto mods = static_cast<GdkModifierType>(combo->modifiers);
  const auto key = static_cast<guint>(combo->keysym);
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
  auto* shown = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(menu), "tavro-shortcut-group"));
  if (shown != nullptr) gtk_widget_add_accelerator(item, "activate", shown, key, mods, GTK_ACCEL_VISIBLE);
}

// The recording controls' items at the top of the menu (hidden), then their separator.
std::vector<GtkWidget*> addRecordingItems(GtkMenu* menu) {
  struct Entry {
    Control control;
    const char* text;
    const char* task;
  };
  static constexpr Entry kEntries[] = {
      {Control::PauseResume, kPauseResumeText, "tray-pause-resume"},
      {Control::Screenshot, kScreenshotText, "tray-screenshot"},
      {Control::Marker, kAddMarkerText, "tray-add-marker"},
      {Control::Finish, kFinishText, "tray-finish"},
  };
  std::vector<GtkWidget*> items;
  int at = 0;
  for (const Entry& e : kEntries) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.text);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                       const Entry* entry = static_cast<const Entry*>(p);
                       if (auto fn = ControlAction(entry->control)) spawnTask(entry->task, fn);
                     }),
                     const_cast<Entry*>(&e));
    showShortcut(GTK_WIDGET(menu), item, ShortcutKeysOf(e.control));
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item, at++);
    items.push_back(item);
  }
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu), separator, at);
  items.push_back(separator);
  return items;
}

}  // namespace

std::string uploadsWaitingText(int n) { return "Uploads waiting (" + std::to_string(n) + ")"; }

std::string versionLine(const std::string& appName, const std::string& appVersion) {
  return appName + " v" + appVersion;
}

GtkMenu* buildTrayMenu(const std::string& appName, const std::string& appVersion, const TrayActions& actions) {
  GtkWidget* menu = gtk_menu_new();
  auto add = [menu](GtkWidget* item) {
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  };
  auto addAction = [&](const char* text, const std::function<void()>& fn) -> GtkWidget* {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    if (fn) {
      auto* held = new std::function<void()>(fn);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { (*static_cast<std::function<void()>*>(p))(); }),
          held, +[](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    }
    add(item);
    return item;
  };
  GtkWidget* newSession = addAction(kNewSessionText, onTask("tray-new-session", actions.newSession));
  // The shortcut is shown as a right-aligned accelerator label only: nothing registers it.
  // The accelerator also sits in a group that is attached to no window, so it never fires,
  // but the menu exported to StatusNotifier hosts carries it as the item's shortcut.
  const auto mods = GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK);
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(newSession))), GDK_KEY_N, mods);
  GtkAccelGroup* shown = gtk_accel_group_new();
  gtk_widget_add_accelerator(newSession, "activate", shown, GDK_KEY_N, mods, GTK_ACCEL_VISIBLE);
  g_object_set_data_full(G_OBJECT(menu), "tavro-shortcut-group", shown, g_object_unref);
  add(gtk_separator_menu_item_new());
  addAction(kSettingsText, onTask("tray-settings", actions.settings));
  addAction(kViewLogsText, onTask("tray-view-logs", actions.viewLogs));
  add(gtk_separator_menu_item_new());
  GtkWidget* version = gtk_menu_item_new_with_label(versionLine(appName, appVersion).c_str());
  gtk_widget_set_sensitive(version, FALSE);
  add(version);
  add(gtk_separator_menu_item_new());
  addAction(kQuitText, onTask("tray-quit", actions.quit));
  return GTK_MENU(menu);
}

void SetupTray(std::string appName, std::string appVersion, std::function<void()> onNewSession,
               std::function<void()> onSettings, std::function<void()> onViewLogs, std::function<void()> onQuit) {
  TrayActions actions{std::move(onNewSession), std::move(onSettings), std::move(onViewLogs), std::move(onQuit)};
  dispatchToUi([appName = std::move(appName), appVersion = std::move(appVersion), actions = std::move(actions)] {
    if (tray.load(std::memory_order_acquire) != nullptr) return;  // once per process
    auto dir = RuntimeDir();
    if (!dir) {
      applog::Printf("tray: {}", dir.error());
      return;
    }
    auto t = std::make_unique<Tray>();
    t->idleIcon = *dir + "/tray-idle.png";
    t->recordingIcon = *dir + "/tray-recording.png";
    auto idle = makeCropMarkIcon(kIdleMarkColor, kIdleDotColor, t->idleIcon);
    auto rec = idle ? makeCropMarkIcon(kRecordingColor, kRecordingColor, t->recordingIcon) : idle;
    if (!idle || !rec) {
      applog::Printf("tray: {}", !idle ? idle.error() : rec.error());
      return;
    }
    t->indicator = app_indicator_new(kIndicatorId, t->idleIcon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(t->indicator, appName.c_str());
    g_signal_connect(t->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged), nullptr);
    GtkMenu* menu = buildTrayMenu(appName, appVersion, actions);
    t->menu = menu;
    t->recordingItems = addRecordingItems(menu);
    app_indicator_set_menu(t->indicator, menu);
    watchMenuOpening(t->indicator, menu);
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    checkForHost();
    tray.store(t.release(), std::memory_order_release);  // lives for the rest of the process
    applyUploadsWaiting();
  });
}

void SetMenuOpening(std::function<void()> fn) { menuOpening = std::move(fn); }

void SetRecording(bool on) {
  Tray* t = tray.load(std::memory_order_acquire);
  if (t == nullptr) return;
  dispatchToUi([t, on] {
    const std::string& icon = on ? t->recordingIcon : t->idleIcon;
    app_indicator_set_icon_full(t->indicator, icon.c_str(), on ? "recording" : "idle");
    for (GtkWidget* item : t->recordingItems) gtk_widget_set_visible(item, on);
  });
}

void SetUploadsWaiting(int n, std::function<void()> retry) {
  dispatchToUi([n, retry = std::move(retry)] {
    uploadsItem.waiting = n;
    uploadsItem.retry = retry;
    applyUploadsWaiting();
  });
}

bool TrayReachable() {
  Tray* t = tray.load(std::memory_order_acquire);
  if (t == nullptr || t->indicator == nullptr) return false;
  gboolean connected = FALSE;
  g_object_get(t->indicator, "connected", &connected, nullptr);
  return connected || xembedTrayRuns();
}

}  // namespace tavro::shell
