// The desktop services the server reaches through its hooks: the folder chooser, the clipboard
// writer, the share action and the global Alt+Space hot key.
//
// All may be called from any thread once Init (app.h) has succeeded; GTK work is handed to the
// main loop. ChooseFolder blocks its caller until the dialog closes (never call it on the main
// thread). ShareFiles returns at once. The hot-key state is guarded by a lock of its own. None of
// them reports failures other than through its result.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gui {

// The chosen folder's absolute path, or "" when the dialog was cancelled.
std::string ChooseFolder();
// Puts the files on the desktop clipboard (cut is recorded by the server, not here).
void CopyFilesToPasteboard(const std::vector<std::string>& paths, bool cut);
// Opens the desktop's mail composer with the files attached; does not wait.
void ShareFiles(const std::vector<std::string>& paths);
// Registers (true) or releases (false) Alt+Space; true when the hot key is now in that state.
bool SetGlobalHotkeyEnabled(bool enabled);
// True while Alt+Space is registered.
bool IsGlobalHotkeyEnabled();

// The native entry points behind the functions above. Path lists cross as lists, so that a name
// holding a line feed stays one name; each path is trimmed of white space at both ends, and
// paths that are then empty, or that are not valid UTF-8, are skipped.
std::optional<std::string> choose_folder_dialog();
void copy_files_to_pasteboard(const std::vector<std::string>& paths, int cut);
void share_files_picker(const std::vector<std::string>& paths);
int register_option_space_hotkey();
void unregister_option_space_hotkey();
int is_hotkey_enabled();

// The absolute paths of a path list as the entry points use them: each path trimmed, empty ones
// and ones that are not valid UTF-8 skipped, relative ones taken against the current folder.
std::vector<std::string> CleanPathList(const std::vector<std::string>& paths);

}  // namespace gui
