#include "dispatch.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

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

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

const Command* find_command(const std::string& name) {
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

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
  ~OnceResponder() { send(fail("background task was dropped before it answered")); }
  void send(Answer answer) {
    Respond r;
    {
      std::lock_guard lock(m_);
      if (!respond_) return;
      r = std::exchange(respond_, nullptr);
    }
    try {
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
  if (cmd->runs == Runs::main_thread) {
    respond(run_command(*cmd, ctx, args));
    return true;
  }
  auto once = std::make_shared<OnceResponder>(std::move(respond));
  ctx.runtime.spawn([&ctx, cmd, args, once] { once->send(run_command(*cmd, ctx, args)); });
  return true;
}

}  // namespace dravelle::app
