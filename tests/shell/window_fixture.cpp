// A window of the shell's for the tiling window-manager tests (tiling_test.py): a GTK window
// titled "Tavro tiling fixture" whose whole area is painted in one colour, driven by lines on
// standard input from its own main loop (the UI thread, as in the program).
//
// Lines read:     "mode <n>"       SetWindowMode with n
//                 "color <rrggbb>" paint the window in that colour
//                 "monitor <x> <y> <w> <h>"  SetCaptureMonitor with that device rectangle
//                 "region <x> <y> <w> <h>"   SetCapsuleRegion with that CSS rectangle
//                 "exit"           end with status 0
// Lines written:  "ready"          once the window is shown
//                 "ok <command>"   once a command's window work has been done and painted
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/window.h"

namespace {

constexpr const char* kTitle = "Tavro tiling fixture";
GdkRGBA colour{0.5, 0.5, 0.5, 1};
GtkWidget* area = nullptr;

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
  gdk_cairo_set_source_rgba(cr, &colour);
  cairo_paint(cr);
  return FALSE;
}

void reply(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Answers once the frame after the queued work has been drawn.
void replyAfterPaint(const std::string& line) {
  auto* text = new std::string(line);
  gtk_widget_queue_draw(area);
  g_timeout_add(200, [](gpointer p) -> gboolean {
    auto* t = static_cast<std::string*>(p);
    reply("ok " + *t);
    delete t;
    return G_SOURCE_REMOVE;
  }, text);
}

gboolean onInput(GIOChannel* ch, GIOCondition cond, gpointer) {
  if ((cond & (G_IO_HUP | G_IO_ERR)) != 0 && (cond & G_IO_IN) == 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  gchar* raw = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string line(raw, len);
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line == "exit") {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (line.rfind("mode ", 0) == 0) {
    tavro::shell::SetWindowMode(kTitle, std::atoi(line.c_str() + 5));
  } else if (line.rfind("monitor ", 0) == 0 || line.rfind("region ", 0) == 0) {
    int x = 0, y = 0, w = 0, h = 0;
    const bool monitor = line[0] == 'm';
    if (std::sscanf(line.c_str() + (monitor ? 8 : 7), "%d %d %d %d", &x, &y, &w, &h) != 4) {
      reply("unknown " + line);
      return G_SOURCE_CONTINUE;
    }
    if (monitor)
      tavro::shell::SetCaptureMonitor({x, y, w, h});
    else
      tavro::shell::SetCapsuleRegion(kTitle, x, y, w, h);
  } else if (line.rfind("color ", 0) == 0) {
    gdk_rgba_parse(&colour, ("#" + line.substr(6)).c_str());
  } else {
    reply("unknown " + line);
    return G_SOURCE_CONTINUE;
  }
  replyAfterPaint(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), kTitle);
  // The program's first map: a fixed-size window of the form's size.
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_widget_set_size_request(win, 520, 560);
  area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(win), area);
  gtk_widget_show_all(win);
  // The shell's dispatcher runs work at once on the calling thread, here the UI thread.
  tavro::shell::MakeMainWindowFloating(kTitle);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
  reply("ready");
  gtk_main();
  return 0;
}
