// The command bridge and the page's scheme in a real web view (needs a display; ctest runs it under Xvfb).
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "fixture_home.h"
#include "loopback.h"
#include "runtime.h"
#include "shell.h"
#include "testkit.h"

namespace dravelle::app {
namespace {

using nlohmann::json;

// Pumps the default GLib main context without blocking, one iteration and a 2 ms sleep at a time,
// until `done` holds. Returns false once `limit` (20 s by default) has passed. WebKit's callbacks,
// such as load-changed and JavaScript results, only run inside these iterations, so every wait in
// this file goes through here.
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Page : public ::testing::Test {
 protected:
  // gtk_init_check returns false when there is no display, so the whole suite stops here with a
  // clear message instead of failing inside widget calls.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

  // The scheme is registered on the web context and the bridge is installed on the content manager
  // before the view is built from both, so the first load already has them. g_object_ref_sink
  // gives the test its own strong reference to the view, which TearDown drops.
  void SetUp() override {
    web_ = webkit_web_context_new();
    register_page_scheme(web_, config_);
    content_ = webkit_user_content_manager_new();
    install_bridge(content_, ctx_);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", content_, nullptr)));
    // Adds the view to the event sink that the tests emit through, so events reach this page.
    events_.add_view(view_);
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }
  // The window is destroyed first, which drops its reference to the view. The unref then releases
  // the one taken in SetUp, and the context objects the view was built from go last.
  void TearDown() override {
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(web_);
  }

  // Loads a page and waits until it has finished (or failed).
  void load(const std::string& uri) { load(view_, uri); }
  // The handler sets a flag on this stack frame when it sees WEBKIT_LOAD_FINISHED. WebKit also
  // sends that event after a failed load, so the wait ends for a 404 or an error as well. The
  // handler is disconnected before `finished` goes out of scope.
  void load(WebKitWebView* view, const std::string& uri) {
    bool finished = false;
    gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                   if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                                 }),
                                 &finished);
    webkit_web_view_load_uri(view, uri.c_str());
    ASSERT_TRUE(run_until([&] { return finished; }));
    g_signal_handler_disconnect(view, id);
  }
  void blank() { load(std::string(kPageOrigin) + "/index.html"); }

  // Runs an async function body in the page; its (awaited) value as a JSON text.
  std::string js(const std::string& body) { return js(view_, body); }
  // Wraps `body` in an async arrow function and returns JSON.stringify of its awaited value. For
  // example, "return 1+1;" gives 2, and a string comes back quoted. The callback writes into `out`
  // on this frame while run_until pumps. The result is "JS ERROR: <message>" when the call failed,
  // or "TIMEOUT" after 20 s without an answer.
  std::string js(WebKitWebView* view, const std::string& body) {
    struct Out {
      std::optional<std::string> text;
    } out;
    webkit_web_view_call_async_javascript_function(
        view, ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr,
        nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer d) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
          auto* o = static_cast<Out*>(d);
          if (!v) {
            o->text = std::string("JS ERROR: ") + (error ? error->message : "?");
            g_clear_error(&error);
            return;
          }
          char* s = jsc_value_to_string(v);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        },
        &out);
    EXPECT_TRUE(run_until([&] { return out.text.has_value(); }));
    return out.text.value_or("TIMEOUT");
  }

  // invoke() as the page sees it: {"ok": answer} or {"rejected": reason, "type": typeof reason}.
  json invoke(const std::string& name, const json& args) {
    const std::string text = js("try { return { ok: await window.dravelle.invoke(" + json(name).dump() + ", " +
                                args.dump() + ") }; } catch (e) { return { rejected: e, type: typeof e }; }");
    auto parsed = json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
  }

  testkit::FixtureHome home_;
  testkit::ScopedEnv home_env_{"HOME", home_.home().string()};
  AppConfig config_ = build_config();
  Shared shared_;
  ShellEvents events_;
  Runtime runtime_;
  Context ctx_{shared_, events_, runtime_, [](int) {}};
  WebKitWebContext* web_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(Page, InvokeAnswersJsonAndRejectsWithThePlainText) {
  blank();
  struct Row {
    const char* label;
    std::string name;
    json args;
    json expected;
  };
  // In the third row the odd name is echoed back in the error unchanged, not run. Both undo rows
  // reach the command. The first is refused by the argument check for the missing cleanupId. The
  // second passes that check and is rejected by the command itself, because the fresh history
  // holds no c1.
  const std::vector<Row> rows = {
      {"main-thread command answering null", "cancel_op", json::object(), {{"ok", nullptr}}},
      {"unknown name, as sent", "Scan_disk", json::object(),
       {{"rejected", "Command Scan_disk not found"}, {"type", "string"}}},
      {"a name that looks like script stays text", "x\"); alert(1); ('</script>", json::object(),
       {{"rejected", "Command x\"); alert(1); ('</script> not found"}, {"type", "string"}}},
      {"argument error", "undo", json::object(),
       {{"rejected", "invalid args `cleanupId` for command `undo`: command undo missing required key cleanupId"},
        {"type", "string"}}},
      {"asynchronous command answered from the pool", "undo", {{"cleanupId", "c1"}},
       {{"rejected", "That cleanup is no longer in the history."}, {"type", "string"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(invoke(r.name, r.args), r.expected);
  }
  // The cancel flag shows that the null answer came after cancel_op ran on the native side.
  EXPECT_TRUE(shared_.cancel.load()) << "cancel_op reached the native side";
}

TEST_F(Page, ArgumentsNestedTooDeeplyAreAnsweredBeforeAnythingCopiesThem) {
  blank();
  // Posted as text, as a page could: the page's own invoke would stringify first.
  // The answer comes back as the text of the reply's error.
  const std::string got = js(R"(
    const post = (text) => window.webkit.messageHandlers.dravelle.postMessage(text).then(
      () => 'no answer', (e) => JSON.parse(e.message));
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    return [
      await post('{"name":"cancel_op","args":{"x":' + deep(200000) + '}}'),
      await post('{"name":"undo","args":{"cleanupId":' + deep(200000) + '}}'),
      await post('{"name":"cancel_op","args":' + deep(257) + '}'),
      await post('{"name":"cancel_op","args":{"x":"' + '['.repeat(1000) + '"}}'),
    ];
  )");
  // Raw posts get their answer back as JSON in the rejection's message: {"err": text} when
  // refused, {"ok": value} when run. Brackets nested 200000 deep under a key, 200000 deep as a
  // value, and 257 deep as the whole args are all refused. A thousand '[' inside a string is no
  // nesting, so cancel_op runs.
  const json refused = {{"err", kTooDeepText}};
  EXPECT_EQ(json::parse(got, nullptr, false), json::array({refused, refused, refused, {{"ok", nullptr}}})) << got;
}

// After the overwrite attempts, the global and its invoke are unchanged. listen throws a string
// for any name except the two progress events and returns an unsubscribe function for those.
// Exactly the keys invoke and listen exist.
TEST_F(Page, OneFrozenGlobalThatListensOnlyToTheProgressEvents) {
  blank();
  EXPECT_EQ(js(R"(
    const b = window.dravelle;
    try { window.dravelle = null; } catch (e) {}
    try { b.invoke = null; } catch (e) {}
    let refused = null;
    try { b.listen('tauri://anything', () => {}); } catch (e) { refused = typeof e; }
    const un1 = b.listen('scan-progress', () => {});
    const un2 = b.listen('clean-progress', () => {});
    return [Object.isFrozen(b), window.dravelle === b, typeof b.invoke, refused, typeof un1, typeof un2,
            Object.keys(b).sort().join(',')];
  )"),
            R"([true,true,"function","string","function","function","invoke,listen"])");
}

TEST_F(Page, EventsReachEveryListenerOfEveryPageInOrderAsData) {
  // A second page of the same application listens as well.
  auto* second = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", content_, nullptr)));
  events_.add_view(second);
  GtkWidget* second_window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(second_window), GTK_WIDGET(second));
  gtk_widget_show_all(second_window);
  blank();
  load(second, std::string(kPageOrigin) + "/index.html");
  // The third listener is removed at once through its unsubscribe function, so no 'removed' entry
  // may appear on either page.
  const std::string setup = R"(
    window.got = [];
    window.dravelle.listen('scan-progress', (p) => window.got.push(['scan', p]));
    window.dravelle.listen('clean-progress', (p) => window.got.push(['clean', p]));
    const off = window.dravelle.listen('clean-progress', (p) => window.got.push(['removed', p]));
    off();
    return true;
  )";
  ASSERT_EQ(js(setup), "true");
  ASSERT_EQ(js(second, setup), "true");

  // If this text were spliced into script, it would end the string or the tag and set window.got
  // to null. The wait then reads -1, stops early and fails on the size.
  const std::string tricky = "</script>\"'); window.got = null; //";
  // Emits from a thread other than the main loop: 20 scan events, one clean event, then one event
  // nobody listens for.
  std::thread sender([&] {  // events come from the jobs' threads
    for (int i = 0; i < 20; ++i)
      events_.emit("scan-progress", nlohmann::ordered_json{{"rule_index", i}, {"current_path", tricky}});
    events_.emit("clean-progress", nlohmann::ordered_json{{"done", 1}});
    events_.emit("other-event", nlohmann::ordered_json{{"x", 1}});
  });
  sender.join();
  // Each page must hold 21 entries (20 scan plus 1 clean), in emission order. The unheard event
  // and the removed listener add nothing.
  for (WebKitWebView* view : {view_, second}) {
    SCOPED_TRACE(view == view_ ? "first page" : "second page");
    std::string got;
    ASSERT_TRUE(run_until([&] {
      got = js(view, "return window.got === null ? -1 : window.got.length;");
      return got == "21" || got == "-1";
    })) << got;
    json all = json::parse(js(view, "return window.got;"));
    ASSERT_EQ(all.size(), 21u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(all[i][0], "scan");
      EXPECT_EQ(all[i][1]["rule_index"], i);
      EXPECT_EQ(all[i][1]["current_path"], tricky);
    }
    EXPECT_EQ(all[20], json::array({"clean", {{"done", 1}}}));
  }
  gtk_widget_destroy(second_window);
  g_object_unref(second);
}

// Each path is loaded as the main resource, and its response is checked for status and MIME type.
// A missing file is answered with 404 text/plain rather than failing the load.
TEST_F(Page, EveryAnswerCarriesThePolicyMissingFilesAre404) {
  struct Row {
    const char* path;
    guint status;
    const char* type;
  };
  for (const Row& r : {Row{"/index.html", 200, "text/html"}, Row{"/main.js", 200, "text/javascript"},
                       Row{"/style.css", 200, "text/css"}, Row{"/missing.js", 404, "text/plain"}}) {
    SCOPED_TRACE(r.path);
    load(std::string(kPageOrigin) + r.path);
    WebKitWebResource* main = webkit_web_view_get_main_resource(view_);
    ASSERT_NE(main, nullptr);
    WebKitURIResponse* response = webkit_web_resource_get_response(main);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(webkit_uri_response_get_status_code(response), r.status);
    EXPECT_STREQ(webkit_uri_response_get_mime_type(response), r.type);
    // The policy came with this very response: the document refuses eval.
    EXPECT_EQ(js("try { eval('1'); return 'ran'; } catch (e) { return 'blocked'; }"), R"("blocked")");
  }
}

TEST_F(Page, ThePolicyHoldsInThePage) {
  // A listener on the loopback interface that notes whether anything connects.
  std::uint16_t port = 0;
  // Opens a listening socket on the loopback interface and reports its port. Any connection
  // attempt makes it readable.
  const int server = testkit::listen_loopback(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  blank();
  // The fetch and the image both aim at the listener. The 300 ms pause gives the image request
  // time to go out if the page allowed it. The bridge global must still be an object.
  EXPECT_EQ(js(R"(
    let evalRun = 'ran';
    try { eval('1'); } catch (e) { evalRun = 'blocked'; }
    let remote = 'reached';
    try { await fetch(')" + url + R"('); } catch (e) { remote = 'blocked'; }
    const img = new Image();
    img.src = ')" + url + R"(pixel.png';
    document.body.appendChild(img);
    await new Promise((r) => setTimeout(r, 300));
    return [evalRun, remote, typeof window.dravelle];
  )"),
            R"(["blocked","blocked","object"])");
  // poll returning 0 after 500 ms means no connection is waiting on the listening socket, so
  // neither the fetch nor the image reached it.
  pollfd p{server, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "the page reached the network";
  ::close(server);
}

}  // namespace
}  // namespace dravelle::app
