// Notifications through GDBus: GetCapabilities once per process (whether "actions" is
// supported), then Notify; ActionInvoked and NotificationClosed signals find the action by
// the notification's id.
#include "shell/notify.h"

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <memory>

#include "applog/applog.h"
#include "base/task.h"
#include "shell/window.h"
#include "shell/window_internal.h"

namespace tavro::shell {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One notification's texts and action, shared between the asynchronous steps until it has been
// sent.
struct Pending {
  std::string summary, body, actionLabel;
  std::function<void()> onAction;
};

// UI thread only.
struct Notifier {
  GDBusConnection* bus = nullptr;
  int actions = -1;  // -1: not asked yet; 0/1: the server's answer
  // Actions by the id the server gave. An entry is added when Notify answers and goes when the
  // notification closes, not when its action runs.
  std::map<guint32, std::function<void()>> byId;
  bool subscribed = false;
};
Notifier notifier;

// The flag is shared by all causes: after the first failure of any kind, later ones are silent for
// the rest of the process.
void reportNoServer(const std::string& why) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) applog::Printf("notify: no desktop notifications ({})", why);
}

// Ids that are not in the map are ignored. The action key is read but not compared, since both
// keys that send offers run the same function.
void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
              gpointer) {
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0) {
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    auto it = notifier.byId.find(id);
    // The task gets its own copy of the function, so a NotificationClosed that erases the entry
    // meanwhile does no harm.
    if (it != notifier.byId.end() && it->second) spawnTask("notify-action", it->second);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    notifier.byId.erase(id);
  }
}

// Needs notifier.bus to be set and the capabilities to be known: with actions still at -1 the
// notification would go out without its action.
void send(std::shared_ptr<Pending> p) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  const bool withAction = notifier.actions == 1 && p->onAction && !p->actionLabel.empty();
  if (withAction) {
    // The list is flat, key then label. "default" stands for a click on the notification itself,
    // "open" for a button, so both get the same label.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", p->actionLabel.c_str());
    g_variant_builder_add(&actions, "s", "open");
    g_variant_builder_add(&actions, "s", p->actionLabel.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.tolvane.TavroDesktop"));
  // Takes over the contents of both builders, so they need no clearing. The 0 asks for a new
  // notification instead of replacing one, and -1 leaves the display time to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Tavro", 0u, "", p->summary.c_str(), p->body.c_str(), &actions,
                                 &hints, -1);
  // A C call-back carries only a pointer, so the shared_ptr itself goes on the heap. It is empty
  // without an action, and then the reply stores nothing in byId.
  auto* keep = new std::shared_ptr<Pending>(withAction ? p : nullptr);
  g_dbus_connection_call(
      notifier.bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        // Takes ownership at once, so that the early return on an error frees it too.
        std::unique_ptr<std::shared_ptr<Pending>> kept(static_cast<std::shared_ptr<Pending>*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (reply == nullptr) {
          reportNoServer(err != nullptr ? err->message : "Notify failed");
          g_clear_error(&err);
          return;
        }
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        // The id is known only from this reply, so the action cannot be filed any earlier.
        if (*kept) notifier.byId[id] = (*kept)->onAction;
      },
      keep);
}

// Asks the server what it supports (once), then sends.
void withCapabilities(std::shared_ptr<Pending> p) {
  // A known answer, 0 or 1, skips the round trip.
  if (notifier.actions >= 0) {
    send(std::move(p));
    return;
  }
  auto* keep = new std::shared_ptr<Pending>(std::move(p));
  g_dbus_connection_call(
      notifier.bus, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> kept(static_cast<std::shared_ptr<Pending>*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        // A failure, such as no answer within 5000 ms, drops this notification but leaves actions
        // at -1, so the next one asks again.
        if (reply == nullptr) {
          reportNoServer(err != nullptr ? err->message : "GetCapabilities failed");
          g_clear_error(&err);
          return;
        }
        GVariantIter* caps = nullptr;
        const gchar* cap = nullptr;
        // Set only once a reply is here: from now on "no actions" is an answer, not an open
        // question.
        notifier.actions = 0;
        g_variant_get(reply, "(as)", &caps);
        // Each cap points into the reply's data, so the reply is released only after the loop.
        while (g_variant_iter_loop(caps, "&s", &cap))
          if (g_strcmp0(cap, "actions") == 0) notifier.actions = 1;
        g_variant_iter_free(caps);
        g_variant_unref(reply);
        applog::Printf("notify: desktop notifications {}", notifier.actions == 1 ? "with actions" : "without actions");
        send(std::move(*kept));
      },
      keep);
}

// A visible widget that has no GDK window yet counts as present, so nothing is sent for it.
bool away(GtkWindow* w) {
  if (!gtk_widget_get_visible(GTK_WIDGET(w))) return true;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

}  // namespace

void NotifyWhileAway(const std::string& title, std::string summary, std::string body, std::string actionLabel,
                     std::function<void()> onAction) {
  // Held by shared_ptr so that the dispatched function and the later D-Bus call-backs pass on one
  // object instead of copying the texts.
  auto p = std::make_shared<Pending>(Pending{std::move(summary), std::move(body), std::move(actionLabel),
                                             std::move(onAction)});
  dispatchToUi([title, p] {
    auto w = reinterpret_cast<GtkWindow*>(findWindow(title));
    // Checked when the UI thread gets here, not when the caller asked: a window shown in between
    // suppresses the notification.
    if (w == nullptr || !away(w)) return;
    if (notifier.bus == nullptr) {
      GError* err = nullptr;
      // The connection is kept for the rest of the process. After a failure bus stays null, so the
      // next notification tries again.
      notifier.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (notifier.bus == nullptr) {
        reportNoServer(std::string("no session bus: ") + (err != nullptr ? err->message : "unknown error"));
        g_clear_error(&err);
        return;
      }
    }
    // Subscribed once, and before the first Notify goes out, so that an early click is not lost
    // for want of a listener. The signals arrive on the UI thread, where byId may be used.
    if (!notifier.subscribed) {
      notifier.subscribed = true;
      g_dbus_connection_signal_subscribe(notifier.bus, kName, kName, nullptr, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, nullptr, nullptr);
    }
    withCapabilities(p);
  });
}

}  // namespace tavro::shell
