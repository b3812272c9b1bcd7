#include "llm_api.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>
#include <mutex>
#include <chrono>
#include <cstdio>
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

// One request file as curl found it while it sent the request.
struct SeenFile {
  std::string name;
  unsigned mode = 0;
  unsigned links = 0;
  bool operator==(const SeenFile&) const = default;
};

// The request files ("api-request-*") in a folder.
std::vector<SeenFile> request_files(const fs::path& dir) {
  std::vector<SeenFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("api-request-", 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out.push_back({name, static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_nlink)});
  }
  std::sort(out.begin(), out.end(), [](const SeenFile& a, const SeenFile& b) { return a.name < b.name; });
  return out;
}

// A data folder, the loopback API behind the address seam, and a watch for the key in any process's arguments.
struct ApiDesk {
  testkit::TempDir t;
  fs::path data = t / "Library/Application Support/Dravelle";
  fs::path request_file = data / ("api-request-" + std::to_string(::getpid()) + ".json");
  std::mutex mu;  // the server thread reads the answer the test thread sets
  testkit::HttpResponse response;
  std::vector<SeenFile> seen;  // the request files while the last request was sent
  testkit::LoopbackServer server{[this](const testkit::HttpRequest&) {
    std::lock_guard lock(mu);
    seen = request_files(data);
    return response;
  }};

  void answer(testkit::HttpResponse r) {
    std::lock_guard lock(mu);
    response = std::move(r);
    seen.clear();
  }
  std::vector<SeenFile> seen_files() {
    std::lock_guard lock(mu);
    return seen;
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
  const SeenFile fresh{d.request_file.filename().string(), 0600, 1};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    d.answer(r.response);
    EXPECT_EQ(reply_text(d.ask()), r.expected);
    EXPECT_EQ(d.seen_files(), std::vector<SeenFile>{fresh}) << "the request file, mode 0600, while curl sends it";
    EXPECT_EQ(request_files(d.data), std::vector<SeenFile>{}) << "the request file is removed";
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

TEST(ApiAsk, WhateverStandsAtTheRequestFileNameIsNeverWrittenThrough) {
  struct Row {
    const char* label;
    std::function<void(const fs::path& name, const fs::path& elsewhere)> plant;
  };
  const Row rows[] = {
      {"a leftover file open to all", [](const fs::path& name, const fs::path&) {
         testkit::write_file(name, "leftover");
         ::chmod(name.c_str(), 0666);
       }},
      {"a hard link to a file elsewhere", [](const fs::path& name, const fs::path& elsewhere) {
         ASSERT_EQ(::link(elsewhere.c_str(), name.c_str()), 0);
       }},
      {"a symbolic link to a file elsewhere", [](const fs::path& name, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, name);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ApiDesk d;
    d.answer(reply(200, R"({"content":[{"text":"ok"}]})"));
    fs::create_directories(d.data);
    const fs::path elsewhere = d.t / "authorized_keys";
    testkit::write_file(elsewhere, "ssh-ed25519 AAAA keep");
    ::chmod(elsewhere.c_str(), 0644);
    r.plant(d.request_file, elsewhere);
    const auto planted = request_files(d.data);
    ASSERT_EQ(planted.size(), 1u);

    EXPECT_EQ(reply_text(d.ask()), "ok: ok");
    const auto seen = d.seen_files();
    ASSERT_EQ(seen.size(), 2u) << "the planted name and a new file beside it";
    const SeenFile& used = seen[0].name == planted[0].name ? seen[1] : seen[0];
    EXPECT_EQ(used.mode, 0600u);
    EXPECT_EQ(used.links, 1u) << "a file of its own, linked nowhere else";
    EXPECT_EQ(request_files(d.data), planted) << "the planted name stays as it was; the new file is removed";
    EXPECT_EQ(testkit::read_file(elsewhere), "ssh-ed25519 AAAA keep");
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(d.server.requests().size(), 1u);
    EXPECT_EQ(d.server.requests()[0].body, api_body(kModel, "Hi \"there\""));
  }
}

TEST(ApiAsk, TheUsersCurlConfigurationIsNeverRead) {
  ApiDesk d;
  d.answer(reply(200, R"({"content":[{"text":"ok"}]})"));
  const fs::path trace = d.t / "trace.txt";
  testkit::write_file(d.t / ".curlrc", "verbose\ntrace-ascii = \"" + trace.string() + "\"\n");
  testkit::ScopedEnv home{"HOME", d.t.path().string()};
  testkit::ScopedEnv curl_home{"CURL_HOME", std::nullopt};
  testkit::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  EXPECT_EQ(reply_text(d.ask()), "ok: ok");
  EXPECT_FALSE(testkit::present(trace)) << "a trace line would have written the key to a file";
}

TEST(ApiAsk, NoAnswerOrErrorTextHoldsTheKey) {
  struct Row {
    const char* label;
    testkit::HttpResponse response;
    const char* fake_curl_mode;  // the fake tool in place of curl, or nullptr for curl
    std::string expected_start;
  };
  const std::vector<Row> rows = {
      {"curl's error output repeats its configuration", {}, "echo-error", "url = "},
      {"an answer that quotes the key", reply(200, json{{"content", {{{"text", "Your key " + kKey + "."}}}}}.dump()),
       nullptr, "ok: Your key [API key]."},
      {"an error message that quotes the key",
       reply(500, json{{"error", {{"message", "bad header x-api-key: " + kKey}}}}.dump()), nullptr,
       "error: The API returned an error (status 500). bad header x-api-key: [API key]"},
  };
  ApiDesk d;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    d.answer(r.response);
    std::optional<testkit::ScopedEnv> mode;
    std::string curl = kCurl;
    if (r.fake_curl_mode) {
      mode.emplace("FAKE_CLAUDE_MODE", r.fake_curl_mode);
      curl = testkit::fake_claude().string();
    }
    const auto got = ask_api(curl, "  " + kKey + "\n", kModel, "q", d.data, 20s);
    const std::string text = got ? *got : got.error();
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kKey.substr(0, 20)), std::string::npos) << text;
    if (r.fake_curl_mode) {
      EXPECT_EQ(text.rfind(r.expected_start, 0), 0u) << text;
      EXPECT_NE(text.find("x-api-key: [API key]"), std::string::npos) << text;
    } else {
      EXPECT_EQ(reply_text(got), r.expected_start);
    }
  }
}

// `key` with its character at `at` (every one for npos) written by `format` as an escape.
std::string escaped(const std::string& key, std::size_t at, const char* format) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (at != std::string::npos && i != at) {
      out += key[i];
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, format, static_cast<unsigned char>(key[i]));
    out += buf;
  }
  return out;
}

TEST(ApiText, HideKeyReplacesTheKeyAndACutOffStartOfIt) {
  struct Row {
    const char* label;
    std::string text;
    std::string key;
    std::string expected;
  };
  const Row rows[] = {
      {"every occurrence", "a " + kKey + " b " + kKey, kKey, "a [API key] b [API key]"},
      {"the key as saved, trimmed", "k=" + kKey, " " + kKey + "\n", "k=[API key]"},
      {"a text cut inside the key", "x-api-key: " + kKey.substr(0, 12), kKey, "x-api-key: [API key]"},
      {"seven first characters are no key", "ends sk-ant-", kKey, "ends sk-ant-"},
      {"a text without the key", "nothing here", kKey, "nothing here"},
      {"a short key is not looked for", "That does not look like an API key", "a", "That does not look like an API key"},
      {"a character written as a JSON escape", "k=" + escaped(kKey, 3, "\\u00%02x") + ".", kKey, "k=[API key]."},
      {"upper-case hex digits", escaped(kKey, 0, "\\u00%02X"), kKey, "[API key]"},
      {"every character escaped", escaped(kKey, std::string::npos, "\\u%04x"), kKey, "[API key]"},
      {"an escape of another character", "k=" + kKey.substr(0, 3) + "\\u0041" + kKey.substr(4), kKey,
       "k=" + kKey.substr(0, 3) + "\\u0041" + kKey.substr(4)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(hide_key(r.text, r.key), r.expected);
  }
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
    EXPECT_EQ(request_files(d.data), std::vector<SeenFile>{});
  }
  {
    SCOPED_TRACE("a curl that never returns: the runner's limit, ten seconds later");
    testkit::ScopedEnv mode{"FAKE_CLAUDE_MODE", "sleep"};
    auto got = ask_api(testkit::fake_claude().string(), kKey, kModel, "q", d.data, 0s);
    EXPECT_EQ(reply_text(got), "error: Timed out after 10 seconds.");
    EXPECT_EQ(request_files(d.data), std::vector<SeenFile>{});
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
