// The tray menu on a real GTK display (a private Xvfb): items, order, the greyed version line
// and each action starting on a task of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pavu/xvfb.h"
#include "shell/tray_menu.h"

namespace tavro::shell {
namespace {

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<pavu::testing::Xvfb>();
    ASSERT_TRUE(xvfb_->ok());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<pavu::testing::Xvfb> xvfb_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);  // owned by gtest

std::vector<GtkWidget*> items(GtkMenu* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(children);
  return out;
}

std::string text(GtkWidget* item) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "";
  return gtk_menu_item_get_label(GTK_MENU_ITEM(item));
}

TEST(TrayMenuTest, ItemsInOrderWithGreyedVersionLine) {
  GtkMenu* menu = buildTrayMenu("Tavro", "0.1.12", {});
  g_object_ref_sink(menu);
  auto all = items(menu);
  std::vector<std::string> texts;
  for (GtkWidget* w : all) texts.push_back(text(w));
  EXPECT_EQ(texts, (std::vector<std::string>{"New Session\u2026", "", "Settings\u2026", "View Logs", "", "Tavro v0.1.12",
                                             "", "Quit"}));
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(gtk_widget_get_sensitive(all[i]), i != 5) << texts[i];
  // The shortcut is shown as the accelerator label of the first item.
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(all[0]))), &key, &mods);
  EXPECT_EQ(gdk_keyval_to_upper(key), static_cast<guint>(GDK_KEY_N));
  EXPECT_EQ(mods, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK));
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
}

TEST(TrayMenuTest, VersionLineKeepsLongNamesAndEmptyVersion) {
  std::string longName(300, 'x');
  EXPECT_EQ(versionLine(longName, "1.0"), longName + " v1.0");
  EXPECT_EQ(versionLine("Tavro", ""), "Tavro v");
}

TEST(TrayMenuTest, EachActionRunsOnATaskOfItsOwnAndAbsentOnesDoNothing) {
  const auto ui = std::this_thread::get_id();
  std::promise<std::thread::id> newSession, settings, quit;
  TrayActions actions;
  actions.newSession = [&] { newSession.set_value(std::this_thread::get_id()); };
  actions.settings = [&] { settings.set_value(std::this_thread::get_id()); };
  actions.quit = [&] { quit.set_value(std::this_thread::get_id()); };
  // viewLogs left absent.
  GtkMenu* menu = buildTrayMenu("Tavro", "1", actions);
  g_object_ref_sink(menu);
  auto all = items(menu);
  gtk_menu_item_activate(GTK_MENU_ITEM(all[3]));  // View Logs: no action
  gtk_menu_item_activate(GTK_MENU_ITEM(all[5]));  // version line: nothing
  gtk_menu_item_activate(GTK_MENU_ITEM(all[0]));
  gtk_menu_item_activate(GTK_MENU_ITEM(all[2]));
  gtk_menu_item_activate(GTK_MENU_ITEM(all[7]));
  auto a = newSession.get_future().get();
  auto b = settings.get_future().get();
  auto c = quit.get_future().get();
  EXPECT_NE(a, ui);
  EXPECT_NE(b, ui);
  EXPECT_NE(c, ui);
  // (Ids of tasks that have ended may be reused, so the tasks are not compared with each other.)
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
}

}  // namespace
}  // namespace tavro::shell
