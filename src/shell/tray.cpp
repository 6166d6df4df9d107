#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <memory>

#include "applog/applog.h"
#include "base/task.h"
#include "shell/icon.h"
#include "shell/tray_menu.h"
#include "shell/window_internal.h"

namespace tavro::shell {

namespace {

// Written once on the UI thread before it is published; read by SetRecording on any thread.
struct Tray {
  AppIndicator* indicator = nullptr;
  std::string idleIcon, recordingIcon;  // absolute PNG paths
};
std::atomic<Tray*> tray{nullptr};

// One action per menu item; each runs on a new task so the UI thread never waits for it.
std::function<void()> onTask(const char* name, std::function<void()> fn) {
  if (!fn) return {};
  return [name, fn = std::move(fn)] { spawnTask(name, fn); };
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer) {
  static std::atomic<bool> logged{false};
  if (!connected && !logged.exchange(true))
    applog::Printf("tray: no StatusNotifier host; the icon shows only where an XEmbed tray runs");
}

}  // namespace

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
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(newSession))), GDK_KEY_N,
                            GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK));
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
    t->indicator = app_indicator_new("tavro-desktop", t->idleIcon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(t->indicator, appName.c_str());
    g_signal_connect(t->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(onConnectionChanged), nullptr);
    GtkMenu* menu = buildTrayMenu(appName, appVersion, actions);
    app_indicator_set_menu(t->indicator, menu);
    app_indicator_set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray.store(t.release(), std::memory_order_release);  // lives for the rest of the process
  });
}

void SetRecording(bool on) {
  Tray* t = tray.load(std::memory_order_acquire);
  if (t == nullptr) return;
  dispatchToUi([t, on] {
    const std::string& icon = on ? t->recordingIcon : t->idleIcon;
    app_indicator_set_icon_full(t->indicator, icon.c_str(), on ? "recording" : "idle");
  });
}

}  // namespace tavro::shell
