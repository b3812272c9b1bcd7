// The test bridge server as a process of its own: hostile command messages are answered, it keeps serving, and the
// window's thread stays free while the Trash empties.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "shared.h"
#include "test_harness.h"
#include "fixture_home.h"
#include "loopback.h"
#include "testkit.h"

extern char** environ;

namespace {

// bridge_server started on a free port, stopped when this goes away.
class BridgeServer {
 public:
  BridgeServer() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = DRAVELLE_BRIDGE_SERVER, ui = DRAVELLE_UI_DIR;
    char* argv[] = {program.data(), const_cast<char*>("--ui"), ui.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string said;
    char buf[256];
    // The parent's write end of the pipe is already closed, so if the server exits before printing
    // a line, read returns 0 and the loop ends instead of waiting out the poll. If the pipe or the
    // spawn failed, pid_ is -1, nothing is read, and port_ stays 0.
    pollfd p{out[0], POLLIN, 0};
    // Reading stops at the first newline, at end of output, or after 60 seconds with nothing to
    // read. Only the first line matters.
    while (pid_ > 0 && said.find('\n') == std::string::npos && ::poll(&p, 1, 60'000) == 1) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // This is a prefix check. substr(10) skips the ten characters of "LISTENING ", and stoi stops
    // at the line end, so "LISTENING 5123\n" gives 5123. Any other first line leaves port_ at 0,
    // which the tests assert against.
    if (said.rfind("LISTENING ", 0) == 0) port_ = std::stoi(said.substr(10));
  }
  // SIGTERM asks the server to stop, and waitpid blocks until it has exited and reaps it, so each
  // test ends with its server gone.
  ~BridgeServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

  // The whole answer to one POST of `body` to `path`; "" when the connection broke.
  std::string post(const std::string& path, const std::string& body) const {
    // Each call opens a new connection to the loopback port. Because the answer is read until the
    // peer closes or stays silent for 60 seconds, the result is whatever the server wrote before
    // closing.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      testkit::send_all(fd, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 60'000) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return answer;
  }
  // The JSON body of the answer to one command.
  std::string invoke(const std::string& message) const {
    const std::string answer = post("/__invoke", message);
    // The body starts after the first blank line. An answer without one, such as the empty string
    // from a broken connection, becomes "no answer", which matches no expected row.
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "no answer" : answer.substr(body + 4);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(BridgeServer, ArgumentsNestedTooDeeplyAreAnsweredAndTheServerGoesOn) {
  testkit::FixtureHome home;
  testkit::ScopedEnv env_home{"HOME", home.home().string()};
  BridgeServer server;
  ASSERT_GT(server.port(), 0) << "the server did not start";
  const std::string refused = nlohmann::json{{"error", dravelle::app::kTooDeepText}}.dump();
  struct Row {
    const char* label;
    std::string message;
    std::string expected;
  };
  // deep(n) nests n arrays, so deep(2) is "[[]]". One level past kMaxArgsDepth must already be
  // refused.
  const auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Row order matters: the ordinary call comes last, so it shows that the server still answers
  // after the refusals.
  const Row rows[] = {
      {"200,000 levels to a main-thread command", R"({"name":"cancel_op","args":{"x":)" + deep(200'000) + "}}",
       refused},
      {"200,000 levels to an asynchronous command", R"({"name":"clean","args":{"ids":)" + deep(200'000) + "}}",
       refused},
      {"one level over the bound", R"({"name":"cancel_op","args":)" + deep(dravelle::app::kMaxArgsDepth + 1) + "}",
       refused},
      {"and then an ordinary call", R"({"name":"cancel_op","args":{}})", R"({"ok":null})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(server.invoke(r.message), r.expected);
  }
}

namespace fs = std::filesystem;
using nlohmann::json;
using dravelle::app::testing::clean_args;

std::string call(const BridgeServer& server, const char* name, const json& args = json::object()) {
  return server.invoke(json{{"name", name}, {"args", args}}.dump());
}

std::string refusal(const char* text) { return json{{"error", text}}.dump(); }

TEST(BridgeServer, OtherCommandsAnswerWhileTheTrashEmpties) {
  testkit::FixtureHome home;
  home.developer();
  // A Trash of many small files, as a DerivedData moved there leaves it.
  for (int i = 0; i < 2000; ++i) testkit::write_file(home / ".Trash/DerivedData" / ("f" + std::to_string(i)), "x");
  // Finder holds the emptying until the test lets it go: what answers meanwhile
  // answered while the Trash was being emptied, however fast the machine.
  testkit::Gate finder;
  testkit::ScopedEnv env_home{"HOME", home.home().string()};
  testkit::ScopedEnv env_path{"PATH", testkit::path_with_standins()};
  testkit::ScopedEnv env_gate{"DRAVELLE_FAKE_FINDER_EMPTY_GATE", finder.folder().string()};
  BridgeServer server;
  ASSERT_GT(server.port(), 0) << "the server did not start";

  // Parsing with exceptions off yields a discarded value on bad JSON. contains("ok") then fails,
  // and the dump shows what came back.
  const json report = json::parse(call(server, "scan_disk"), nullptr, false);
  ASSERT_TRUE(report.contains("ok")) << report.dump();
  std::vector<std::string> ids;
  for (const auto& item : report["ok"]["items"])
    if (item["selectable"].get<bool>() && item["action"] == "trash") ids.push_back(item["id"]);
  ASSERT_GE(ids.size(), 2u);
  const json cleaned = json::parse(call(server, "clean", clean_args({ids[0]})), nullptr, false);
  ASSERT_TRUE(cleaned.contains("ok")) << cleaned.dump();
  const std::string cleanup = cleaned["ok"]["cleanup_id"];

  std::atomic<bool> emptied{false};
  std::string empty_answer;
  // empty_trash runs on its own thread because its answer is held back until the Finder gate
  // opens. The main thread can then send other commands meanwhile.
  std::thread emptying([&] {
    empty_answer = call(server, "empty_trash", {{"confirm", true}});
    emptied = true;
  });
  // If an ASSERT returns early, this destructor still opens the gate and joins the thread. Without
  // it, the std::thread would be destroyed while joinable, which calls std::terminate.
  struct Finish {
    const testkit::Gate& gate;
    std::thread& thread;
    ~Finish() {
      gate.release();
      if (thread.joinable()) thread.join();
    }
  } finish{finder, emptying};
  ASSERT_TRUE(finder.wait_reached()) << "Finder was never asked to empty the Trash";

  const std::string disk = call(server, "disk");
  ASSERT_EQ(disk.rfind("{\"ok\":", 0), 0u) << disk;
  // emptied is set only after empty_trash has answered. Its still being false proves disk was
  // served during the Empty.
  EXPECT_FALSE(emptied) << "disk answered only after the Empty";

  const auto before = testkit::tree_contents(home.home());
  struct Row {
    const char* label;
    const char* command;
    json args;
    std::string expected;
  };
  const Row rows[] = {
      {"a second Empty", "empty_trash", {{"confirm", true}}, refusal(dravelle::app::kAlreadyEmptyingText)},
      {"a clean", "clean", clean_args({ids[1]}), refusal(dravelle::app::kTrashEmptyingText)},
      {"an undo", "undo", {{"cleanupId", cleanup}}, refusal(dravelle::app::kTrashEmptyingText)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(call(server, r.command, r.args), r.expected);
  }
  // The refused commands must leave the home folder exactly as it was, byte for byte.
  EXPECT_EQ(testkit::tree_contents(home.home()), before) << "nothing moved while the Trash emptied";
  EXPECT_FALSE(emptied);

  finder.release();
  emptying.join();
  // Once the gate opens, the pending Empty finishes normally and the Trash ends up with no
  // entries.
  EXPECT_EQ(empty_answer, R"({"ok":null})");
  EXPECT_TRUE(fs::is_empty(home / ".Trash"));
}

}  // namespace
