#include "gui/app.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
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

// The time to present the window with. The tray's menu and middle click reach the program over
// the session bus, not as an input event of its own, so there is no current event to take the
// time from; without one GTK would fall back to the time of the last input the program itself
// received, which predates the user's switch to other windows, and the window manager (or the X
// server) would then refuse the window the keyboard. The X server's time now is at least the
// activating click's time and is honoured.
guint32 activationTime(guint32 eventTime) {
  if (eventTime != 0) return eventTime;
  if (guint32 t = gtk_get_current_event_time(); t != GDK_CURRENT_TIME) return t;
#ifdef GDK_WINDOWING_X11
  gtk_widget_realize(mainWindow);
  GdkWindow* window = gtk_widget_get_window(mainWindow);
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
#endif
  return GDK_CURRENT_TIME;
}

gboolean reloadPage(gpointer) {
  if (mainWebView != nullptr) webkit_web_view_reload(mainWebView);
  return G_SOURCE_REMOVE;
}

// The web process ended (it crashed or was killed): the view would stay blank, so the page is
// loaded again in a new one. A page that keeps ending its process is reloaded less and less
// often (1 s, 2 s, ... up to 30 s between tries) instead of in a tight loop; a minute without an
// end starts over with an immediate reload.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  static gint64 lastEnd = 0;
  static guint delayMs = 0;
  const gint64 now = g_get_monotonic_time();
  if (lastEnd == 0 || now - lastEnd > 60 * G_USEC_PER_SEC) delayMs = 0;
  else delayMs = delayMs == 0 ? 1000 : std::min(delayMs * 2, 30000u);
  lastEnd = now;
  std::fprintf(stderr, "Warning: the page's web process ended (%s); reloading the page.\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
  if (delayMs == 0) reloadPage(nullptr);
  else g_timeout_add(delayMs, reloadPage, nullptr);
}

// The page's alert, confirm and prompt dialogs, shown as the program's own dialogs titled
// "VudeRizide" instead of WebKit's, which name the page's address.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(
      mainWindow != nullptr && gtk_widget_get_visible(mainWindow) ? GTK_WINDOW(mainWindow) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      question ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "VudeRizide");
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
  }
  const bool ok = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_OK;
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A cancelled prompt answers null, which leaving the text unset gives.
      if (ok) webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
      break;
    default:
      break;
  }
  gtk_widget_destroy(box);
  return TRUE;
}

// The page has its own context menu for rows and none elsewhere: WebKit's (Back, Forward, Stop,
// Reload, ...) is never shown.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The page's own context menu opens on a right-click and closes on the next click, key or scroll.
// While it is open a tooltip of the page (an element's title) would be drawn over it, at the
// pointer: tooltips are held back from a right-click until the next button press, key press or
// scroll.
bool tooltipsHeld = false;

gboolean onButtonPress(GtkWidget* view, GdkEventButton* event, gpointer) {
  tooltipsHeld = event->button == GDK_BUTTON_SECONDARY;
  if (tooltipsHeld) gtk_widget_trigger_tooltip_query(view);
  return FALSE;
}

gboolean onKeyOrScroll(GtkWidget*, GdkEvent*, gpointer) {
  tooltipsHeld = false;
  return FALSE;
}

gboolean onQueryTooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
  // Stopping the emission keeps WebKit's own handler from answering with the page's tooltip.
  if (tooltipsHeld) g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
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

constexpr const char* kIndicatorId = "vuderizide";
constexpr const char* kIndicatorPath = "/org/ayatana/NotificationItem/vuderizide";

// The tray host's secondary activation (middle click) is a plain click of the status item, which
// toggles the window. The indicator library can only turn it into the activation of a visible
// menu item, which the menu's own clicks share, so the call is seen on the session bus instead
// (this runs on the bus's worker thread) and the toggle is handed to the main loop.
GDBusMessage* statusItemClicked(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      (g_strcmp0(g_dbus_message_get_member(msg), "SecondaryActivate") == 0 ||
       g_strcmp0(g_dbus_message_get_member(msg), "XAyatanaSecondaryActivate") == 0) &&
      g_strcmp0(g_dbus_message_get_interface(msg), "org.kde.StatusNotifierItem") == 0 &&
      g_strcmp0(g_dbus_message_get_path(msg), kIndicatorPath) == 0)
    PostToMain(toggleMainWindow);
  return msg;
}

void menuOpenSettings(GtkMenuItem*, gpointer) {
  show_main_window();
  runSnippet(kSettingsSnippet);
}

// Ends the process at once: no save, no orderly shutdown of the background tasks, which would
// otherwise see the engine objects go away. Copied files are first handed to a clipboard
// manager, where there is one, so they can still be pasted afterwards.
void menuQuitApp(GtkMenuItem*, gpointer) {
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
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
  statusItem = app_indicator_new(kIndicatorId, "system-search", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (statusItem == nullptr) return;
  app_indicator_set_title(statusItem, "VudeRizide");
  // The name screen readers and tray hosts give the icon.
  app_indicator_set_icon_full(statusItem, "system-search", "VudeRizide");
  // Without the search icon in the icon theme the item shows the lightning sign instead.
  if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "system-search")) app_indicator_set_label(statusItem, "⚡", "⚡");
  GtkWidget* menu = gtk_menu_new();
  addItem(menu, "Open VudeRizide", G_CALLBACK(menuShowVudeRizide));
  GtkWidget* settings = addItem(menu, "Settings...", G_CALLBACK(menuOpenSettings));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  GtkWidget* quit = addItem(menu, "Quit VudeRizide", G_CALLBACK(menuQuitApp));
  // Key equivalents shown beside the items: Ctrl+, and Ctrl+Q.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), keys);
  gtk_widget_add_accelerator(settings, "activate", keys, GDK_KEY_comma, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_widget_add_accelerator(quit, "activate", keys, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(statusItem, GTK_MENU(menu));
  // The indicator publishes itself on the shared session connection; its filter sees the calls.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
    g_dbus_connection_add_filter(bus, statusItemClicked, nullptr, nullptr);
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

void show_main_window(unsigned eventTime) {
  if (mainWindow == nullptr) return;
  gtk_widget_show(mainWindow);
  gtk_window_deiconify(GTK_WINDOW(mainWindow));
  gtk_window_present_with_time(GTK_WINDOW(mainWindow), activationTime(eventTime));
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
  g_signal_connect(mainWebView, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
  g_signal_connect(mainWebView, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(mainWebView, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(mainWebView, "button-press-event", G_CALLBACK(onButtonPress), nullptr);
  g_signal_connect(mainWebView, "key-press-event", G_CALLBACK(onKeyOrScroll), nullptr);
  g_signal_connect(mainWebView, "scroll-event", G_CALLBACK(onKeyOrScroll), nullptr);
  g_signal_connect(mainWebView, "query-tooltip", G_CALLBACK(onQueryTooltip), nullptr);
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
