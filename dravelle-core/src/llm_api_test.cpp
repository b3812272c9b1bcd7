#include "llm_api.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "llm_cli.h"
#include "llm_keychain.h"
#include "peers.h"
#include "testkit.h"

namespace dravelle::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kKey = "sk-ant-api03-Key_0123456789-abcdef";
const std::string kModel = "claude-sonnet-4-5";

// A built answer of the loopback API.
testkit::HttpResponse reply(int status, std::string body, std::string type = "application/json") {
  testkit::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

testkit::HttpResponse raw_reply(std::string bytes) {
  testkit::HttpResponse r;
  r.raw = std::move(bytes);
  return r;
}

std::string reply_text(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

TEST(ApiReply, StatusAndBodyGiveTheAnswerOrTheErrorText) {
  const std::string long_message = std::string(299, 'm') + "\xC3\xA9" + "tail";
  struct Row {
    const char* label;
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  const Row rows[] = {
      {"two text parts joined", 200, R"({"content":[{"type":"text","text":"Hello"},{"type":"text","text":" world\n"}]})",
       "ok: Hello world\n"},
      {"parts without a text string are skipped", 200, R"({"content":[{"text":1},{"type":"tool_use"},7,{"text":"a"}]})",
       "ok: a"},
      {"empty content", 200, R"({"content":[]})", "error: The API answered with no text."},
      {"no content", 200, R"({"id":"x"})", "error: The API answered with no text."},
      {"content not an array", 200, R"({"content":"text"})", "error: The API answered with no text."},
      {"only white space", 200, R"({"content":[{"text":" \n"}]})", "error: The API answered with no text."},
      {"not JSON at 200", 200, "Hello", "error: Unexpected reply from the API (status 200)."},
      {"HTML at 502", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
       "error: Unexpected reply from the API (status 502)."},
      {"401", 401, R"({"error":{"message":"invalid x-api-key"}})", "error: The API rejected your key. Check it in Settings."},
      {"403", 403, R"({})", "error: The API rejected your key. Check it in Settings."},
      {"404 with its message", 404, R"({"error":{"type":"not_found_error","message":"model: nope"}})",
       "error: The model name was not found. Check the model in Settings. model: nope"},
      {"429", 429, R"({"error":{"message":"rate"}})",
       "error: The API says you are sending too many requests or have no credit left."},
      {"500 with a message", 500, R"({"error":{"message":"Overloaded"}})",
       "error: The API returned an error (status 500). Overloaded"},
      {"500 without a message ends with the space", 500, R"({"error":{}})", "error: The API returned an error (status 500). "},
      {"message cut at 300 characters", 529, json{{"error", {{"message", long_message}}}}.dump(),
       "error: The API returned an error (status 529). " + std::string(299, 'm') + "\xC3\xA9"},
      {"message not a string", 500, R"({"error":{"message":7}})", "error: The API returned an error (status 500). "},
      {"status 0", 0, R"({"error":{"message":"?"}})", "error: The API returned an error (status 0). ?"},
      {"a 200 array", 200, "[1]", "error: The API answered with no text."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(reply_text(parse_api(r.status, r.body)), r.expected);
  }
}

TEST(ApiRequest, BodyAndCurlConfigurationAreExact) {
  EXPECT_EQ(api_body("m-1", "say \"hi\"\n\\ \xC3\xA9"),
            R"({"max_tokens":4096,"messages":[{"content":"say \"hi\"\n\\ )" "\xC3\xA9" R"(","role":"user"}],"model":"m-1"})");
  // Broken UTF-8 in a prompt is replaced, never thrown over.
  EXPECT_NE(api_body(" m ", "a\xFF").find("\"model\":\" m \""), std::string::npos);
  EXPECT_EQ(curl_config("https://h/v1/messages", "KEY", "/d/api-request-1.json", 120s),
            "url = \"https://h/v1/messages\"\n"
            "header = \"x-api-key: KEY\"\n"
            "header = \"anthropic-version: 2023-06-01\"\n"
            "header = \"content-type: application/json\"\n"
            "data-binary = \"@/d/api-request-1.json\"\n"
            "write-out = \"\\n%{http_code}\"\n"
            "silent\n"
            "show-error\n"
            "max-time = 120\n");
}

TEST(ApiRequest, AddressSeamAndHost) {
  {
    testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", std::nullopt};
    EXPECT_EQ(api_url(), kApiUrl);
    EXPECT_EQ(api_host(), "api.anthropic.com");
  }
  {
    testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", "http://127.0.0.1:8080/v1/messages"};
    EXPECT_EQ(api_host(), "127.0.0.1");
  }
  {
    testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", "http://a\"b/"};
    EXPECT_EQ(api_url(), kApiUrl) << "a value that would break the quoted configuration is ignored";
  }
}

// A data folder, the loopback API behind the address seam, and a watch for the key in any process's arguments.
struct ApiDesk {
  testkit::TempDir t;
  fs::path data = t / "Library/Application Support/Dravelle";
  fs::path request_file = data / ("api-request-" + std::to_string(::getpid()) + ".json");
  std::atomic<unsigned> seen_mode{0};
  std::mutex mu;  // the server thread reads the answer the test thread sets
  testkit::HttpResponse response;
  testkit::LoopbackServer server{[this](const testkit::HttpRequest&) {
    struct stat st {};
    seen_mode = ::stat(request_file.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
    std::lock_guard lock(mu);
    return response;
  }};

  void answer(testkit::HttpResponse r) {
    std::lock_guard lock(mu);
    response = std::move(r);
  }
  testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", server.url("/v1/messages")};
  testkit::ArgvWatch watch{kKey};

  Result<std::string> ask(std::chrono::seconds timeout = 20s) { return ask_api(kCurl, "  " + kKey + "\n", kModel, "Hi \"there\"", data, timeout); }
};

TEST(ApiAsk, RepliesOfTheLoopbackApiBecomeAnswersOrTexts) {
  struct Row {
    const char* label;
    testkit::HttpResponse response;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"200 with two text parts", reply(200, R"({"content":[{"text":"Move "},{"text":"caches."}]})"),
       "ok: Move caches."},
      {"200 with no text", reply(200, R"({"content":[]})"), "error: The API answered with no text."},
      {"401", reply(401, R"({"error":{"message":"invalid x-api-key"}})"),
       "error: The API rejected your key. Check it in Settings."},
      {"404", reply(404, R"({"error":{"message":"model: claude-x"}})"),
       "error: The model name was not found. Check the model in Settings. model: claude-x"},
      {"429", reply(429, R"({"error":{"message":"slow down"}})"),
       "error: The API says you are sending too many requests or have no credit left."},
      {"500", reply(500, R"({"type":"error","error":{"type":"api_error","message":"Internal"}})"),
       "error: The API returned an error (status 500). Internal"},
      {"502 HTML", reply(502, "<html><body>Bad Gateway</body></html>", "text/html"),
       "error: Unexpected reply from the API (status 502)."},
      {"200 with an empty body", reply(200, ""), "error: Unexpected reply from the API (status 200)."},
      {"200 sent in chunks",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                 "Connection: close\r\n\r\n"
                 "10\r\n{\"content\":[{\"te\r\n10\r\nxt\":\"chunked\"}]}\r\n0\r\n\r\n"),
       "ok: chunked"},
  };
  ApiDesk d;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    d.answer(r.response);
    d.seen_mode = 0;
    EXPECT_EQ(reply_text(d.ask()), r.expected);
    EXPECT_EQ(d.seen_mode.load(), 0600u) << "the request file, mode 0600, while curl sends it";
    EXPECT_FALSE(testkit::present(d.request_file)) << "the request file is removed";
  }
  const auto requests = d.server.requests();
  ASSERT_EQ(requests.size(), rows.size());
  const auto& q = requests.front();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/messages");
  EXPECT_EQ(q.header("x-api-key"), kKey);
  EXPECT_EQ(q.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.body, api_body(kModel, "Hi \"there\""));
  EXPECT_EQ(d.watch.finish(), std::vector<std::string>{});
  EXPECT_GT(d.watch.scans(), 0u);
}

TEST(ApiAsk, ALeftoverRequestFileIsNarrowedAndALinkIsNeverFollowed) {
  ApiDesk d;
  d.answer(reply(200, R"({"content":[{"text":"ok"}]})"));
  testkit::write_file(d.request_file, std::string(10'000, 'o'));
  ::chmod(d.request_file.c_str(), 0666);
  EXPECT_EQ(reply_text(d.ask()), "ok: ok");
  EXPECT_EQ(d.seen_mode.load(), 0600u);
  EXPECT_FALSE(testkit::present(d.request_file));

  testkit::write_file(d.t / "elsewhere", "keep");
  fs::create_symlink(d.t / "elsewhere", d.request_file);
  EXPECT_EQ(reply_text(d.ask()), "error: Too many levels of symbolic links");
  EXPECT_EQ(testkit::read_file(d.t / "elsewhere"), "keep");
  EXPECT_EQ(d.server.requests().size(), 1u) << "nothing sent";
}

TEST(ApiAsk, RefusalsSendNothingAndLeaveNoFile) {
  ApiDesk d;
  {
    SCOPED_TRACE("bad key");
    EXPECT_EQ(reply_text(ask_api(kCurl, "sk+bad-0123456789012345", kModel, "q", d.data, 20s)),
              "error: The saved API key looks wrong. Save it again in Settings.");
  }
  for (const char* model : {"ab", "a/b/c", ""}) {
    SCOPED_TRACE(std::string("model ") + model);
    EXPECT_EQ(reply_text(ask_api(kCurl, kKey, model, "q", d.data, 20s)),
              "error: The model name looks wrong. Check it in Settings.");
  }
  for (const char* name : {"da\"ta", "da\\ta", "da\nta"}) {
    SCOPED_TRACE(std::string("folder ") + name);
    const fs::path odd = d.t / name;
    EXPECT_EQ(reply_text(ask_api(kCurl, kKey, kModel, "q", odd, 20s)), "error: Unsafe data folder name.");
    EXPECT_TRUE(fs::is_empty(odd)) << "no request file left behind";
  }
  EXPECT_TRUE(d.server.requests().empty());
  EXPECT_FALSE(fs::exists(d.data));
}

TEST(ApiAsk, UnreachableAndSilentServers) {
  ApiDesk d;
  {
    SCOPED_TRACE("nothing listens");
    // A port held by a socket that does not listen: the connection is refused.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    testkit::ScopedEnv url{"DRAVELLE_ANTHROPIC_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1/messages"};
    EXPECT_EQ(reply_text(d.ask()), "error: Could not reach 127.0.0.1. Check your internet connection.");
    ::close(held);
  }
  {
    SCOPED_TRACE("a server that never answers: curl's own limit ends it");
    testkit::HttpResponse silent;
    silent.hang = true;
    d.answer(silent);
    const auto start = std::chrono::steady_clock::now();
    auto got = d.ask(1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("curl: (28) ", 0), 0u) << got.error();
    EXPECT_FALSE(testkit::present(d.request_file));
  }
  {
    SCOPED_TRACE("a curl that never returns: the runner's limit, ten seconds later");
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "sleep"};
    auto got = ask_api(testkit::fake_claude().string(), kKey, kModel, "q", d.data, 0s);
    EXPECT_EQ(reply_text(got), "error: Timed out after 10 seconds.");
    EXPECT_FALSE(testkit::present(d.request_file));
  }
  {
    SCOPED_TRACE("an answer without a line end");
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "flood"};
    testkit::ScopedEnv bytes{"FAKE_CLAUDE_BYTES", "3"};
    EXPECT_EQ(reply_text(ask_api(testkit::fake_claude().string(), kKey, kModel, "q", d.data, 5s)),
              "error: No answer from the API.");
  }
  EXPECT_EQ(d.watch.finish(), std::vector<std::string>{});
}

TEST(ApiAsk, SavedKeyIsReadFromTheKeychain) {
  ApiDesk d;
  testkit::ScopedEnv home{"HOME", d.t.path().string()};
  testkit::ScopedEnv tools{"DRAVELLE_TOOLS_DIR", testkit::platform_dir().string()};
  EXPECT_EQ(reply_text(ask_api_saved(kModel, "q", d.data, 20s)), "error: No API key is saved. Add it in Settings.");
  ASSERT_TRUE(keychain_set(kKey));
  d.answer(reply(200, R"({"content":[{"text":"fine"}]})"));
  EXPECT_EQ(reply_text(ask_api_saved(kModel, "q", d.data, 20s)), "ok: fine");
  ASSERT_EQ(d.server.requests().size(), 1u);
  EXPECT_EQ(d.server.requests()[0].header("x-api-key"), kKey);
  EXPECT_EQ(d.watch.finish(), std::vector<std::string>{});
}

TEST(ApiAsk, TheArgumentWatchSeesAKeyInAnArgumentList) {
  // The watch used above must be able to catch what it looks for.
  testkit::TempDir t;
  // A needle of its own: tests running beside this one watch for the real test key.
  const std::string canary = "canary-argument-0123456789";
  testkit::ArgvWatch watch(canary);
  testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "sleep"};
  (void)run_process(testkit::fake_claude().string(), {canary}, "", t.path(), 1s);
  EXPECT_EQ(watch.finish().size() > 0, true);
}

}  // namespace
}  // namespace dravelle::llm
