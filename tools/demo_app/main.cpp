// The demonstration application the launcher installs and starts: one window that shows which
// version runs and how the launcher started it.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The build's version is published beside the executable in a file named VERSION.
std::string installedVersion() {
  // Finds the running executable through /proc/self/exe; readlink does not end the text with a
  // NUL, hence one byte kept free and the NUL written at n.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "unknown";
  self[n] = '\0';
  std::string dir(self);
  // Cuts at the last '/', leaving the executable's folder: /opt/demo/app gives /opt/demo.
  dir = dir.substr(0, dir.rfind('/'));
  std::ifstream in(dir + "/VERSION");
  std::string version;
  // A missing VERSION file and an empty first line both show as "unknown".
  if (!std::getline(in, version) || version.empty()) return "unknown";
  return version;
}

// An unset variable shows as "(not set)", so its row shows it absent rather than blank.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(not set)";
}

// One line of the window: a dimmed, left-aligned name 200 pixels wide, then a selectable value so
// values such as the URL or process id can be copied.
GtkWidget* row(const std::string& name, const std::string& value) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* key = gtk_label_new(name.c_str());
  gtk_widget_add_css_class(key, "dim-label");
  gtk_label_set_xalign(GTK_LABEL(key), 0);
  gtk_widget_set_size_request(key, 200, -1);
  GtkWidget* val = gtk_label_new(value.c_str());
  gtk_label_set_selectable(GTK_LABEL(val), TRUE);
  gtk_label_set_xalign(GTK_LABEL(val), 0);
  gtk_box_append(GTK_BOX(box), key);
  gtk_box_append(GTK_BOX(box), val);
  return box;
}

// Runs on the application's activate signal; the version is read once and used in the title, the
// heading and the first row.
void activate(GtkApplication* app, gpointer) {
  const std::string version = installedVersion();
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), ("Tavrin Demo App " + version).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 260);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_widget_set_margin_top(box, 24);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), ("<span size='x-large' weight='bold'>Tavrin demo application " + version +
                                          "</span>").c_str());
  gtk_label_set_xalign(GTK_LABEL(title), 0);
  gtk_box_append(GTK_BOX(box), title);
  gtk_box_append(GTK_BOX(box), row("Version", version));
  gtk_box_append(GTK_BOX(box), row("LAUNCHED_BY_LAUNCHER", env("LAUNCHED_BY_LAUNCHER")));
  gtk_box_append(GTK_BOX(box), row("BOT_API_BASE_URL", env("BOT_API_BASE_URL")));
  gtk_box_append(GTK_BOX(box), row("Process id", std::to_string(getpid())));
  gtk_window_set_child(GTK_WINDOW(window), box);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  // Each instance is its own application: the launcher, not D-Bus, decides about a second start.
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  // Blocks in the main loop until the application quits, then returns its exit status, which main
  // passes on after dropping its reference.
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}
