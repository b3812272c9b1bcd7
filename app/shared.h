// The one application state object (Shared), its per-member locks and the busy guard of long operations.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai_report.h"
#include "growth.h"
#include "result.h"
#include "scan.h"

namespace dravelle::app {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// A value behind its own lock. A job that fails while holding the lock (an
// exception escaping `with`) poisons it: every later access then fails.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  // A copy of the value, or the poisoned-lock text.
  Result<T> get() const {
    std::lock_guard lock(m_);
    if (poisoned_) return fail(kPoisoned);
    return value_;
  }
  // Replaces the value, or fails with the poisoned-lock text.
  dravelle::Status set(T v) {
    std::lock_guard lock(m_);
    if (poisoned_) return fail(kPoisoned);
    value_ = std::move(v);
    return {};
  }
  // Runs fn(value&) under the lock; an exception from fn poisons the lock and is rethrown.
  template <class F>
  Result<std::invoke_result_t<F, T&>> with(F&& fn)
    requires(!std::is_void_v<std::invoke_result_t<F, T&>>)
  {
    std::lock_guard lock(m_);
    if (poisoned_) return fail(kPoisoned);
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  template <class F>
  dravelle::Status with(F&& fn)
    requires(std::is_void_v<std::invoke_result_t<F, T&>>)
  {
    std::lock_guard lock(m_);
    if (poisoned_) return fail(kPoisoned);
    try {
      fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return {};
  }
  bool poisoned() const {
    std::lock_guard lock(m_);
    return poisoned_;
  }
  // For tests of the poisoned paths.
  void poison() {
    std::lock_guard lock(m_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex m_;
  T value_{};
  bool poisoned_ = false;
};

// The AI report as it was made and sent: every text for Claude about it is
// made from `report` and every reply is read through `table`.
struct AiSent {
  ai::SentReport table;
  std::optional<Report> report;  // none before the first AI report
};

// Runs that move things into or out of the Trash, and whether it is being emptied.
struct TrashUse {
  std::size_t moving = 0;
  bool emptying = false;
};

inline constexpr const char* kTrashEmptyingText = "The Trash is being emptied. Try again when it is done.";
inline constexpr const char* kAlreadyEmptyingText = "The Trash is already being emptied.";
inline constexpr const char* kTrashInUseText =
    "Items are being moved to or from the Trash. Empty it when that is done.";

struct Shared {
  std::atomic<bool> cancel{false};
  Locked<std::optional<Report>> last_report;
  Locked<bool> busy;
  Locked<std::optional<growth::Growth>> growth;
  Locked<std::string> report_json;
  // The AI report last made, with the table that reads every reply to a text
  // made from it (its id, aliases and redacted ids), under one lock: a later
  // scan may number the hidden folders differently, while a reply still means
  // what the text showed.
  Locked<AiSent> ai_sent;
  Locked<std::optional<std::pair<std::uint64_t, std::uint64_t>>> plan_seen;
  Locked<std::vector<std::string>> flagged_ids;
  // Who is using the Trash now (TrashGuard).
  Locked<TrashUse> trash;
};

// Marks the one long operation; released when it goes away (on every path).
class BusyGuard {
 public:
  // Error: "Another scan or clean is already running." or the poisoned-lock text.
  // Success clears the cancel flag.
  static Result<BusyGuard> take(Shared& shared);
  BusyGuard(BusyGuard&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  BusyGuard& operator=(BusyGuard&&) = delete;
  BusyGuard(const BusyGuard&) = delete;
  ~BusyGuard();

 private:
  explicit BusyGuard(Shared& shared) : shared_(&shared) {}
  Shared* shared_;
};

// Holds the Trash for one use while it lives: any number of moves into or out
// of it at once, or one emptying alone. Emptying deletes whatever is in the
// Trash when Finder gets to it, so an item moved in meanwhile would be lost
// with the rest, and one being put back would be cut off half way.
class TrashGuard {
 public:
  // Error: kTrashEmptyingText or the poisoned-lock text.
  static Result<TrashGuard> move(Shared& shared);
  // Errors: kAlreadyEmptyingText, kTrashInUseText or the poisoned-lock text.
  static Result<TrashGuard> empty(Shared& shared);
  TrashGuard(TrashGuard&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), emptying_(other.emptying_) {}
  TrashGuard& operator=(TrashGuard&&) = delete;
  TrashGuard(const TrashGuard&) = delete;
  ~TrashGuard();

 private:
  TrashGuard(Shared& shared, bool emptying) : shared_(&shared), emptying_(emptying) {}
  Shared* shared_;
  bool emptying_;
};

}  // namespace dravelle::app
