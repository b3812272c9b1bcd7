// A window-free stand-in for the shell in tests: dispatches commands, records events and waits for answers.
//
//   app::testing::Harness h;                       // one Shared, one runtime, a recording sink
//   auto a = h.call("scan_disk");                  // dispatch and wait (30 s at most)
//   auto p = h.start("clean", {{"ids", ...}});     // dispatch without waiting; p->wait() later
//   auto gate = h.events.hold_at("scan-progress"); // the first such event blocks its job...
//   gate->wait_reached();                          // ...until the test saw it get there
//   gate->open();                                  // and lets it go on
//   h.events.names();                              // every event so far, in order
//
// Unknown names answer "Command <name> not found" as the shell does. An Answer
// holds either the JSON answer or the error text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "runtime.h"
#include "shared.h"

namespace dravelle::app::testing {

using namespace std::chrono_literals;

// A door a job stops at until the test opens it.
class Gate {
 public:
  // Called on the job's thread: marks the gate reached and blocks until opened.
  void pass() {
    std::unique_lock lock(m_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once a job stands at the gate (false when `limit` ran out first).
  bool wait_reached(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(m_);
      events_.emplace_back(event, payload);
      for (auto it = holds_.begin(); it != holds_.end(); ++it) {
        if (it->first == event) {
          gate = it->second;
          holds_.erase(it);
          break;
        }
      }
    }
    if (gate) gate->pass();
  }
  // The next event named `event` blocks its sender at the returned gate.
  std::shared_ptr<Gate> hold_at(const std::string& event) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(m_);
    holds_.emplace_back(event, gate);
    gates_.push_back(gate);
    return gate;
  }
  // Opens every gate ever handed out, so no job stays blocked.
  void open_all() {
    std::lock_guard lock(m_);
    holds_.clear();
    for (auto& g : gates_) g->open();
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::pair<std::string, std::shared_ptr<Gate>>> holds_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

// The one answer of a call, from whichever thread sends it.
class Pending {
 public:
  void set(Answer answer) {
    std::lock_guard lock(m_);
    answers_.push_back(std::move(answer));
    cv_.notify_all();
  }
  // The answer, or the error "no answer within the time limit".
  Answer wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return fail("no answer within the time limit");
    return answers_.front();
  }
  // How many times the call was answered (exactly once is right).
  std::size_t count() const {
    std::lock_guard lock(m_);
    return answers_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// The arguments of a clean of `ids`, with no explicit yes and no large-size confirmation.
inline nlohmann::json clean_args(const std::vector<std::string>& ids, bool dry_run = false) {
  return {{"ids", ids}, {"dryRun", dry_run}, {"explicitYes", nlohmann::json::array()}, {"confirmLarge", false}};
}

class Harness {
 public:
  Harness() = default;
  ~Harness() { events.open_all(); }  // the runtime (destroyed next) waits for running jobs

  std::shared_ptr<Pending> start(const std::string& name,
                                 const nlohmann::json& args = nlohmann::json::object()) {
    auto pending = std::make_shared<Pending>();
    if (!dispatch(ctx, name, args, [pending](Answer a) { pending->set(std::move(a)); }))
      pending->set(fail(not_found_text(name)));
    return pending;
  }
  Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
              std::chrono::milliseconds limit = 30s) {
    return start(name, args)->wait(limit);
  }
  // The error text of an answer, or "" when it succeeded.
  static std::string error_of(const Answer& a) { return a ? std::string() : a.error(); }

  Shared shared;
  RecordingSink events;
  Runtime runtime;
  std::atomic<int> exit_code{-1};  // the code exit_app was asked for (from any thread); -1 for none
  Context ctx{shared, events, runtime, [this](int code) { exit_code = code; }};
};

}  // namespace dravelle::app::testing
