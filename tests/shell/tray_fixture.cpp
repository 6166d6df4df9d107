// A small program around the tray for the tray-host tests: it sets up the tray on its own
// GTK main loop and reports on standard output what happens; standard input drives it.
//
// Lines written:  "ui <tid>"                          at start (the UI thread)
//                 "action <name> <tid> <thread name>" when a menu call-back starts
//                 "done <name>"                       when it ends (after all four started)
//                 "entries <n>"                       on "exit": call-backs started so far
//                 "item <label>|<x>|<y>|<w>|<h>"       on "menu": the items of a shown menu, root coordinates
//                 "end"                               after the items
//                 "retry uploads <thread name>"        when the waiting-uploads item's call-back runs
// Lines read:     "recording on" / "recording off"    SetRecording from the reader thread
//                 "uploads <n>"                       SetUploadsWaiting from the reader thread
//                 "menu"                              report the items of the menu on screen
//                 "exit"                              report and end with status 0
//
// With TRAY_FIXTURE_LATE_BUS set, every session-bus lookup made outside GIO (g_bus_get) is
// answered a second late. The indicator looks the bus up twice at creation, once inside GIO's
// name watch and once through g_bus_get; under load the second answer can come after the
// watcher has been seen, which this makes certain.
//
// The call-backs wait for each other: each blocks until all four have started (at most 30 s),
// so they can only all finish when each runs on a task of its own and the UI thread, which
// starts them one click at a time, never waits for one.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "shell/tray.h"
#include "shell/window.h"

// Interposes on GIO's g_bus_get for callers outside GIO (see above).
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Fn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "g_bus_get"));
  if (std::getenv("TRAY_FIXTURE_LATE_BUS") == nullptr) return real(type, cancellable, callback, data);
  struct Late {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
  };
  real(
      type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* late = static_cast<Late*>(p);
        late->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
        late->result = G_ASYNC_RESULT(g_object_ref(result));
        g_timeout_add(1000, [](gpointer q) -> gboolean {
          auto* l = static_cast<Late*>(q);
          l->callback(l->source, l->result, l->data);
          if (l->source != nullptr) g_object_unref(l->source);
          g_object_unref(l->result);
          delete l;
          return G_SOURCE_REMOVE;
        }, late);
      },
      new Late{callback, data});
}

namespace {

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Guards started, entries and every line written to standard output.
std::mutex mu;
std::condition_variable cv;
std::set<std::string> started;
int entries = 0;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::function<void()> action(const std::string& name) {
  return [name] {
    char thread[32] = "";
    ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
    std::unique_lock lk(mu);
    ++entries;
    started.insert(name);
    say("action " + name + " " + std::to_string(tid()) + " " + thread);
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(30), [] { return started.size() >= 4; });
    say("done " + name);
  };
}

void post(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The items of every menu on screen with their place on the root window (UI thread).
void reportMenus() {
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    GtkWidget* top = GTK_WIDGET(it->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
    if (child == nullptr || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) {
      GtkWidget* item = GTK_WIDGET(i->data);
      if (!gtk_widget_get_visible(item)) continue;  // not on screen (e.g. "Add marker" while idle)
      int x = 0, y = 0;
      gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
      GtkAllocation a;
      gtk_widget_get_allocation(item, &a);
      const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      std::lock_guard lk(mu);
      say(std::string("item ") + (label != nullptr ? label : "") + "|" + std::to_string(ox + x) + "|" +
          std::to_string(oy + y) + "|" + std::to_string(a.width) + "|" + std::to_string(a.height));
    }
    g_list_free(items);
  }
  g_list_free(all);
  std::lock_guard lk(mu);
  say("end");
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("no display\n", stderr);
    return 2;
  }
  tavro::shell::SetDispatcher(post);
  {
    std::lock_guard lk(mu);
    say("ui " + std::to_string(tid()));
  }
  tavro::shell::SetupTray("Tavro", "1.2.3", action("new-session"), action("settings"), action("view-logs"),
                          action("quit"));
  tavro::shell::SetRecording(true);  // before the tray exists: no effect

  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "recording on" || line == "recording off") {
        tavro::shell::SetRecording(line == "recording on");
      } else if (line.rfind("uploads ", 0) == 0) {
        tavro::shell::SetUploadsWaiting(std::stoi(line.substr(8)), [] {
          char thread[32] = "";
          ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
          std::lock_guard lk(mu);
          say(std::string("retry uploads ") + thread);
        });
      } else if (line == "menu") {
        post(reportMenus);
      } else if (line == "exit") {
        break;
      }
    }
    // On "exit" or when the test has gone: report from the UI thread, so every click it has
    // handled so far has started its task.
    post([] {
      {
        std::lock_guard lk(mu);
        say("entries " + std::to_string(entries));
      }
      std::fflush(nullptr);
      ::_exit(0);  // call-back tasks may still wait
    });
  }).detach();

  gtk_main();
  return 0;
}
