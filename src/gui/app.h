// The application window: a GTK window holding a WebKitGTK web view that shows the server's
// page, a tray indicator with a small menu, and the routine that brings the window forward.
//
// Call order, all on the process's main thread: Init (false when no display can be opened; then
// nothing else here may be called and the program runs headless), then the hot-key and other
// services may be used, then RunApp, which runs the GTK main loop and never returns: the process
// ends from the menu's quit item or by a signal.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace gui {

// Opens the display and prepares GTK and the hot-key library; false when there is no display.
bool Init();

// Builds the window, web view and indicator for url and runs the main loop. background: the
// window starts hidden (the indicator and the hot key show it).
[[noreturn]] void RunApp(const std::string& url, bool background);

// The native entry point behind RunApp (startHidden non-zero: do not show the window).
[[noreturn]] void create_and_run_app(const char* url, int startHidden);

// Brings the window forward (shown, de-iconified, focused) and focuses the page's search field.
// eventTime: the time of the user's key press or click that asked for it, when known (window
// managers that prevent focus stealing honour a request that carries it); 0 for "now".
// Main thread only.
void show_main_window(unsigned eventTime = 0);

// The window, or nullptr before RunApp built it. Main thread only.
GtkWidget* MainWindow();

}  // namespace gui
