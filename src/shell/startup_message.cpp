/*
 * Shows one blocking error dialog with GTK, before any main loop runs.
 */
#include "shell/startup_message.h"

#include <gtk/gtk.h>

namespace tavro::shell {

bool ShowStartupMessage(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  // The "%s" keeps a percent sign in the text from being read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace tavro::shell
