/*
 * Runs the vantrel executable under a temporary home folder, waits until vantrel::discover finds
 * its endpoint file, then talks to it over loopback TCP. Agent owns the child process: HOME and
 * the page port are set only while it spawns, and stop or the destructor signals and reaps it.
 * Each test checks one behaviour: answering plain and plan prompts, refusing bad tokens, rejecting
 * malformed requests with the right status, removing its endpoint file when it ends, and never
 * writing through a symlink. send_raw skips the client so tests can send bytes the client would
 * never build.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_plan.h"
#include "ai_prompt.h"
#include "testkit.h"
#include "vantrel.h"

// Passed to posix_spawn so the child inherits the current environment, including the ScopedEnv
// overrides active at spawn time.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace dravelle;
using namespace std::chrono_literals;

// Exact text parse_reply must give for a 403 reply; compared verbatim for each rejected token.
constexpr const char* kRejected = "Vantrel did not accept the request. Restart Vantrel, then try again.";

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding to port 0 lets the kernel pick a free port; getsockname reads it back, and the socket
  // is closed so the agent can bind that port later.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Uses posix_spawn, not posix_spawnp, so argv[0] must be a full path (hence "/bin/sleep"). Returns
// -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

// The exit status of `pid` once it ends within `limit`; none when it is still running.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // A normal exit gives its status; a signal death gives 128 plus the signal, so SIGKILL (9)
    // reads as 137.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Polls every 20 ms, so a 5 s limit is about 250 checks.
    std::this_thread::sleep_for(20ms);
  }
}

// The stand-in agent running for one home folder, stopped (and reaped) at the end.
struct Agent {
  // Members initialise in declaration order, so tmp must come before home and home before file.
  testkit::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path file = home / ".orvanta/vantrel-ask.json";
  // Chosen once and kept across restarts through start().
  std::uint16_t page_port = free_port();
  pid_t pid = -1;

  explicit Agent(std::optional<pid_t> parent = std::nullopt) {
    fs::create_directories(home);
    start(parent);
  }
  void start(std::optional<pid_t> parent = std::nullopt) {
    // Both variables are restored when start returns; the child has already copied them.
    testkit::ScopedEnv home_env{"HOME", home.string()};
    testkit::ScopedEnv page_env{"DRAVELLE_VANTREL_PAGE_PORT", std::to_string(page_port)};
    std::vector<std::string> argv = {(testkit::platform_dir() / "vantrel").string()};
    if (parent) argv.insert(argv.end(), {"--parent-pid", std::to_string(*parent)});
    pid = spawn(argv);
  }
  // The endpoint once the agent answers, within a few seconds.
  std::optional<vantrel::Endpoint> ready() const {
    // 250 tries at 20 ms each gives roughly five seconds.
    for (int i = 0; i < 250; ++i) {
      auto found = vantrel::discover(home, vantrel::tcp_probe);
      if (found.endpoint) return found.endpoint;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::optional<int> stop(int sig = SIGTERM) {
    // Does nothing once stopped or never spawned, so the destructor after an explicit stop is
    // harmless.
    if (pid <= 0) return std::nullopt;
    ::kill(pid, sig);
    // Generous: sanitizer builds on a loaded machine can take seconds to wind down.
    auto code = wait_for(pid, 20s);
    // On timeout the process is killed and reaped so no zombie remains; the result is then none.
    if (!code) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Reset so a later stop or the destructor never signals a pid the system may have reused.
    pid = -1;
    return code;
  }
  ~Agent() { stop(SIGKILL); }
};

// symlink_status so a link, even a dangling one, counts as present without being followed.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Sends raw bytes to the agent and returns the whole reply.
std::string send_raw(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  // A failed connect returns an empty string. Otherwise it reads until the peer closes or errors,
  // so it depends on the agent closing after each reply.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(VantrelStandin, IsDiscoveredAndAnsweredThroughTheClient) {
  Agent agent;
  const auto ep = agent.ready();
  ASSERT_TRUE(ep) << "the agent never became ready";
  // The endpoint file must be a regular file with owner-only read and write (0600).
  struct stat st {};
  ASSERT_EQ(::lstat(agent.file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Leading spaces and a second line are sent; the reply must start with the fixed greeting and
  // quote only the trimmed first line.
  auto plain = vantrel::ask(*ep, "  Why is my disk full?\nSecond line.", 10s);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->rfind("This is Dravelle's local stand-in for Vantrel", 0), 0u) << *plain;
  EXPECT_NE(plain->find("\"Why is my disk full?\""), std::string::npos) << *plain;

  // The compact plan prompt comes back as a plan the review accepts.
  Report report;
  // One item marked safe-rebuilds and one marked review; the reviewed plan must propose only the
  // safe one.
  for (auto [id, verdict] : {std::pair{"npm|~/.npm", "safe-rebuilds"}, std::pair{"xcode|~/Archives", "review"}}) {
    Item i;
    i.id = id;
    // First five characters of the id, giving "npm|~" and "xcode".
    i.rule = std::string(id).substr(0, 5);
    i.name = id;
    i.path = "~/x";
    i.size_bytes = 2'000'000;
    i.verdict = verdict;
    i.selectable = true;
    report.items.push_back(i);
  }
  auto prompt = ai::vantrel_prompt("plan", report, std::nullopt, false, agent.home);
  ASSERT_TRUE(prompt.ok()) << prompt.error();
  auto plan = vantrel::ask(*ep, *prompt, 10s);
  ASSERT_TRUE(plan.ok()) << plan.error();
  auto review = ai::review_plan(report, ai::SentReport{"", ai::alias_table(report)}, *plan);
  ASSERT_TRUE(review.ok()) << review.error();
  EXPECT_EQ(review->propose_ids, std::vector<std::string>{"npm|~/.npm"});

  // Its local page answers on the page port.
  EXPECT_TRUE(vantrel::tcp_probe(agent.page_port));
  const std::string page = send_raw(agent.page_port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page;
  EXPECT_NE(page.find("Vantrel (stand-in)"), std::string::npos);
}

TEST(VantrelStandin, RefusesAWrongOrMissingToken) {
  Agent agent;
  const auto ep = agent.ready();
  ASSERT_TRUE(ep);
  const std::string body = vantrel::request_body("Hello?", 10);
  const std::string good_head = vantrel::request_head(*ep, body.size());
  // Built in the same form request_head uses, so erasing it from good_head leaves a head with no
  // token at all.
  const std::string token_line = "X-Vantrel-Ask-Token: " + ep->token + "\r\n";
  std::string missing = good_head;
  missing.erase(missing.find(token_line), token_line.size());
  // Near misses: the token minus its last character, and the token uppercased.
  std::string shorter = ep->token, other_case = ep->token;
  shorter.pop_back();
  for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* label;
    std::string head;
  };
  // Every row must be refused with 403 and read back as kRejected.
  const Row rows[] = {
      {"no token", missing},
      {"another token", vantrel::request_head({ep->port, "another-token-0123456789abcdef"}, body.size())},
      {"one character short", vantrel::request_head({ep->port, shorter}, body.size())},
      {"other letter case", vantrel::request_head({ep->port, other_case}, body.size())},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto http = vantrel::parse_http(send_raw(ep->port, r.head + body));
    ASSERT_TRUE(http.ok()) << http.error();
    EXPECT_EQ(http->status, 403);
    auto answer = vantrel::parse_reply(http->status, http->body);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kRejected);
  }
  // The right token still works afterwards.
  auto http = vantrel::parse_http(send_raw(ep->port, good_head + body));
  ASSERT_TRUE(http.ok()) << http.error();
  EXPECT_EQ(http->status, 200);
}

TEST(VantrelStandin, BoundsEveryRequest) {
  Agent agent;
  const auto ep = agent.ready();
  ASSERT_TRUE(ep);
  const std::string token = "X-Vantrel-Ask-Token: " + ep->token + "\r\n";
  struct Row {
    const char* label;
    std::string request;
    int status;
  };
  // Each row trips one check. The first never sends the blank line, so the agent must reject it on
  // size alone. "1e3" is not plain digits, and 13 is exactly the length of {"prompt":""}.
  const Row rows[] = {
      {"head without end", "POST /api/ask HTTP/1.1\r\nX-Pad: " + std::string(40'000, 'a'), 413},
      {"huge body announced", "POST /api/ask HTTP/1.1\r\n" + token + "Content-Length: 999999999999\r\n\r\n{}", 413},
      {"length not a number", "POST /api/ask HTTP/1.1\r\n" + token + "Content-Length: 1e3\r\n\r\n{}", 400},
      {"body not JSON", "POST /api/ask HTTP/1.1\r\n" + token + "Content-Length: 3\r\n\r\nabc", 400},
      {"no question", "POST /api/ask HTTP/1.1\r\n" + token + "Content-Length: 13\r\n\r\n{\"prompt\":\"\"}", 400},
      {"other path", "POST /api/other HTTP/1.1\r\n" + token + "Content-Length: 2\r\n\r\n{}", 404},
      {"other method", "GET /api/ask HTTP/1.1\r\n" + token + "\r\n", 405},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto http = vantrel::parse_http(send_raw(ep->port, r.request));
    ASSERT_TRUE(http.ok()) << http.error();
    EXPECT_EQ(http->status, r.status);
  }
  // Still answering after all that.
  EXPECT_TRUE(vantrel::ask(*ep, "Still there?", 10s).ok());
}

TEST(VantrelStandin, RemovesItsEndpointFileWhenItEnds) {
  // Each of these signals must give exit status 0 and leave no endpoint file.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Agent agent;
    ASSERT_TRUE(agent.ready());
    EXPECT_EQ(agent.stop(sig), 0);
    EXPECT_FALSE(present(agent.file));
  }
  {
    SCOPED_TRACE("parent gone");
    // A sleeping process acts as the parent; killing and reaping it must make the agent exit 0 by
    // itself.
    const pid_t parent = spawn({"/bin/sleep", "30"});
    ASSERT_GT(parent, 0);
    Agent agent(parent);
    ASSERT_TRUE(agent.ready());
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    EXPECT_EQ(wait_for(agent.pid, 20s), 0);
    // wait_for already reaped the agent, so pid is cleared before the destructor runs.
    agent.pid = -1;
    EXPECT_FALSE(present(agent.file));
  }
  {
    SCOPED_TRACE("a newer agent's file stays");
    Agent agent;
    ASSERT_TRUE(agent.ready());
    const fs::path newer = agent.home / ".orvanta/newer";
    // The rename swaps in a file the agent did not write; on exit it must leave that file in
    // place.
    testkit::write_file(newer, R"({"version":1,"port":4000,"token":"newer-agent-token-0123"})");
    fs::rename(newer, agent.file);
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(present(agent.file));
  }
}

TEST(VantrelStandin, NeverWritesThroughALink) {
  {
    SCOPED_TRACE("the file is a link");
    Agent agent;
    // Killed first so the test can lay down the link while no agent is running.
    agent.stop(SIGKILL);
    const fs::path target = agent.tmp / "target.json";
    testkit::write_file(target, "keep me");
    fs::create_directories(agent.file.parent_path());
    fs::create_symlink(target, agent.file);
    agent.start();
    ASSERT_TRUE(agent.ready());
    EXPECT_EQ(testkit::read_file(target), "keep me");
    // The link is replaced by a regular file rather than written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(agent.file)));
  }
  {
    SCOPED_TRACE("the folder is a link");
    Agent agent;
    agent.stop(SIGKILL);
    const fs::path elsewhere = agent.tmp / "elsewhere";
    fs::create_directories(elsewhere);
    // The first start already created .orvanta, so it must go before the link can take its name.
    fs::remove_all(agent.home / ".orvanta");
    fs::create_directory_symlink(elsewhere, agent.home / ".orvanta");
    agent.start();
    // With the folder itself a link the agent must exit with status 1 and write nothing into the
    // link's target.
    EXPECT_EQ(wait_for(agent.pid, 5s), 1);
    agent.pid = -1;
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

}  // namespace
