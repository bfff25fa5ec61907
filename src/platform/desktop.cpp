#include "platform/desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/paths.h"
#include "platform/process.h"

namespace platform {

namespace {

// A file manager that is being started by D-Bus activation may take a few seconds to answer.
constexpr int kShowItemsTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e) g_error_free(e);
  }
};

// The session bus address without ever letting GLib start a helper process (dbus-launch
// autolaunch): the environment's address, else the per-user socket in XDG_RUNTIME_DIR.
std::string sessionBusAddress() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return addr;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  std::string socket = base::JoinPath(runtime, "bus");
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  std::unique_ptr<char, GFreeDeleter> escaped(g_dbus_address_escape_value(socket.c_str()));
  return std::string("unix:path=") + escaped.get();
}

// True when a file manager on the session bus accepted the ShowItems call.
bool showItemsOverDBus(const std::string& path) {
  std::string address = sessionBusAddress();
  if (address.empty()) return false;
  GErrorHolder err;
  // A private connection: closing the shared one (or the bus going away under it) must never
  // end the program, which the shared connection does by default.
  std::unique_ptr<GDBusConnection, GObjectUnref> conn(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err.e));
  if (!conn) return false;

  std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, GFreeDeleter> uri(g_file_get_uri(file.get()));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  GVariant* reply = g_dbus_connection_call_sync(
      conn.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &err.e);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  return reply != nullptr;
}

}  // namespace

base::Error OpenWithDefault(const std::string& target) {
  return StartDetached({"xdg-open", target}, {.quiet = true});
}

base::Error RevealItem(const std::string& path) {
  // GIO would read the path up to its NUL and show another item.
  if (path.find('\0') != std::string::npos) return base::Error::FromErrno(EINVAL, "reveal", path);
  if (showItemsOverDBus(path)) return {};
  return OpenWithDefault(base::DirName(path));
}

base::Error OpenTerminal(const std::string& folder) {
  std::vector<std::string> candidates;
  if (const char* t = std::getenv("TERMINAL"); t && *t) candidates.emplace_back(t);
  for (const char* name : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"})
    candidates.emplace_back(name);
  std::string program;
  for (const auto& name : candidates) {
    if (FindInPath(name, &program)) break;
    program.clear();
  }
  if (program.empty()) return base::Error::New("no terminal emulator found");
  // The emulator opens its shell in its own working folder; a folder that cannot be entered
  // would otherwise surface as a misleading start failure of the emulator itself.
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return base::Error::FromErrno(errno, "chdir", folder);
  if (!S_ISDIR(st.st_mode)) return base::Error::FromErrno(ENOTDIR, "chdir", folder);
  return StartDetached({program}, {.workdir = folder, .quiet = true});
}

}  // namespace platform
