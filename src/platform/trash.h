// The freedesktop.org Trash: moving an item to the user's Trash through GIO (g_file_trash).
//
// The item itself moves (a symbolic link is trashed as a link, never followed); items on the home
// folder's file system go to $XDG_DATA_HOME/Trash, others to that volume's own Trash folder when
// it has one. Safe from any thread. Fails when the item is missing or the volume has no usable
// Trash; the error reads "trash PATH: <GIO's reason>".
// HomeTrashFolder names the home Trash that MoveToTrash uses ($XDG_DATA_HOME/Trash, by default
// ~/.local/share/Trash), whether or not it exists yet; "" when GIO knows no data folder.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

base::Error MoveToTrash(const std::string& path);
std::string HomeTrashFolder();

}  // namespace platform
