#include "undo.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "atomic_file.h"
#include "paths.h"
#include "process.h"
#include "protection.h"

namespace dravelle {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const Step& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["pass"] = v.pass;
  j["note"] = v.note;
}

namespace {

constexpr std::string_view kUnityLibraryPrefix = "unity-project-library|";
constexpr std::string_view kNotTheOne = "The item in the Trash is no longer the one that was moved.";

// A Unity project's Library folder may go back into a protected folder such as
// ~/Documents: the clean run allowed it there through the project's own root.
bool is_unity_library(const JournalEntry& e, const fs::path& original) {
  if (!e.item_id.starts_with(kUnityLibraryPrefix)) return false;
  if (original.filename() != "Library") return false;
  std::error_code ec;
  return fs::is_regular_file(original.parent_path() / "ProjectSettings" / "ProjectVersion.txt", ec);
}

bool in_protected_place(const fs::path& original, const fs::path& home) {
  std::error_code ec;
  fs::path canon = fs::canonical(home, ec);
  if (ec) canon = home;
  for (const ProtectedPlace& pp : protected_places()) {
    const fs::path place(pp.place);
    if (at_or_below(original, canon / place) || at_or_below(original, home / place)) return true;
  }
  return false;
}

// Equal as paths once "." and trailing separators are dropped.
bool same_place(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  return norm(a) == norm(b);
}

// The reason an entry may not go back, checked in this order, or none; makes
// the original folder again once everything else holds.
std::optional<std::string> check_entry(const JournalEntry& e, const fs::path& home, const fs::path& trash_folder,
                                   const fs::path& original) {
  if (e.trashed.empty()) return "No exact Trash location was recorded. Use Put Back in Finder.";
  const fs::path trashed(e.trashed);
  if (has_dotdot(trashed)) return "Unsafe path in the history.";
  if (has_dotdot(original)) return "Unsafe path in the history.";
  // The Trash folder itself is no item in it: bringing it "back" would carry off the whole Trash.
  if (!at_or_below(trashed, trash_folder) || same_place(trashed, trash_folder))
    return "That item is not in the Trash folder.";
  // The Trash name may have been freed (emptied, Put Back) and taken by
  // something else since; nothing there at all is left for the mover to tell.
  if (auto found = identity_of(trashed); found && !recorded_as(e, *found)) return std::string(kNotTheOne);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(original, ec);
  if (!ec && st.type() != fs::file_type::not_found) return "Something already exists at the original location.";
  if (!is_unity_library(e, original) && in_protected_place(original, home))
    return "The original location is in a protected folder.";
  if (original.has_parent_path()) {
    fs::create_directories(original.parent_path(), ec);
    if (ec) return "Could not re-create the original folder.";
  }
  return std::nullopt;
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool write_probe(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  // A new file: nothing that already stands at the name is written through.
  return static_cast<bool>(write_new_file(folder / "probe.txt", "dravelle self-test", 0666));
}

}  // namespace

UndoResult undo_entries(const fs::path& home, const std::vector<JournalEntry>& entries, const fs::path& trash_folder,
                        const Mover& mover) {
  UndoResult result;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const JournalEntry& e = *it;
    const fs::path original = expand(e.original, home);
    if (auto why = check_entry(e, home, trash_folder, original)) {
      result.failed.emplace_back(e.original, std::move(*why));
      continue;
    }
    auto r = mover.put_back(fs::path(e.trashed), original);
    if (!r) {
      result.failed.emplace_back(e.original, r.error());
      continue;
    }
    // Swapped between the check and the move: what arrived goes back to the Trash.
    if (auto arrived = identity_of(original); arrived && !recorded_as(e, *arrived)) {
      (void)rename_noreplace(original, fs::path(e.trashed));
      result.failed.emplace_back(e.original, std::string(kNotTheOne));
      continue;
    }
    result.restored.push_back(e.original);
  }
  return result;
}

std::vector<Step> selftest_trash(const fs::path& home, const Trasher& trasher, const Mover& mover,
                                 const fs::path& trash_folder) {
  std::vector<Step> steps;
  const fs::path f = home / "Library/Caches" / ("Dravelle-selftest-" + std::to_string(epoch_millis()));

  if (!write_probe(f)) {
    steps.push_back({"Create a throwaway folder", false, "could not write in ~/Library/Caches"});
    return steps;
  }
  steps.push_back({"Create a throwaway folder", true, display(f, home)});

  const auto made = identity_of(f);
  auto moved = trasher.trash(f);
  if (!moved) {
    steps.push_back({"Move it to the Trash", false, moved.error()});
    std::error_code ec;
    fs::remove_all(f, ec);
    return steps;
  }
  steps.push_back({"Move it to the Trash", !exists_following_links(f), "moved"});

  if (!moved.value()) {
    steps.push_back({"Learn exactly where it landed", false,
                     "Finder did not report the location, so Undo falls back to Put Back in Finder"});
    return steps;
  }
  const fs::path landed = *moved.value();
  const std::string landed_text = proc::lossy_utf8(landed.native());
  steps.push_back({"Learn exactly where it landed", at_or_below(landed, trash_folder), landed_text});

  JournalEntry entry{display(f, home), "selftest", landed_text, 0};
  if (made) {
    entry.dev = made->first;
    entry.ino = made->second;
  }
  const UndoResult undone = undo_entries(home, {entry}, trash_folder, mover);
  const bool back = undone.restored.size() == 1 && exists_following_links(f / "probe.txt");
  steps.push_back({"Put it back with Undo", back, undone.failed.empty() ? "restored" : undone.failed.front().second});

  if (exists_following_links(f) && f.filename().string().starts_with("Dravelle-selftest-")) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
  return steps;
}

}  // namespace dravelle
