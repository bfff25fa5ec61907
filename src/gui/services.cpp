#include "gui/services.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <mutex>

#include "base/text.h"
#include "gui/app.h"
#include "gui/main_thread.h"
#include "platform/process.h"

namespace gui {
namespace {

// Hot-key state; the lock is held for the whole of each register, unregister and state call.
std::mutex hotKeyMu;
bool hotKeyBound = false;   // Alt+Space is grabbed
bool hotKeyEnabled = false;  // true after a successful registration, false after a release

constexpr const char* kHotKey = "<Alt>space";

// Called by the main loop when Alt+Space is pressed: always shows, never hides.
void hotkey_handler(const char*, void*) { show_main_window(keybinder_get_current_event_time()); }

// Drops a log message: the key-binding library prints a warning of its own when the desktop
// refuses the key, which the caller learns from the result alone.
void dropLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// The clipboard's data for one selection: the forms are built once when it is set.
struct ClipData {
  std::string uriList;       // text/uri-list: "file://..." lines ending in CR LF
  std::string gnomeCopied;   // x-special/gnome-copied-files: "copy" and one URI per line
  std::string plain;         // text/plain and the text targets: the paths, one per line
};

// kText: the X text targets (UTF8_STRING, STRING, TEXT, ...) that terminals and text fields ask
// for; GTK converts the UTF-8 paths to each one's encoding.
enum ClipTarget : guint { kUriList, kGnomeCopied, kPlain, kText };

void clipGet(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const auto* d = static_cast<const ClipData*>(data);
  if (info == kText) {
    gtk_selection_data_set_text(sel, d->plain.data(), static_cast<gint>(d->plain.size()));
    return;
  }
  const std::string& text = info == kUriList ? d->uriList : info == kGnomeCopied ? d->gnomeCopied : d->plain;
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                         reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

void clipClear(GtkClipboard*, gpointer data) { delete static_cast<ClipData*>(data); }

}  // namespace

std::vector<std::string> CleanPathList(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    std::string_view p = base::TrimSpace(path);
    if (p.empty() || p.find('\0') != std::string_view::npos ||
        !g_utf8_validate(p.data(), static_cast<gssize>(p.size()), nullptr))
      continue;
    gchar* abs = g_canonicalize_filename(std::string(p).c_str(), nullptr);
    out.emplace_back(abs);
    g_free(abs);
  }
  return out;
}

// --- folder chooser ---

std::optional<std::string> choose_folder_dialog() {
  std::optional<std::string> result;
  RunOnMainAndWait([&] {
    GtkWidget* parent = MainWindow();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Select Folder to Index", parent != nullptr && gtk_widget_get_visible(parent) ? GTK_WINDOW(parent) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "Select", GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // "Select" is the default button (Enter confirms), and the dialog opens in the home folder
    // rather than the recent-files view, where there is no folder to select.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      // A folder whose name has no UTF-8 form counts as no choice.
      if (name != nullptr && g_utf8_validate(name, -1, nullptr)) result = name;
      g_free(name);
    }
    gtk_widget_destroy(dialog);
  });
  return result;
}

std::string ChooseFolder() { return choose_folder_dialog().value_or(""); }

// --- clipboard ---

void copy_files_to_pasteboard(const std::vector<std::string>& list, int /*cut: recorded by the server*/) {
  std::vector<std::string> paths = CleanPathList(list);
  RunOnMainAndWait([&] {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Cleared always, also when nothing is written afterwards; clearing gives up the clipboard
    // only when this program holds it, so another program's contents are replaced by nothing.
    gtk_clipboard_clear(clip);
    if (paths.empty()) {
      gtk_clipboard_set_text(clip, "", 0);
      return;
    }
    auto* data = new ClipData{.gnomeCopied = "copy"};
    for (size_t i = 0; i < paths.size(); ++i) {
      gchar* uri = g_filename_to_uri(paths[i].c_str(), nullptr, nullptr);
      if (uri == nullptr) continue;
      data->uriList += std::string(uri) + "\r\n";
      data->gnomeCopied += "\n" + std::string(uri);
      g_free(uri);
      if (i > 0) data->plain += '\n';
      data->plain += paths[i];
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, kGnomeCopied);
    gtk_target_list_add(list, gdk_atom_intern_static_string("text/plain"), 0, kPlain);
    gtk_target_list_add_text_targets(list, kText);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    const bool set = gtk_clipboard_set_with_data(clip, targets, static_cast<guint>(count), clipGet, clipClear, data);
    gtk_target_table_free(targets, count);
    if (!set) {
      delete data;
      return;
    }
    // A clipboard manager may keep every form once the program has ended.
    gtk_clipboard_set_can_store(clip, nullptr, 0);
  });
}

void CopyFilesToPasteboard(const std::vector<std::string>& paths, bool cut) {
  copy_files_to_pasteboard(paths, cut ? 1 : 0);
}

// --- share ---

void share_files_picker(const std::vector<std::string>& list) {
  std::vector<std::string> paths = CleanPathList(list);
  if (paths.empty()) return;
  std::vector<std::string> argv = {"xdg-email"};
  for (const auto& p : paths) {
    argv.push_back("--attach");
    argv.push_back(p);
  }
  // Started and not waited for; the server never learns whether anything was shared.
  (void)platform::StartDetached(argv, {.quiet = true});
}

void ShareFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  share_files_picker(paths);
}

// --- hot key ---

int register_option_space_hotkey() {
  int ok = 0;
  // X key grabs are made by the main loop's display connection, so the work runs there.
  RunOnMainAndWait([&] {
    std::lock_guard lock(hotKeyMu);
    if (hotKeyBound) {
      ok = 1;
      return;
    }
    const guint quiet = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, dropLogMessage, nullptr);
    const bool bound = keybinder_bind(kHotKey, hotkey_handler, nullptr);
    g_log_remove_handler(nullptr, quiet);
    if (bound) {
      hotKeyBound = true;
      hotKeyEnabled = true;
      ok = 1;
    }
  });
  return ok;
}

void unregister_option_space_hotkey() {
  RunOnMainAndWait([&] {
    std::lock_guard lock(hotKeyMu);
    if (hotKeyBound) {
      keybinder_unbind(kHotKey, hotkey_handler);
      hotKeyBound = false;
    }
    hotKeyEnabled = false;
  });
}

int is_hotkey_enabled() {
  std::lock_guard lock(hotKeyMu);
  return hotKeyEnabled ? 1 : 0;
}

bool SetGlobalHotkeyEnabled(bool enabled) {
  if (enabled) return register_option_space_hotkey() != 0;
  unregister_option_space_hotkey();
  return true;
}

bool IsGlobalHotkeyEnabled() { return is_hotkey_enabled() != 0; }

}  // namespace gui
