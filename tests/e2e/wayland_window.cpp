// A native Wayland window for the compositor tests: one solid colour, maximized, so that
// whatever the compositor shows above it stands out in a screenshot; its keyboard focus
// changes go to standard output as "focus-in" and "focus-out" lines. SIGUSR1 unmaps it and
// maps it again, as a new window: cheaper for a test than another program.
//
//   wayland_window R,G,B
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace {

gboolean report(GtkWidget*, GdkEventFocus* event, gpointer) {
  std::printf("%s\n", event->in ? "focus-in" : "focus-out");
  std::fflush(stdout);
  return FALSE;
}

gboolean remap(gpointer window) {
  gtk_widget_hide(GTK_WIDGET(window));
  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show(GTK_WIDGET(window));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  int red = 0;
  int green = 0;
  int blue = 0;
  if (argc != 2 || std::sscanf(argv[1], "%d,%d,%d", &red, &green, &blue) != 3) {
    std::fprintf(stderr, "usage: wayland_window R,G,B\n");
    return 2;
  }
  // Only Wayland: a fallback to Xwayland would make it one more X window.
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "wayland_window: cannot open the Wayland display\n");
    return 1;
  }
  const std::string css = "window { background: rgb(" + std::to_string(red) + "," +
                          std::to_string(green) + "," + std::to_string(blue) + "); }";
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(style);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // No title bar or shadow of GTK's own: the window is its colour to its edges.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "focus-in-event", G_CALLBACK(report), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(report), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGUSR1, remap, window);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
