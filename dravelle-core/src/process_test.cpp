#include "process.h"

#include <gtest/gtest.h>

namespace dravelle::proc {
namespace {

TEST(Process, RunsWithArgumentsNotThroughAShell) {
  auto r = run("printf", {"%s|", "a b", "$HOME", "; echo no"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "a b|$HOME|; echo no|");
}

TEST(Process, FeedsStandardInputAndKeepsStderrAndStatus) {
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
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(Process, TimeLimitAndOutputCap) {
  RunOptions o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = run("sleep", {"5"}, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());

  RunOptions cap;
  cap.max_output = 4;
  auto big = run("printf", {"0123456789"}, cap);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->out, "0123");
  EXPECT_TRUE(big->truncated);
}

TEST(Process, LossyUtf8AndTrim) {
  EXPECT_EQ(lossy_utf8("ok\xff!"), "ok\xEF\xBF\xBD!");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
}

}  // namespace
}  // namespace dravelle::proc
