// The crash hook in real crashing child processes, and the next start sending
// what it left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <fcntl.h>

#include "diagnostics/crash_hook.hpp"
#include "diagnostics/crash_reports.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

using namespace vpos;
namespace fs = std::filesystem;
using vpos::testing::HttpReply;
using vpos::testing::HttpsServer;

namespace {

// Forks children that crash or write a report on purpose, then inspects from the parent what they
// left on disk. A test first lays out consent and installation id with prepare, since the hook
// reports only when both are there. The child installs the hook before running its body, and the
// parent reads the wait status and then loads panic.json. The last test carries such a report
// through an upload to a local HTTPS server.
const std::string kInstallationId = "0190a5b2-0000-7000-8000-00000000abcd";

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Leaving out the id lets a test see whether a crash would create one; the folder and consent file
// are written in either case.
void prepare(const fs::path& app, bool consent, bool with_id = true) {
  fs::create_directories(app / "diagnostics");
  put(app / "diagnostics" / "consent", consent ? "enabled" : "disabled");
  if (with_id) put(app / "diagnostics" / "installation-id", kInstallationId);
}

// Runs body in a forked child that first installs the hook; returns the wait status.
int crash_child(const fs::path& app, const std::function<void()>& body) {
  // The crash has to happen in a separate process, because the signal that ends it would otherwise
  // end the test run. The runtime is built inside the child, from the files prepare wrote.
  pid_t pid = ::fork();
  if (pid == 0) {
    install_panic_hook(build_desktop_diagnostics_runtime(app));
    body();
    ::_exit(0);
  }
  // This is the raw wait status, to be taken apart with WIFSIGNALED, WTERMSIG or WIFEXITED. A body
  // that returns shows up as a normal exit with code 0, not as a signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void segfault() {
  // Both the pointer and its target are volatile, so the compiler must really load the null
  // pointer and store through it instead of dropping the write.
  volatile int* volatile p = nullptr;
  *p = 1;
}

[[noreturn]] void uncaught() { throw std::runtime_error("boom"); }

}  // namespace

TEST(CrashHook, FatalSignalsAndTerminateLeaveOneReport) {
  // The exception is thrown on its own thread because one leaving a thread's function calls
  // std::terminate, which aborts; thrown directly in the body, it could be caught by the test
  // framework further up the stack. That is why its expected signal is SIGABRT.
  struct Case {
    const char* name;
    std::function<void()> body;
    int signal;
  } cases[] = {
      {"abort", [] { std::abort(); }, SIGABRT},
      {"segfault", segfault, SIGSEGV},
      {"uncaught exception", [] { std::thread(uncaught).join(); }, SIGABRT},
      {"floating-point trap", [] { ::raise(SIGFPE); }, SIGFPE},
  };
  for (const auto& c : cases) {
    vpos::testing::TempDir app;
    prepare(app.path(), true);
    int status = crash_child(app.path(), c.body);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " exit " << WEXITSTATUS(status);
    // The hook must not swallow the crash: the parent still sees the original signal after the
    // report was written.
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;

    fs::path report = app / "diagnostics" / "panic.json";
    auto event = load_spooled_event(report);
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->error_type, "native_panic");
    // The message is the same for each cause, so the exception text "boom" does not reach the
    // report.
    EXPECT_EQ(event->error_message, "unexpected_error");
    EXPECT_EQ(event->product, "vorthanepos");
    EXPECT_EQ(event->os, "linux");
    EXPECT_EQ(event->device_hash, kInstallationId);
    EXPECT_FALSE(event->stack_trace);
    // In the 8-4-4 grouping of a UUID, index 14 is the first digit of the third group, which holds
    // the version.
    EXPECT_EQ(event->event_id[14], '7') << "UUID v7";
    EXPECT_FALSE(fs::exists(app / "diagnostics" / "panic.pending"));
    struct stat st;
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(list_spool_files(app / "diagnostics").size(), 1u) << c.name;
  }
}

TEST(CrashHook, NoReportWithoutConsentOrInstallationId) {
  // The first pair has an id but no consent, the second has consent but no id; either gap alone
  // must suppress the report.
  for (auto [consent, with_id] : {std::pair{false, true}, std::pair{true, false}}) {
    vpos::testing::TempDir app;
    prepare(app.path(), consent, with_id);
    int status = crash_child(app.path(), [] { std::abort(); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(list_spool_files(app / "diagnostics").empty()) << consent;
    EXPECT_EQ(fs::exists(app / "diagnostics" / "installation-id"), with_id) << "the hook never creates an id";
  }
}

TEST(CrashHook, CreatesTheSpoolFolderAndChainsToThePreviousHandler) {
  vpos::testing::TempDir app;
  prepare(app.path(), true);
  // Consent and id live in the folder; the hook must rebuild a removed spool.
  auto rt = new_diagnostics_runtime(app / "spool" / "deeper", app / "diagnostics" / "consent",
                                    app / "diagnostics" / "installation-id", true);
  fs::path marker = app / "previous-ran";
  pid_t pid = ::fork();
  if (pid == 0) {
    // A lambda used as a signal handler cannot capture, so the path sits in a static. It is built
    // before the crash, leaving only open and close to run inside the handler.
    static std::string marker_path = marker.string();
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      int fd = ::open(marker_path.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0) ::close(fd);
    };
    ::sigaction(SIGABRT, &sa, nullptr);
    // Installed after the test's own SIGABRT handler, so that handler is the previous one the hook
    // has to pass control to. It returns, and abort then still ends the process with SIGABRT.
    install_panic_hook(rt);
    std::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(load_spooled_event(app / "spool" / "deeper" / "panic.json"));
}

TEST(CrashHook, KnownLocationIsRecordedWhenItIsABareSourceFile) {
  for (auto [location, expected] :
       {std::pair<const char*, const char*>{"crash_hook_test.cpp:42:7", "crash_hook_test.cpp:42:7"},
        {"src/diagnostics/x.cpp:1:1", nullptr}}) {
    vpos::testing::TempDir app;
    prepare(app.path(), true);
    int status = crash_child(app.path(), [location = location] {
      // Calls the writer directly, without a signal, so the child ends by its own exit. A location
      // with a directory part still gives a report, but without a stack trace.
      write_panic_report(location);
      ::_exit(3);
    });
    ASSERT_TRUE(WIFEXITED(status));
    auto event = load_spooled_event(app / "diagnostics" / "panic.json");
    ASSERT_TRUE(event);
    if (expected) EXPECT_EQ(event->stack_trace, expected);
    else EXPECT_FALSE(event->stack_trace);
  }
}

TEST(CrashHook, NextStartSendsTheCrashReport) {
  vpos::testing::TempDir app;
  prepare(app.path(), true);
  // A leftover pending file from an earlier crash must not stop the new crash from producing its
  // report.
  put(app / "diagnostics" / "panic.pending", "half-written by an earlier crash");
  int status = crash_child(app.path(), segfault);
  ASSERT_TRUE(WIFSIGNALED(status));

  HttpsServer server;
  server.on("POST", "/api/telemetry/crash", [](const vpos::testing::HttpRequest& r) {
    // The reply echoes the event id it was sent, which the sender needs before it deletes the
    // report.
    auto body = json::parse(r.body);
    return HttpReply::json(200, json{{"ok", true}, {"event_id", body["event_id"]}}.dump());
  });
  // Built in the parent after the child has died, just as a restarted program would find the
  // folder.
  auto rt = build_desktop_diagnostics_runtime(app.path());
  EXPECT_TRUE(rt->enabled);
  MakerApi api{server.base_url(), ApiCallOptions{std::chrono::seconds(30), server.ca_file().string()}};
  upload_pending_reports_tick(*rt, api);
  auto sent = server.requests_to("/api/telemetry/crash");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["error_type"], "native_panic");
  EXPECT_EQ(body["device_hash"], kInstallationId);
  EXPECT_FALSE(fs::exists(app / "diagnostics" / "panic.json"));
}
