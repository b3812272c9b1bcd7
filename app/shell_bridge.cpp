#include <gtk/gtk.h>

#include <algorithm>
#include <memory>

#include "json_read.h"
#include "shell.h"

namespace dravelle::app {

namespace {

// Answers travel as JSON text ({"ok": answer} or {"err": text}) that the page
// parses: nothing the native side sends is ever run as script.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.dravelle;
  const listeners = new Map([['scan-progress', new Set()], ['clean-progress', new Set()]]);
  const asText = (e) => (typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e)));
  const invoke = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    // The answer arrives as the text of the reply's error (see Reply::send);
    // a plain resolution means the native side dropped the call unanswered.
    return channel.postMessage(message).then(() => { throw 'the bridge message got no answer'; }, (e) => {
      let answer = null;
      try { answer = JSON.parse(e && e.message); } catch (_) { /* a failure of the channel itself */ }
      const has = (key) => answer !== null && typeof answer === 'object' && Object.prototype.hasOwnProperty.call(answer, key);
      if (has('err')) throw answer.err;
      if (has('ok')) return answer.ok;
      throw asText(e);
    });
  };
  const listen = (event, handler) => {
    const set = listeners.get(event);
    if (!set) throw 'event ' + String(event) + ' may not be listened to';
    if (typeof handler !== 'function') throw 'the handler of ' + event + ' is no function';
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const deliver = (event, text) => {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = JSON.parse(text);
    for (const h of Array.from(set)) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, 'dravelle', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: true,
  });
  Object.defineProperty(window, '__dravelleDeliver', {
    value: Object.freeze(deliver), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

std::string reply_text(const Answer& answer) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (answer) j["ok"] = *answer;
  else j["err"] = answer.error();
  return jsonr::dump(j);
}

// One pending reply: the page's promise. It is answered and let go on the main
// thread only, whichever thread drops the last reference.
//
// The answer travels as the reply's error text, never as a script value: WebKit
// reads a reply value inside its own shared script engine instance, the one it
// is using at that moment, and replaces that instance whenever it has been idle
// for a while. A value made in any other instance (a context of ours, or the
// message's own once WebKit has moved on, as it does while a late answer is
// computed) gets its strings registered in one engine's string table and freed
// under another's, which corrupts the heap and later brings the process down.
// The error text is plain text all the way to the page, so no script value of
// this process ever crosses between engine instances.
class Reply {
 public:
  static std::shared_ptr<Reply> make(WebKitScriptMessageReply* r) {
    return {new Reply(r), [](Reply* gone) { on_main_thread([gone] { delete gone; }); }};
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void send(const Answer& answer) {
    webkit_script_message_reply_return_error_message(reply_, reply_text(answer).c_str());
  }

 private:
  explicit Reply(WebKitScriptMessageReply* r) : reply_(webkit_script_message_reply_ref(r)) {}
  ~Reply() { webkit_script_message_reply_unref(reply_); }
  WebKitScriptMessageReply* reply_;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* raw_reply,
                    gpointer data) {
  auto& ctx = *static_cast<Context*>(data);
  auto reply = Reply::make(raw_reply);
  if (!jsc_value_is_string(message)) {
    reply->send(fail("the bridge message is no text"));
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw ? raw : "");
  g_free(raw);
  if (message_too_deep(text)) {
    reply->send(fail(kTooDeepText));
    return TRUE;
  }
  auto parsed = jsonr::parse(text);
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
    reply->send(fail("the bridge message is not understood"));
    return TRUE;
  }
  const std::string name = (*parsed)["name"].get<std::string>();
  nlohmann::json args = parsed->contains("args") ? std::move((*parsed)["args"]) : nlohmann::json::object();
  // The reply is sent and let go on the main thread only: moved into the
  // main-thread call, so no other thread holds the last reference.
  Respond respond = [reply](Answer answer) mutable {
    on_main_thread([reply = std::move(reply), answer = std::move(answer)] { reply->send(answer); });
  };
  if (!dispatch(ctx, name, args, std::move(respond))) reply->send(fail(not_found_text(name)));
  return TRUE;
}

void forget_view(gpointer data, GObject* gone) {
  auto* views = static_cast<std::vector<WebKitWebView*>*>(data);
  std::erase(*views, reinterpret_cast<WebKitWebView*>(gone));
}

}  // namespace

void install_bridge(WebKitUserContentManager* manager, Context& ctx) {
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::dravelle", G_CALLBACK(on_message), &ctx);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "dravelle", nullptr);
}

void ShellEvents::add_view(WebKitWebView* view) {
  views_.push_back(view);
  g_object_weak_ref(G_OBJECT(view), forget_view, &views_);
}

void ShellEvents::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::string text = jsonr::dump(payload);
  on_main_thread([this, event, text = std::move(text)] {
    for (WebKitWebView* view : views_) {
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "event", "s", event.c_str());
      g_variant_dict_insert(&dict, "payload", "s", text.c_str());
      // The event and its record are arguments of the call, never part of its text.
      webkit_web_view_call_async_javascript_function(
          view, "window.__dravelleDeliver(event, payload);", -1, g_variant_dict_end(&dict), nullptr, nullptr,
          nullptr, nullptr, nullptr);
    }
  });
}

void on_main_thread(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace dravelle::app
