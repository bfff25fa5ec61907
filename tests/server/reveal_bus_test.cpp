// Reveal through a file manager on a private session bus (a dbus-daemon of the test's own and a
// stand-in org.freedesktop.FileManager1 service), and the fallback once the service is gone.
#include <gio/gio.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "platform/process.h"
#include "support/routes_harness.h"

namespace vztest {
namespace {

using namespace server;
namespace fs = std::filesystem;

// Filled once by SessionBus::SetUp, then read by FakeFileManager::run to reach the same private
// bus and by TearDown to stop the daemon.
pid_t g_busPid = 0;
std::string g_busAddress;

// Starts a session bus before any thread, in the routes' world, whose bus address it overrides.
class SessionBus : public ::testing::Environment {
 public:
  // Runs as a global environment, so the daemon exists before any test's threads or connections.
  // The address must be exported before the routes make their first bus call.
  void SetUp() override {
    EnterRoutesWorld();
    // With --fork and both print options aimed at stdout, the captured output holds the address on
    // its first line and the pid on its second.
    auto r = platform::Run({"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"},
                           {.captureOutput = true});
    ASSERT_TRUE(r.ok()) << r.err.message();
    std::istringstream out(r.value.output);
    std::getline(out, g_busAddress);
    std::string pid;
    std::getline(out, pid);
    ASSERT_FALSE(g_busAddress.empty()) << r.value.output;
    g_busPid = std::stoi(pid);
    // Overwrite is 1, replacing the unreachable address set up by EnterRoutesWorld, so the
    // server's reveal route finds this bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", g_busAddress.c_str(), 1);
  }
  void TearDown() override {
    if (g_busPid > 0) kill(g_busPid, SIGTERM);
  }
};
::testing::Environment* const kBus = ::testing::AddGlobalTestEnvironment(new SessionBus);

// A stand-in file manager: records the URIs of each ShowItems call. Serves on its own thread.
class FakeFileManager {
 public:
  // Blocks until run() has tried to connect and claim the name. After construction, owned()
  // therefore reads a settled value.
  FakeFileManager() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // The quit is queued on the loop's own context, so it runs on the serving thread. Only after
    // that is joining and unreffing possible.
    g_main_context_invoke(ctx_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool owned() const { return owned_; }
  std::vector<std::string> uris() {
    std::lock_guard lock(mu_);
    return uris_;
  }

 private:
  // Any method call is answered with an empty reply, so the caller never waits for a timeout. Only
  // ShowItems records its URI array, under mu_, because the test reads uris() from another thread.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* it = nullptr;
      const gchar* startup = nullptr;
      // The &s borrows the startup string from params, but the iterator is a new allocation and
      // must be freed.
      g_variant_get(params, "(as&s)", &it, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(fm->mu_);
      while (g_variant_iter_loop(it, "&s", &uri)) fm->uris_.emplace_back(uri);
      g_variant_iter_free(it);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // Pushing ctx_ as thread default makes the connection dispatch incoming calls on this thread's
  // loop.
  void run() {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        g_busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    guint reg = 0;
    if (conn) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
      reg = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // owned_ becomes true only when the bus answers RequestName with reply code 1. A failed or
      // timed-out call leaves it false.
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    if (err) g_error_free(err);
    {
      std::lock_guard lock(mu_);
      // Set even when the connection failed, so the constructor never hangs. In that case owned_
      // stays false and the test's assertion reports it.
      ready_ = true;
    }
    cv_.notify_all();
    // Runs until the destructor's quit, then unregisters and closes, which releases the name on
    // the bus.
    if (conn) g_main_loop_run(loop_);
    if (conn) {
      g_dbus_connection_unregister_object(conn, reg);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> uris_;
};

using RevealBusTest = RoutesTest;

// While the fake holds the name, the route's call must reach it, with the space and #
// percent-encoded in the file URI. After the fake is destroyed the bus still answers, and the
// route falls back to opening the containing folder.
TEST_F(RevealBusTest, TheFileManagerShowsTheItemAndTheFolderOpensWhenNoneAnswers) {
  WriteFile(path("a b#.txt"), "x");
  {
    FakeFileManager fm;
    ASSERT_TRUE(fm.owned());
    EXPECT_EQ(post("/api/reveal", nlohmann::json{{"path", path("a b#.txt")}}).body, "{\"success\":true}\n");
    // The call is answered before the route replies.
    EXPECT_EQ(fm.uris(), std::vector<std::string>{"file://" + dir_ + "/a%20b%23.txt"});
  }
  // The bus is there but nobody owns the name any more.
  EXPECT_EQ(post("/api/reveal", nlohmann::json{{"path", path("a b#.txt")}}).body, "{\"success\":true}\n");
  // Polled rather than read once, because the fallback's xdg-open stub may log its line after the
  // reply has arrived.
  EXPECT_EQ(WaitForCalls(1), std::vector<std::string>{"xdg-open|" + dir_});
}

}  // namespace
}  // namespace vztest
