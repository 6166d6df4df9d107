// Desktop notifications against a notification server of the test's own on a private session
// bus (run under dbus-run-session) and a real GTK window on Xvfb: sent only while the window
// is hidden or minimised, with the action where the server offers actions, and the action's
// call-back run when the server reports it chosen. (A server without actions, and none at
// all, are not covered: the capabilities are asked once per process.)
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "pavu/xvfb.h"
#include "shell/notify.h"

namespace tavro::shell {
namespace {

// One constant for the window's title and the first argument of NotifyWhileAway, so the two stay
// equal.
constexpr const char* kTitle = "Tavro notify test";

// Runs the default main context on the calling thread while it waits. The fake server's calls and
// GTK's events are dispatched there, so a plain sleep would leave them undelivered. Pending events
// are drained before each try of pred.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// org.freedesktop.Notifications on the session bus: records what Notify received.
class FakeServer {
 public:
  struct Note {
    std::string summary, body;
    std::vector<std::string> actions;
    guint32 id = 0;
  };

  explicit FakeServer(bool actions) : actions_(actions) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeServer::onCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name also
    // finds the methods.
    reg_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0], &vtable,
                                             this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer self) {
                                            static_cast<FakeServer*>(self)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
    // The name arrives through a call-back from the main context, hence the pumping. EXPECT is
    // used because gtest's ASSERT macros cannot return from a constructor.
    EXPECT_TRUE(pumpUntil([this] { return owned_; }));
  }
  ~FakeServer() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, reg_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  // Without a destination the signal is broadcast, so a listener has to compare the id itself; the
  // test uses this with an id that was not handed out.
  void Invoke(guint32 id, const char* key) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
  }

  // Filled by onCall in the main context the test pumps, so one thread both writes and reads it
  // and no lock is needed.
  std::vector<Note> notes;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->actions_) g_variant_builder_add(&caps, "s", "actions");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &caps));
      return;
    }
    // GDBus turns away methods and argument types that kXml does not declare, so what gets here is
    // Notify.
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings point into params and are copied into the Note below; the iterator and the
    // hints are owned here and released after use.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expire);
    // Ids follow the count: the first note gets 7, the second 8. They are distinct and never 0,
    // which the notification specification does not allow as an id.
    Note n{summary, body, {}, static_cast<guint32>(self->notes.size() + 7)};
    const gchar* a = nullptr;
    while (g_variant_iter_loop(actions, "&s", &a)) n.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    self->notes.push_back(n);
    // Sent in the same dispatch that adds the note, so before a test can see the note and call
    // Invoke. One connection's messages keep their order, so the id reaches the client ahead of
    // the signal.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
  }

  bool actions_;
  bool owned_ = false;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0, owner_ = 0;
};

class NotifyTest : public ::testing::Test {
 protected:
  // Xvfb with openbox: minimising needs a window manager.
  static void SetUpTestSuite() {
    // The display comes first because openbox and GTK connect to it.
    xvfb_ = new pavu::testing::Xvfb();
    ASSERT_TRUE(xvfb_->ok());
    wm_ = new testing::Child({"openbox", "--sm-disable"}, {});
    ASSERT_TRUE(wm_->started());
    // started() only shows that the fork worked. A window manager sets this root property once it
    // is running, and minimising depends on that.
    ASSERT_TRUE(testing::Eventually([] {
      return testing::Shell("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos;
    }));
    // Returns false when the display cannot be opened, where gtk_init would end the process.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    // The window manager is stopped while its display still exists.
    delete wm_;
    delete xvfb_;
  }
  void SetUp() override {
    win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(win_), 200, 100);
  }
  void TearDown() override { gtk_widget_destroy(win_); }

  static pavu::testing::Xvfb* xvfb_;
  static testing::Child* wm_;
  GtkWidget* win_ = nullptr;
};
pavu::testing::Xvfb* NotifyTest::xvfb_ = nullptr;
testing::Child* NotifyTest::wm_ = nullptr;

TEST_F(NotifyTest, OnlyWhileTheWindowIsAwayAndTheActionRunsWhenChosen) {
  FakeServer server(true);
  std::atomic<int> chosen{0};
  auto action = [&chosen] { chosen.fetch_add(1); };

  // On screen: the page says it, the desktop does not.
  gtk_widget_show(win_);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(win_); }));
  NotifyWhileAway(kTitle, "Recording uploaded", "on screen", "Open review", action);
  // A predicate that never holds makes this a fixed wait of 500 ms with the loop running, so an
  // unwanted notification would have time to arrive.
  pumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(server.notes.empty());

  // Hidden (into the tray): a notification with the action, also on the notification itself.
  gtk_widget_hide(win_);
  NotifyWhileAway(kTitle, "Recording uploaded", "The recording from 10:02 was uploaded.", "Open review", action);
  ASSERT_TRUE(pumpUntil([&] { return server.notes.size() == 1; }));
  EXPECT_EQ(server.notes[0].summary, "Recording uploaded");
  EXPECT_EQ(server.notes[0].body, "The recording from 10:02 was uploaded.");
  // Actions are a flat list of key and label pairs: "default" stands for a click on the
  // notification itself, "open" for the button.
  EXPECT_EQ(server.notes[0].actions, (std::vector<std::string>{"default", "Open review", "open", "Open review"}));
  server.Invoke(server.notes[0].id + 100, "default");  // another program's notification
  server.Invoke(server.notes[0].id, "open");
  EXPECT_TRUE(pumpUntil([&] { return chosen.load() == 1; }));
  // Keeps pumping after the first call, so a late second one, such as from the foreign id, would
  // still be counted.
  pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(chosen.load(), 1);

  // Minimised: away too; a notification without an action offers none.
  gtk_widget_show(win_);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(win_); }));
  gtk_window_iconify(GTK_WINDOW(win_));
  // Iconifying is only a request to the window manager, so the state is polled until it takes
  // effect.
  ASSERT_TRUE(pumpUntil([&] {
    GdkWindow* gw = gtk_widget_get_window(win_);
    return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }));
  NotifyWhileAway(kTitle, "Recording not uploaded", "why", "", {});
  // The note from the hidden step is still in the list, so this one is the second, at index 1.
  ASSERT_TRUE(pumpUntil([&] { return server.notes.size() == 2; }));
  EXPECT_EQ(server.notes[1].summary, "Recording not uploaded");
  EXPECT_TRUE(server.notes[1].actions.empty());
}

}  // namespace
}  // namespace tavro::shell
