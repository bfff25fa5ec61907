// Desktop actions: hand an item, a web address or a folder to the user's desktop.
//
// OpenWithDefault starts `xdg-open` on its argument and does not wait for it. RevealItem asks the
// file manager over the session bus (org.freedesktop.FileManager1.ShowItems with the item's file
// URI) to show the item selected; when no bus or no file manager answers it falls back to
// `xdg-open` on the folder that holds the item. OpenTerminal starts the first terminal emulator
// found on PATH among $TERMINAL, x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and
// xterm, with the folder as its working folder. Every child goes through platform/process.h
// (argument vector, standard input from /dev/null, output discarded, reaped in the background).
// Safe from any thread; failures come back as values.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Starts `xdg-open target`; the error is the start failure ("exec: ...").
[[nodiscard]] base::Error OpenWithDefault(const std::string& target);
// Shows path in the file manager; the error is that of the fallback's start, if it came to that.
[[nodiscard]] base::Error RevealItem(const std::string& path);
// Starts a terminal emulator in folder. Errors: "no terminal emulator found", "chdir FOLDER: ..."
// when folder is not a folder that can be entered, or the start failure.
[[nodiscard]] base::Error OpenTerminal(const std::string& folder);

}  // namespace platform
