/*
 * Tests of proc::run and the text helpers that start real system programs (printf, sh, sleep, wc)
 * and check what run collects: output bytes, exit status, time limits, output caps, fed input and
 * the descriptors a child inherits. Several tests hand a shell script the wait script of a
 * testkit::Gate, so the child, or a process it starts, blocks until the test releases it. That
 * lets the test look at a child while it is still running, or keep its outputs held after it
 * exits. Runs that could hang get a 30-second limit from with_time_limit, so a wrong wait shows up
 * as a timeout.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "testkit.h"

namespace dravelle::proc {
namespace {

TEST(Process, RunsWithArgumentsNotThroughAShell) {
  // A shell would split "a b", expand "$HOME" and run "echo no"; the expected output shows each
  // argument reached printf unchanged.
  auto r = run("printf", {"%s|", "a b", "$HOME", "; echo no"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "a b|$HOME|; echo no|");
}

TEST(Process, FeedsStandardInputAndKeepsStderrAndStatus) {
  // cat only ends once standard input is closed after "hello", so the exit code 3 and the stderr
  // line also show that the input was closed.
  auto r = run("sh", {"-c", "cat; echo oops >&2; exit 3"}, [] { RunOptions o; o.stdin_data = "hello"; return o; }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
}

TEST(Process, MissingProgramIsAnErrorText) {
  auto r = run("dravelle-no-such-program", {});
  ASSERT_FALSE(r.ok());
  // A program that cannot be started is an error result carrying the operating system's text, not
  // an Output with a failing status.
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Process, TimeLimitAndOutputCap) {
  RunOptions o;
  o.timeout = std::chrono::milliseconds(200);
  // sleep 5 outlives the 200 ms limit and is killed, so it did not exit and success() is false.
  auto r = run("sleep", {"5"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());

  RunOptions cap;
  cap.max_output = 4;
  // Of the ten bytes only the first four are kept; the rest is read and dropped, so printf still
  // finishes.
  auto big = run("printf", {"0123456789"}, cap);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->out, "0123");
  EXPECT_TRUE(big->truncated);
}

using namespace std::chrono_literals;

RunOptions with_time_limit() {
  RunOptions o;
  o.timeout = 30s;  // only ever reached when the run waits for the wrong thing
  return o;
}

TEST(Process, WritesAllInputEvenAfterTheChildClosedItsOutputs) {
  testkit::TempDir tmp;
  RunOptions o = with_time_limit();
  // A million bytes is more than a pipe buffers, and the child closes its outputs first; a run
  // that stopped writing input once the outputs closed would leave wc short or blocked.
  o.stdin_data = std::string(1'000'000, 'i');  // far more than a pipe holds
  // "$0" is the count file's path, passed after the script; the count goes to a file because the
  // child's outputs are /dev/null.
  auto r = run("sh", {"-c", "exec >/dev/null 2>&1; wc -c > \"$0\"", (tmp / "count").string()}, o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(testkit::read_file(tmp / "count"), "1000000\n");
}

TEST(Process, KeepsWhatTheChildWroteWhenWhatItStartedHoldsItsOutputs) {
  struct Row {
    const char* label;
    const char* script;  // "$0" holds the code of a holder that waits for the gate
    int code;
    std::string out, err;
  };
  // Each holder inherits the child's outputs and blocks on the gate; run must return after the
  // child exits and keep only what the child wrote, so the fourth row's "late" lines are not
  // expected.
  const Row rows[] = {
      {"holder in the background", "printf answer; (eval \"$0\") & exit 0", 0, "answer", ""},
      {"holder in a session of its own", "printf answer; setsid sh -c \"$0\" & exit 0", 0, "answer", ""},
      {"holder of standard error, failing child", "echo bad >&2; (eval \"$0\") & exit 3", 3, "", "bad\n"},
      {"holder that writes once released", "printf answer; (eval \"$0\"; echo late; echo late >&2) & exit 0", 0,
       "answer", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    testkit::Gate gate;
    auto r = run("sh", {"-c", row.script, gate.wait_script()}, with_time_limit());
    // Released only after run has returned, so the holder keeps the outputs open for the whole
    // run.
    gate.release();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->timed_out) << "the run waited for the holder";
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->code, row.code);
    EXPECT_EQ(r->out, row.out);
    EXPECT_EQ(r->err, row.err);
  }
}

TEST(Process, ChildrenGetTheirThreeStandardStreamsOnly) {
  testkit::TempDir tmp;
  // Held the way a lock file or a socket of this process would be: not close-on-exec.
  const int held = ::open((tmp / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  // Being at least 3, it lies past the standard streams, so its absence in the child shows that
  // extra descriptors are not passed on.
  ASSERT_GE(held, 3);
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "captured" : "not captured");
    // The child tells its process id, then waits while its descriptors are looked at from here.
    testkit::Gate gate;
    const auto pid_file = tmp / (capture ? "pid-captured" : "pid-not-captured");
    RunOptions o = with_time_limit();
    o.capture = capture;
    // run blocks until the gate opens, so it is started on another thread while this one inspects
    // the child.
    auto running = std::async(std::launch::async, [&] {
      // The pid is written under a ".part" name and then moved, so the polling below never reads a
      // half-written number.
      return run("sh", {"-c", "echo $$ > \"$0.part\"; mv \"$0.part\" \"$0\"; eval \"$1\"", pid_file.string(),
                        gate.wait_script()},
                 o);
    });
    // Up to 6000 polls of 10 ms, about a minute.
    for (int i = 0; i < 6000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    std::map<int, std::string> fds;
    std::error_code ec;
    // Each entry of /proc/<pid>/fd is a descriptor number linking to what it is open on.
    const auto fd_dir = std::filesystem::path("/proc") / trim(testkit::read_file(pid_file)) / "fd";
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec))
      fds[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), ec).string();
    gate.release();
    auto r = running.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << r->err;
    std::string seen;
    // Targets are compared only when not captured: captured streams are pipes, while uncaptured
    // ones must all be /dev/null.
    for (const auto& [fd, target] : fds) seen += std::to_string(fd) + (capture ? "" : " " + target) + "\n";
    EXPECT_EQ(seen, capture ? "0\n1\n2\n" : "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
  }
  ::close(held);
}

TEST(Process, LossyUtf8AndTrim) {
  // 0xFF is never valid UTF-8 and becomes the three-byte U+FFFD; the valid two-byte é passes
  // through unchanged.
  EXPECT_EQ(lossy_utf8("ok\xff!"), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
}

}  // namespace
}  // namespace dravelle::proc
