// The command dispatcher: one table of the page's commands, argument reading and where each command runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "result.h"
#include "shared.h"

namespace dravelle::app {

using Answer = Result<nlohmann::ordered_json>;  // the answer record (null for none) or one error text
using Respond = std::function<void(Answer)>;    // called exactly once, from any thread

// Broadcasts an event to every page that listens ("scan-progress", "clean-progress").
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

class Runtime;  // runtime.h: the asynchronous runtime and its pool for blocking jobs

// What a command gets besides its arguments.
struct Context {
  Shared& shared;
  EventSink& events;
  Runtime& runtime;
  std::function<void(int)> exit_app;  // asks the shell to leave its loop with this exit code
};

// Reads a command's arguments in table order; the first failing key decides the error.
class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args);

  // Required key. Errors: "invalid args `<key>` for command `<name>`: command <name> missing required key <key>"
  // or "invalid args `<key>` for command `<name>`: <reader message>".
  template <class T>
  dravelle::Status need(std::string_view key, T& out) const {
    const nlohmann::json* v = find(key);
    if (!v) return fail(prefix(key) + "command " + command_ + " missing required key " + std::string(key));
    if (auto r = jsonr::read(*v, out); !r) return fail(prefix(key) + r.error());
    return {};
  }
  // Optional key: absent or null gives none.
  template <class T>
  dravelle::Status maybe(std::string_view key, std::optional<T>& out) const {
    const nlohmann::json* v = find(key);
    out.reset();
    if (!v || v->is_null()) return {};
    T value{};
    if (auto r = jsonr::read(*v, value); !r) return fail(prefix(key) + r.error());
    out = std::move(value);
    return {};
  }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string prefix(std::string_view key) const;
  std::string command_;
  const nlohmann::json& args_;
};

enum class Runs { main_thread, async };

using Handler = std::function<Answer(Context&, const Args&)>;

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// The command table, in the order of the page's command list.
const std::vector<Command>& command_table();

// Matches `name` exactly against the table. Arguments nested too deeply
// (args_too_deep) are answered kTooDeepText before anything else. A
// main-thread command runs and responds before this returns; an asynchronous
// one is started on the runtime (its arguments are read inside its task).
// Returns false for an unknown name (the caller answers "Command <name> not found").
bool dispatch(Context& ctx, const std::string& name, const nlohmann::json& args, Respond respond);

// Arguments may nest arrays and objects this many levels deep, far more than
// any command reads. Deeper ones are refused before anything copies or walks
// them recursively, which a deep enough value would end with a stack overflow.
inline constexpr std::size_t kMaxArgsDepth = 256;
inline constexpr const char* kTooDeepText = "The command's arguments are nested too deeply.";

// True when `args` nests arrays and objects more than kMaxArgsDepth levels
// deep (a plain value is 0 levels, [] is 1). Walks without recursion.
bool args_too_deep(const nlohmann::json& args);

// The same bound for the JSON text of one bridge message, {"name": ...,
// "args": ...}, measured before anything parses it: true when its brackets
// outside strings nest more than kMaxArgsDepth levels below the message
// object. The bridges answer kTooDeepText for it.
bool message_too_deep(std::string_view text);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

}  // namespace dravelle::app
