#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

// A failure to launch is reported as a test failure and a default Output is returned, so callers
// can still read its fields without a second branch.
dravelle::proc::Output open_tool(const std::vector<std::string>& a) {
  auto r = dravelle::proc::run((testkit::platform_dir() / "open").string(), a);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : dravelle::proc::Output{};
}

// Polls every 10 ms for at most 500 rounds, about five seconds, because a detached program writes
// its file at some later moment; the final exists() covers a file that arrives during the last
// sleep.
bool wait_for(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

TEST(OpenStandin, RecordsEachRequestWhenALogIsNamed) {
  TempDir tmp;
  const fs::path log = tmp / "open.log";
  ScopedEnv log_env("DRAVELLE_OPEN_LOG", log.string());
  // The last request shows that an embedded line break is written as it stands, so one request
  // whose path holds a newline spans two lines of the log.
  const std::vector<std::vector<std::string>> requests = {
      {"https://example.invalid/help?a=1&b=2"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
      {"-R", (tmp / "some file.txt").string()},
      {"-n", (tmp / "Dravelle.app").string()},
      {"/path with\nline break"},
  };
  for (const auto& r : requests) EXPECT_TRUE(open_tool(r).success());
  EXPECT_EQ(testkit::read_file(log),
            "https://example.invalid/help?a=1&b=2\n"
            "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n"
            "-R\t" + (tmp / "some file.txt").string() + "\n"
            "-n\t" + (tmp / "Dravelle.app").string() + "\n"
            "/path with\nline break\n");
  EXPECT_FALSE(fs::exists(tmp / "Dravelle.app")) << "recording starts nothing";
}

TEST(OpenStandin, NewCopyStartsTheBundlesOneProgramDetached) {
  TempDir tmp;
  ScopedEnv log_env("DRAVELLE_OPEN_LOG", std::nullopt);
  const fs::path bundle = tmp / "My App.app";
  const fs::path program = bundle / "Contents/MacOS/myapp";
  const fs::path marker = tmp / "started";
  testkit::write_file(program, "#!/bin/sh\necho \"$$ $PPID\" > '" + marker.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  // This file is not made executable, so bundle_program still counts exactly one executable in
  // Contents/MacOS; with two, it would return an empty path.
  testkit::write_file(bundle / "Contents/MacOS/readme.txt", "not runnable");

  auto out = open_tool({"-n", bundle.string()});
  EXPECT_TRUE(out.success()) << out.err;
  ASSERT_TRUE(wait_for(marker));

  // A program file stands for its bundle.
  fs::remove(marker);
  // A regular executable file is returned by bundle_program as it is, so the same marker appears
  // without any Contents/MacOS lookup.
  out = open_tool({"-n", program.string()});
  EXPECT_TRUE(out.success()) << out.err;
  EXPECT_TRUE(wait_for(marker));
}

TEST(OpenStandin, WhatItStartsKeepsNothingOfTheCaller) {
  TempDir tmp;
  ScopedEnv log_env("DRAVELLE_OPEN_LOG", std::nullopt);
  // DISPLAY and a fake xdg-open placed first on PATH make has_desktop true, so desktop_open starts
  // this script in place of a real opener.
  ScopedEnv display("DISPLAY", ":99");
  const fs::path seen = tmp / "seen";
  // The desktop's opener reports its session, its standard streams and every descriptor it has.
  testkit::write_file(tmp / "bin/xdg-open",
                      "#!/bin/sh\n"
                      "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                      "all=$(ls -l /proc/$$/fd)\n"
                      "printf '%s\\n%s\\n%s\\n' \"$sid\" \"$streams\" \"$all\" > '" + seen.string() + ".part'\n"
                      "mv '" + seen.string() + ".part' '" + seen.string() + "'\n");
  fs::permissions(tmp / "bin/xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
  // The stand-in is handed a descriptor it does not know of (as a lock file or
  // a socket of whoever ran it would be) on top of its standard streams.
  const fs::path held = tmp / "held.lock";
  testkit::write_file(held, "");
  auto out = dravelle::proc::run("/bin/sh", {"-c", "exec \"$0\" \"$1\" 7>>\"$2\"", (testkit::platform_dir() / "open").string(),
                                            "https://example.invalid/", held.string()});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->success()) << out->err;
  // The script writes its report to a .part file and renames it, so once the name exists the whole
  // report is there.
  ASSERT_TRUE(wait_for(seen));

  std::istringstream report(testkit::read_file(seen));
  std::string sid, line;
  std::getline(report, sid);
  // Field 6 of /proc/<pid>/stat is the session id; setsid in the first child makes it differ from
  // the test's own.
  EXPECT_NE(sid, std::to_string(::getsid(0))) << "not in a session of its own";
  for (int fd = 0; fd <= 2; ++fd) {
    std::getline(report, line);
    EXPECT_EQ(line, "/dev/null") << "standard stream " << fd;
  }
  // The rest is the ls -l listing of every descriptor of the opener, and none may lead to
  // held.lock.
  const std::string rest(std::istreambuf_iterator<char>(report), {});
  EXPECT_EQ(rest.find(held.string()), std::string::npos) << rest;
}

TEST(OpenStandin, RefusesWhatItCannotDo) {
  TempDir tmp;
  ScopedEnv log_env("DRAVELLE_OPEN_LOG", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  // An empty MacOS folder holds no executable, so -n fails just as for a bundle that does not
  // exist; with no DISPLAY, an address or folder is dropped and still counts as success.
  fs::create_directories(tmp / "Empty.app/Contents/MacOS");
  struct Row {
    const char* label;
    std::vector<std::string> args;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"no arguments", {}, false},
      {"bundle without a program", {"-n", (tmp / "Empty.app").string()}, false},
      {"missing bundle", {"-n", (tmp / "None.app").string()}, false},
      {"reveal of a missing file", {"-R", (tmp / "none").string()}, false},
      {"unknown switch", {"-x", "a"}, false},
      {"address without a desktop", {"https://example.invalid/"}, true},
      {"folder without a desktop", {tmp.path().string()}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(open_tool(r.args).success(), r.ok);
  }
}

}  // namespace
