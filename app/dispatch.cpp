/*
 * Looks each command up by its exact name in command_table and answers arguments nested past
 * kMaxArgsDepth with kTooDeepText. It then runs main-thread handlers inline and the others as
 * tasks on the runtime. Every handler runs inside a catch-all, so any exception becomes an error
 * answer. An asynchronous command answers through a shared OnceResponder, which sends a failure
 * from its destructor when the task never ran.
 */
#include "dispatch.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime.h"

namespace dravelle::app {

Args::Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

const nlohmann::json* Args::find(std::string_view key) const {
  // Arguments that are no object hold no keys: every required key is then missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  if (it == args_.end()) return nullptr;
  return &*it;
}

std::string Args::prefix(std::string_view key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
}

// Depth-first walk with an explicit stack on the heap, so 200,000 levels cost no call-stack depth.
// The check happens when an entry is popped. Example: [[1]] pushes the outer array at 1 and the
// inner one at 2. A container standing at level 257 returns true once it is popped.
bool args_too_deep(const nlohmann::json& args) {
  // Each entry: a container and how deep it stands.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> open;
  if (args.is_structured()) open.emplace_back(&args, 1);
  while (!open.empty()) {
    const auto [node, depth] = open.back();
    open.pop_back();
    if (depth > kMaxArgsDepth) return true;
    for (const auto& child : *node)
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
  }
  return false;
}

// Counts brackets on the raw text without parsing it. Brackets inside strings do not count, and a
// backslash makes the next character inert. A closer at depth 0 is ignored, so stray closers
// cannot lower the count. Text that is not JSON simply gives false and is left for the parser to
// reject.
bool message_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The message object itself is one level above the arguments.
      if (++depth > kMaxArgsDepth + 1) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

const Command* find_command(const std::string& name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

// Args is built inside the try, so its construction is covered too. catch (...) turns any
// exception, including ones not derived from std::exception, into failed_job_text's description.
Answer run_command(const Command& cmd, Context& ctx, const nlohmann::json& args) {
  try {
    Args reader(cmd.name, args);
    return cmd.handler(ctx, reader);
  } catch (...) {
    return fail(failed_job_text(std::current_exception()));
  }
}

// Sends exactly one answer. A task dropped before it ran (the runtime stopped)
// still answers, so the page never waits forever.
class OnceResponder {
 public:
  explicit OnceResponder(Respond respond) : respond_(std::move(respond)) {}
  // The destructor runs when the last shared_ptr goes. After a normal send, respond_ is already
  // empty and this call returns at once. Only a task destroyed before it ran reaches the callback
  // with this text.
  ~OnceResponder() { send(fail("background task was dropped before it answered")); }
  void send(Answer answer) {
    Respond r;
    {
      std::lock_guard lock(m_);
      // respond_ is taken out under the lock and called outside it. A second send finds it empty
      // and does nothing, and the callback never runs while m_ is held.
      if (!respond_) return;
      r = std::exchange(respond_, nullptr);
    }
    try {
      // Exceptions from the callback are swallowed, because send also runs from the destructor,
      // where an escaping exception would terminate the program.
      r(std::move(answer));
    } catch (...) {
    }
  }

 private:
  std::mutex m_;
  Respond respond_;
};

}  // namespace

bool dispatch(Context& ctx, const std::string& name, const nlohmann::json& args, Respond respond) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;
  if (args_too_deep(args)) {
    respond(fail(kTooDeepText));
    return true;
  }
  if (cmd->runs == Runs::main_thread) {
    respond(run_command(*cmd, ctx, args));
    return true;
  }
  auto once = std::make_shared<OnceResponder>(std::move(respond));
  // args is captured by value, so the task holds its own copy of the JSON. ctx is captured by
  // reference, so the Context must outlive every task on the runtime.
  ctx.runtime.spawn([&ctx, cmd, args, once] { once->send(run_command(*cmd, ctx, args)); });
  return true;
}

}  // namespace dravelle::app
