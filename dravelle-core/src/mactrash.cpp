#include "mactrash.h"

#include <cerrno>

#include "paths.h"
#include "process.h"

namespace dravelle::mactrash {

namespace fs = std::filesystem;

namespace {

const char* const kOsascript = "osascript";

// The path without separators at its end (the root stays "/").
fs::path without_trailing_slash(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::string finder_error(const proc::Output& out) { return proc::trim(proc::lossy_utf8(out.err)); }

// The second, plain request after a failed first one: move the item to the
// Trash without asking where it went.
Result<std::optional<fs::path>> plain_delete(const fs::path& path) {
  auto run = proc::run(kOsascript, args::plain_delete(path));
  if (!run) return fail(run.error());
  if (run->success()) return std::optional<fs::path>();
  std::string err = finder_error(*run);
  if (err.empty()) return fail("Finder could not move it to the Trash.");
  return fail("Finder could not move it to the Trash: " + err);
}

}  // namespace

namespace args {

std::vector<std::string> trash(const fs::path& path) {
  return {"-e", "on run argv",
          "-e", "set f to POSIX file (item 1 of argv)",
          "-e", "tell application \"Finder\"",
          "-e", "set r to delete f",
          "-e", "return POSIX path of (r as alias)",
          "-e", "end tell",
          "-e", "end run",
          "--", path.native()};
}

std::vector<std::string> plain_delete(const fs::path& path) {
  return {"-e", "on run argv",
          "-e", "tell application \"Finder\" to delete (POSIX file (item 1 of argv))",
          "-e", "end run",
          "--", path.native()};
}

std::vector<std::string> put_back(const fs::path& trashed, const fs::path& folder) {
  return {"-e", "on run argv",
          "-e", "set s to (POSIX file (item 1 of argv)) as alias",
          "-e", "set d to (POSIX file (item 2 of argv)) as alias",
          "-e", "tell application \"Finder\" to move s to d",
          "-e", "end run",
          "--", trashed.native(), folder.native()};
}

std::vector<std::string> count_trash() { return {"-e", "tell application \"Finder\" to count items of trash"}; }

std::vector<std::string> empty_trash() { return {"-e", "tell application \"Finder\" to empty the trash"}; }

std::vector<std::string> open_trash() {
  return {"-e", "tell application \"Finder\" to open trash", "-e", "tell application \"Finder\" to activate"};
}

}  // namespace args

Result<std::optional<fs::path>> MacTrash::trash(const fs::path& path) const {
  auto run = proc::run(kOsascript, args::trash(path));
  if (run && run->success()) return parse_finder_path(proc::lossy_utf8(run->out), home_);
  // Asking again is only safe while the thing is still where it was.
  if (!entry_exists(path)) return fail("item vanished while moving");
  return plain_delete(path);
}

Status FinderMover::put_back(const fs::path& trashed, const fs::path& original_in) const {
  const fs::path original = without_trailing_slash(original_in);
  const fs::path folder = original.parent_path();
  if (folder.empty() || !original.has_relative_path()) return fail("no parent folder");
  const fs::path name = without_trailing_slash(trashed).filename();
  if (name.empty() || name == "." || name == ".." || !trashed.has_relative_path()) return fail("no file name");

  // Finder keeps the name the thing has in the Trash, which may not be the original one.
  const fs::path landing = folder / name;
  const bool renamed = landing != original;
  if (renamed && entry_exists(landing))
    return fail("A different item with the trashed name already exists in the original folder.");

  auto run = proc::run(kOsascript, args::put_back(trashed, folder));
  if (!run) return fail(run.error());
  if (!run->success()) {
    std::string err = proc::lossy_utf8(run->err);
    if (err.find("-43") != std::string::npos || err.find("-1728") != std::string::npos ||
        err.find("find file") != std::string::npos)
      return fail("It is no longer in the Trash (emptied or moved).");
    return fail("Finder could not put it back: " + proc::trim(err));
  }
  if (renamed && rename_noreplace(landing, original) != 0)
    return fail("Moved back but could not restore the original name: " + proc::os_error(errno));
  if (!entry_exists(original)) return fail("Finder reported success but the item is not at its original place.");
  return {};
}

std::optional<fs::path> parse_finder_path(std::string_view answer, const fs::path& home) {
  // Only the line end osascript adds is dropped: a name may itself begin or
  // end with blanks, and trimming them would name another item in the Trash.
  std::string text(answer);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty() || text.front() != '/') return std::nullopt;
  fs::path p(text);
  if (has_dotdot(p)) return std::nullopt;
  // The Trash folder itself is never a landing place: putting it "back" would empty the Trash out.
  const fs::path trash = home / ".Trash";
  if (!at_or_below(p, trash) || at_or_below(trash, p)) return std::nullopt;
  return p;
}

std::optional<std::uint64_t> finder_trash_count() {
  auto run = proc::run(kOsascript, args::count_trash());
  if (!run || !run->success()) return std::nullopt;
  std::string text = proc::trim(proc::lossy_utf8(run->out));
  return proc::parse_count(text);
}

Status finder_empty_trash() {
  auto run = proc::run(kOsascript, args::empty_trash());
  if (!run) return fail(run.error());
  if (!run->success()) return fail(finder_error(*run));
  return {};
}

Status finder_open_trash() {
  auto run = proc::run(kOsascript, args::open_trash());
  if (!run) return fail(run.error());
  if (!run->success()) return fail("Finder could not open the Trash.");
  return {};
}

}  // namespace dravelle::mactrash
