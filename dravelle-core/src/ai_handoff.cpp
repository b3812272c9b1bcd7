/*
 * Keeps a folder under the home where another program picks up a prompt and a report and leaves a
 * plan.json, and decides when that file may be loaded. save_handoff writes both inputs with the
 * atomic write and deletes any earlier plan, so each round starts without one. poll_plan is then
 * called again and again with the same `seen` stamp, and waits for the file to settle before
 * reading it; load_handoff_plan reads it on request. Both readers go through read_plan_text, which
 * re-checks on the opened descriptor what lstat saw by name, since the other program may swap the
 * file in between.
 */
#include "ai_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "ai_plan.h"
#include "atomic_file.h"
#include "process.h"

namespace dravelle::ai {

namespace fs = std::filesystem;

namespace {

// Appended after the prompt in prompt.txt; its leading newline puts it on a line of its own.
constexpr const char* kAgentNote =
    "\nIf you can write files: save ONLY the JSON reply as plan.json in the same folder as this file (do not change "
    "anything else). Dravelle will read it and ask the person to approve each item.\n";

// A non-empty file younger than kWriteSettleMs is taken to be still being written; an empty file,
// or one that holds no plan, is given until kGiveUpMs before it is answered none or invalid.
constexpr std::int64_t kWriteSettleMs = 1'500;
constexpr std::int64_t kGiveUpMs = 4'000;

// Whole milliseconds since the epoch; tv_nsec is never negative, so times
// before the epoch round down as well. The other program sets the file's time,
// so a time beyond the range saturates instead of overflowing.
std::int64_t millis_of(const struct timespec& t) {
  // For example tv_sec 1,800,000,000 and tv_nsec 500,000,000 give 1,800,000,000,500; the clamp
  // keeps sec * 1000 plus at most 999 inside int64.
  constexpr std::int64_t kLimit = INT64_MAX / 1000 - 1;
  const std::int64_t sec = std::clamp<std::int64_t>(t.tv_sec, -kLimit, kLimit);
  return sec * 1000 + t.tv_nsec / 1'000'000;
}

enum class ReadFail { not_regular, too_large, not_text };

// The file's whole text, read only when it is a regular file here and now: no
// link is followed, opening a pipe or device does not wait for a writer, and
// no more than the limit (plus one byte to notice more) is read.
Result<std::string> read_plan_text(const fs::path& path, ReadFail& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // O_NOFOLLOW makes a link at the name fail with ELOOP, which is reported as not a regular file
    // rather than as unreadable.
    why = errno == ELOOP ? ReadFail::not_regular : ReadFail::not_text;
    return fail(std::strerror(errno));
  }
  struct stat st {};
  // Checked on the descriptor, not the name, so the file tested is the one read; a pipe opened
  // without a writer is refused here before any read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = ReadFail::not_regular;
    return fail("not a regular file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      why = ReadFail::not_text;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so up to one buffer past the limit may be held before the refusal;
    // a file of exactly kMaxPlanFileBytes passes.
    if (text.size() > kMaxPlanFileBytes) {
      ::close(fd);
      why = ReadFail::too_large;
      return fail("too large");
    }
  }
  ::close(fd);
  // Text that lossy decoding changes held invalid UTF-8.
  if (proc::lossy_utf8(text) != text) {
    why = ReadFail::not_text;
    return fail("not UTF-8");
  }
  return text;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PlanPoll& v) {
  j = nlohmann::ordered_json::object();
  j["state"] = v.state;
  if (v.message) j["message"] = *v.message;
}

fs::path handoff_dir(const fs::path& home) { return home / kHandoffName; }

Result<fs::path> save_handoff(const fs::path& home, std::string_view prompt, std::string_view report_json) {
  const fs::path dir = handoff_dir(home);
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  // A link (even to a folder) or a file at the name is refused rather than written through; when
  // the status call itself fails, create_directories below reports the error.
  if (!ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory)
    return fail("The handoff folder name is taken by something else. Remove it and try again.");
  fs::create_directories(dir, ec);
  if (ec) return fail("Could not create the handoff folder: " + ec.message());

  // The folder is shared with another program: the store's atomic write never
  // writes through a link planted at the file's name or its temporary name.
  std::string prompt_text(prompt);
  prompt_text += kAgentNote;
  if (auto w = write_atomic_file(dir / "prompt.txt", prompt_text); !w) return fail(w.error());
  if (auto w = write_atomic_file(dir / "report.json", report_json); !w) return fail(w.error());

  const fs::path plan = dir / "plan.json";
  // fs::remove deletes the entry itself, so a link planted here goes and its target stays; an
  // earlier round's plan could otherwise be taken as this round's answer.
  if (fs::symlink_status(plan, ec).type() != fs::file_type::not_found && !ec) fs::remove(plan, ec);
  return dir;
}

Result<std::string> load_handoff_plan(const fs::path& home) {
  const fs::path plan = handoff_dir(home) / "plan.json";
  struct stat st {};
  // These lstat checks choose the message by name; read_plan_text repeats them on the opened file
  // in case it changed in between.
  if (::lstat(plan.c_str(), &st) != 0) return fail("No plan.json in the handoff folder yet.");
  if (!S_ISREG(st.st_mode)) return fail("plan.json is not a normal file.");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPlanFileBytes) return fail("plan.json is too large to be a real plan.");
  ReadFail why{};
  auto text = read_plan_text(plan, why);
  if (text) return text;
  switch (why) {
    case ReadFail::not_regular: return fail("plan.json is not a normal file.");
    case ReadFail::too_large: return fail("plan.json is too large to be a real plan.");
    case ReadFail::not_text: break;
  }
  return fail("plan.json could not be read as text.");
}

PlanPoll poll_plan(const fs::path& home, const std::string& report_id, std::optional<PlanStamp>& seen,
                   std::uint64_t now_ms) {
  const fs::path dir = handoff_dir(home);
  const fs::path plan = dir / "plan.json";
  struct stat st {};
  // A link, folder, pipe or missing file all count as no plan yet, and nothing is opened.
  if (::lstat(plan.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {"none", std::nullopt};

  const std::int64_t mtime_ms = millis_of(st.st_mtim);
  const std::int64_t now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms, INT64_MAX));
  // A file time in the future gives age 0, so such a file waits as if it had just been written.
  const std::int64_t age = now > mtime_ms ? now - mtime_ms : 0;
  const PlanStamp stamp{static_cast<std::uint64_t>(st.st_size),
                        mtime_ms > 0 ? static_cast<std::uint64_t>(mtime_ms) : 0};
  auto record = [&](std::string state, std::string message) {
    seen = stamp;
    return PlanPoll{std::move(state), std::move(message)};
  };

  // Once a stamp is recorded, answers stop until the file's size or time changes or the caller
  // clears `seen`.
  if (seen && *seen == stamp) return {"none", std::nullopt};
  // Judged from the size alone, before any age test, so an oversized file is answered at once.
  if (stamp.first > kMaxPlanFileBytes) return record("invalid", "plan.json is too large to be a real plan.");
  // An empty file is never recorded: after kGiveUpMs it reads as none until something is written
  // to it.
  if (stamp.first == 0) return {age < kGiveUpMs ? "partial" : "none", std::nullopt};
  if (age < kWriteSettleMs) return {"partial", std::nullopt};

  ReadFail why{};
  auto text = read_plan_text(plan, why);
  // A failed read, invalid UTF-8 included, is not recorded, so such a file stays partial on every
  // poll.
  if (!text) return {"partial", std::nullopt};

  auto found = find_plan(*text);
  if (!found) {
    // Prose or a half-written reply gets until kGiveUpMs to become a plan before it is recorded
    // invalid.
    if (age < kGiveUpMs) return {"partial", std::nullopt};
    return record("invalid", "plan.json is not a valid plan (dravelle-plan/1). Ask Claude to save only the JSON.");
  }
  if (found->lines.empty()) return record("invalid", "plan.json contains no items.");

  // The same rule as for a plan pasted or asked for.
  if (made_for_other_report(found->report_id, report_id)) return record("stale", kStalePlan);
  // With no report id, the plan's time is compared with report.json's to the nanosecond; when
  // report.json cannot be stat'ed, the plan is taken.
  if (!found->report_id) {
    struct stat rep {};
    if (::stat((dir / "report.json").c_str(), &rep) == 0) {
      const bool older = st.st_mtim.tv_sec < rep.st_mtim.tv_sec ||
                         (st.st_mtim.tv_sec == rep.st_mtim.tv_sec && st.st_mtim.tv_nsec < rep.st_mtim.tv_nsec);
      if (older) return record("stale", "This plan is older than the saved report, so it was not loaded.");
    }
  }
  return record("ready", std::move(*text));
}

}  // namespace dravelle::ai
