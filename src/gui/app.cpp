#include "gui/app.h"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/main_thread.h"

namespace gui {
namespace {

// Written once by create_and_run_app before the loop runs, then only read on the main thread.
GtkWidget* mainWindow = nullptr;
WebKitWebView* mainWebView = nullptr;
AppIndicator* statusItem = nullptr;

constexpr const char* kFocusSnippet = "if(window.focusSearch){window.focusSearch();}";
constexpr const char* kSettingsSnippet = "if(window.openSettingsModal){window.openSettingsModal();}";

void runSnippet(const char* script) {
  if (mainWebView == nullptr) return;
  // The result is not looked at; a page without the function does nothing.
  webkit_web_view_evaluate_javascript(mainWebView, script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The close button hides the window; it and the page's state live on.
gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// The plain-click rule of the indicator: hide a window that is shown and focused, otherwise
// bring it forward.
void toggleMainWindow() {
  if (mainWindow == nullptr) return;
  if (gtk_widget_get_visible(mainWindow) && gtk_window_is_active(GTK_WINDOW(mainWindow))) {
    gtk_widget_hide(mainWindow);
    return;
  }
  show_main_window();
}

void menuShowVudeRizide(GtkMenuItem*, gpointer) { show_main_window(); }

// The indicator's secondary activation (middle click) reaches the "Open" item through
// mnemonic activation; it toggles instead of only showing, and stops the plain activation.
gboolean statusItemClicked(GtkWidget*, gboolean, gpointer) {
  toggleMainWindow();
  return TRUE;
}

void menuOpenSettings(GtkMenuItem*, gpointer) {
  show_main_window();
  runSnippet(kSettingsSnippet);
}

// Ends the process at once, as the design wants: no save, no orderly shutdown of the
// background tasks, which would otherwise see the engine objects go away.
void menuQuitApp(GtkMenuItem*, gpointer) {
  std::fflush(stdout);
  std::_Exit(0);
}

GtkWidget* addItem(GtkWidget* menu, const char* title, GCallback action) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  g_signal_connect(item, "activate", action, nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void buildIndicator() {
  statusItem = app_indicator_new("vuderizide", "system-search", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (statusItem == nullptr) return;
  app_indicator_set_title(statusItem, "VudeRizide");
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = addItem(menu, "Open VudeRizide", G_CALLBACK(menuShowVudeRizide));
  g_signal_connect(open, "mnemonic-activate", G_CALLBACK(statusItemClicked), nullptr);
  addItem(menu, "Settings...", G_CALLBACK(menuOpenSettings));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  addItem(menu, "Quit VudeRizide", G_CALLBACK(menuQuitApp));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(statusItem, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(statusItem, open);
  app_indicator_set_status(statusItem, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace

bool Init() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  MarkMainThread();
  keybinder_init();
  return true;
}

GtkWidget* MainWindow() { return mainWindow; }

void show_main_window() {
  if (mainWindow == nullptr) return;
  gtk_widget_show(mainWindow);
  gtk_window_deiconify(GTK_WINDOW(mainWindow));
  gtk_window_present(GTK_WINDOW(mainWindow));
  runSnippet(kFocusSnippet);
}

void create_and_run_app(const char* url, int startHidden) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  mainWindow = window;
  gtk_window_set_title(GTK_WINDOW(window), "VudeRizide");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), nullptr);

  mainWebView = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(mainWebView));
  gtk_widget_show(GTK_WIDGET(mainWebView));
  webkit_web_view_load_uri(mainWebView, url);

  buildIndicator();

  // The first showing does not run the focus snippet: the page focuses its search field itself.
  if (startHidden == 0) gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  // The loop only ends when the process does; should it ever return, end here.
  std::fflush(stdout);
  std::_Exit(0);
}

void RunApp(const std::string& url, bool background) {
  // A copy that outlives the loop: the loop never returns.
  char* copy = g_strdup(url.c_str());
  create_and_run_app(copy, background ? 1 : 0);
}

}  // namespace gui
