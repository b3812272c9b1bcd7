// The desktop shell: one GTK window with the page in a web view, the command bridge and event delivery.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "dispatch.h"

namespace dravelle::app {

// Builds the shell around `shared` and runs the event loop on this thread.
// Returns the exit code; a shell that cannot start prints "error while running
// Dravelle" and its error on standard error and answers 101.
int run_shell(const AppConfig& config, Shared& shared);

// Runs `fn` on the GTK main thread (at once when already there).
void on_main_thread(std::function<void()> fn);

// Delivers events to every open web view, from any thread.
class ShellEvents : public EventSink {
 public:
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  void add_view(WebKitWebView* view);  // forgotten by itself when the view goes away

 private:
  std::vector<WebKitWebView*> views_;  // touched on the main thread only
};

// The page's only way in: the frozen global `dravelle` object injected at document
// start, and the handler that passes its calls to `dispatch`.
void install_bridge(WebKitUserContentManager* manager, Context& ctx);

// Serves the compiled-in page files under dravelle://app/ with the security policy.
void register_page_scheme(WebKitWebContext* context, const AppConfig& config);

inline constexpr const char* kPageScheme = "dravelle";
inline constexpr const char* kPageOrigin = "dravelle://app";

}  // namespace dravelle::app
