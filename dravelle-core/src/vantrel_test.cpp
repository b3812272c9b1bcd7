/*
 * Exercises the Vantrel client from the endpoint file to a full question: read_endpoint and
 * token_ok on files written into a temporary home folder, discover with the real tcp_probe, the
 * HTTP decoding of parse_http and reply_complete, the mapping of status and body to user text in
 * parse_reply, and the bytes built by request_body and request_head. The ask tests run
 * ask_with_grace against FakeVantrel, a loopback server that plays a scripted reply in pieces with
 * optional pauses and records each request it received. Most tests are tables whose rows run under
 * SCOPED_TRACE with their label, so a failing row names itself.
 */
#include "vantrel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fake_vantrel.h"
#include "testkit.h"

namespace dravelle::vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FakeVantrel;
using testkit::write_vantrel_endpoint;

// The request-head test expects this exact value in the X-Vantrel-Ask-Token line.
const std::string kToken = "abcdefghijklmnop";  // 16 characters: the shortest allowed

// The port is spliced in unquoted, so rows can write "-1" or "65536" as JSON numbers. The token is
// spliced in without escaping, so it must hold no quote or backslash.
std::string endpoint_json(const std::string& port, const std::string& token = kToken) {
  return R"({"version":1,"port":)" + port + R"(,"token":")" + token + "\"}";
}

// The message of a refused read, or "port <n>" for an accepted one.
// The chunk size line's number for `data`.
std::string hex_size(const std::string& data) {
  // 32 bytes hold any size_t in hex (at most 16 digits) plus the terminator.
  char size[32];
  // Lower-case hex with no leading zeros, as a chunk size line takes it; the 40-byte success body
  // used below gives "28".
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size;
}

// Any status whose state is not not_found is tagged [invalid], so rows compare the state tag and
// the exact message in one string.
std::string outcome(const EndpointRead& r) {
  if (auto* ep = std::get_if<Endpoint>(&r)) return "port " + std::to_string(ep->port);
  const auto& s = std::get<VantrelStatus>(r);
  return std::string(s.state == VantrelState::not_found ? "[not_found] " : "[invalid] ") + s.message;
}

// A port on 127.0.0.1 where nothing listens (bound, never listening).
struct DeadPort {
  // Initialized before the constructor body runs, so the constructor can bind this socket at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  DeadPort() {
    // A zeroed address with port 0 asks the system for any free port; getsockname then reads back
    // the port it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket is bound but never listens, so a connection to this port is refused: the case of
    // an ask file naming a port where nothing answers.
    port = ntohs(a.sin_port);
  }
  // Closing releases the port, so a DeadPort must outlive every call that expects a refusal there.
  ~DeadPort() { ::close(fd); }
};

// Message wording is part of what each row checks. Boundaries come in pairs: 4096 against 4097
// bytes, ports 1023/1024 and 65535/65536, and a 15-character token against kToken's 16.
TEST(VantrelEndpoint, AcceptsOnlyAPrivateRegularFileWithAValidRecord) {
  const std::string cannot = "[invalid] Vantrel's ask file cannot be used: ";
  struct Row {
    const char* label;
    std::function<void(const fs::path& home)> make;
    std::string expected;
  };
  // Returns a maker that writes `text` with the given mode. The default 0600 is the mode a valid
  // row needs, because any group or other permission bit is refused.
  auto content = [](std::string text, unsigned mode = 0600) {
    return [text, mode](const fs::path& home) { write_vantrel_endpoint(home, text, mode); };
  };
  // The valid record, later filled with trailing spaces up to the size limit. Since spaces after
  // the object still parse, only the byte count decides those two rows.
  const std::string padded = endpoint_json("4000");
  // A duplicate port key is refused, while duplicate unknown keys (pid twice) are ignored. A
  // missing version reads as a different protocol version, and a missing port or token reports
  // that field. The owner-only 0400 mode is accepted.
  const Row rows[] = {
      {"missing", [](const fs::path&) {},
       "[not_found] Vantrel not found. Open Vantrel (a version that supports Ask from other apps), then try again."},
      {"valid", content(endpoint_json("4000")), "port 4000"},
      {"link to a valid file",
       [](const fs::path& home) {
         // The valid file is moved aside and a symbolic link is put at its path. The only fault
         // left is the link itself, so the row shows the read refuses the link instead of
         // following it to valid content.
         const auto real = write_vantrel_endpoint(home, endpoint_json("4000"));
         fs::rename(real, home / "real.json");
         fs::create_symlink(home / "real.json", real);
       },
       cannot + "it is not a normal file."},
      {"folder", [](const fs::path& home) { fs::create_directories(home / ".orvanta/vantrel-ask.json"); },
       cannot + "it is not a normal file."},
      {"fifo (never blocks)",
       [](const fs::path& home) {
         // With no writer, a plain open of a FIFO would wait. The row can finish only because the
         // read refuses the FIFO without blocking.
         fs::create_directories(home / ".orvanta");
         ::mkfifo((home / ".orvanta/vantrel-ask.json").c_str(), 0600);
       },
       cannot + "it is not a normal file."},
      {"exactly 4096 bytes", content(padded + std::string(4096 - padded.size(), ' ')), "port 4000"},
      {"4097 bytes", content(padded + std::string(4097 - padded.size(), ' ')), cannot + "it is too large."},
      {"mode 0640", content(endpoint_json("4000"), 0640),
       cannot + "other users on this Mac could read it. Restart Vantrel to fix its permissions."},
      {"mode 0604", content(endpoint_json("4000"), 0604),
       cannot + "other users on this Mac could read it. Restart Vantrel to fix its permissions."},
      {"mode 0400", content(endpoint_json("4000"), 0400), "port 4000"},
      {"not UTF-8", content("{\"version\":1,\"port\":4000,\"token\":\"\xff\"}"), cannot + "it could not be read."},
      {"not JSON", content("version=1"), cannot + "it is not valid."},
      {"an array", content("[1]"), cannot + "it is not valid."},
      {"port as text", content(R"({"version":1,"port":"4000","token":"abcdefghijklmnop"})"),
       cannot + "it is not valid."},
      {"port given twice", content(R"({"version":1,"port":4000,"port":4001,"token":"abcdefghijklmnop"})"),
       cannot + "it is not valid."},
      {"negative port", content(endpoint_json("-1")), cannot + "it is not valid."},
      {"unknown keys ignored", content(R"({"version":1,"port":4000,"token":"abcdefghijklmnop","pid":7,"pid":8})"),
       "port 4000"},
      {"version 2", content(R"({"version":2,"port":4000,"token":"abcdefghijklmnop"})"),
       cannot + "it is from a different version of the protocol."},
      {"version missing", content(R"({"port":4000,"token":"abcdefghijklmnop"})"),
       cannot + "it is from a different version of the protocol."},
      {"port 1023", content(endpoint_json("1023")), cannot + "its port is not allowed."},
      {"port 1024", content(endpoint_json("1024")), "port 1024"},
      {"port 65535", content(endpoint_json("65535")), "port 65535"},
      {"port 65536", content(endpoint_json("65536")), cannot + "its port is not allowed."},
      {"port missing", content(R"({"version":1,"token":"abcdefghijklmnop"})"), cannot + "its port is not allowed."},
      {"token 15 characters", content(endpoint_json("4000", "abcdefghijklmno")), cannot + "its token is not valid."},
      {"token with a dot", content(endpoint_json("4000", "abcdefgh.ijklmnop")), cannot + "its token is not valid."},
      {"token missing", content(R"({"version":1,"port":4000})"), cannot + "its token is not valid."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // A fresh home for each row, so a file, link or FIFO left by one row cannot affect the next.
    testkit::TempDir home;
    r.make(home.path());
    EXPECT_EQ(outcome(read_endpoint(home.path())), r.expected);
  }
}

// Mode 0000 passes the permission-bit check (no group or other bits), so any refusal has to come
// from the read itself.
TEST(VantrelEndpoint, UnreadableFileIsRefused) {
  testkit::TempDir home;
  write_vantrel_endpoint(home.path(), endpoint_json("4000"), 0000);
  std::string got;
  // The file is unreadable only to a process that cannot override permissions;
  // run_without_read_override wraps the read for that, and ASSERT_TRUE requires it to report
  // success.
  ASSERT_TRUE(testkit::run_without_read_override([&] { got = outcome(read_endpoint(home.path())); }));
  EXPECT_EQ(got, "[invalid] Vantrel's ask file cannot be used: it could not be read.");
}

// A valid file sits under the working directory, so an empty or "." home would find it if relative
// paths were resolved; both must still give not_found.
TEST(VantrelEndpoint, OnlyUnderAnAbsoluteHome) {
  testkit::TempDir cwd;
  write_vantrel_endpoint(cwd.path(), endpoint_json("4000"));
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  const std::string empty = outcome(read_endpoint(""));
  const std::string relative = outcome(read_endpoint("."));
  // Restored right after the two reads, so later tests do not run inside the temporary folder,
  // which is removed when cwd goes out of scope.
  fs::current_path(before);
  // rfind at position 0 is a prefix test, so only the state tag is checked, not the message.
  EXPECT_EQ(empty.rfind("[not_found] ", 0), 0u) << empty;
  EXPECT_EQ(relative.rfind("[not_found] ", 0), 0u) << relative;
  // The same file under the absolute path is accepted, showing that the refusals above come from
  // the home path and not from the file.
  EXPECT_EQ(outcome(read_endpoint(cwd.path())), "port 4000");
}

// The é row is 16 bytes long, so it fails on its non-ASCII bytes and not on its length. The space
// and newline rows also fail on a single disallowed byte.
TEST(VantrelEndpoint, TokenRule) {
  const std::pair<std::string, bool> rows[] = {
      {std::string(16, 'a'), true},        {std::string(128, 'Z'), true},   {std::string(15, 'a'), false},
      {std::string(129, 'a'), false},      {"0123456789-_abcXYZ", true},   {"0123456789abcdef ", false},
      {"0123456789abcdé", false},          {"0123456789abcdef\n", false},  {"", false},
  };
  for (const auto& [token, ok] : rows) {
    SCOPED_TRACE(token);
    EXPECT_EQ(token_ok(token), ok);
  }
}

// No file gives not_found. A FakeVantrel's own endpoint gives ready with its port and token. A
// valid file naming a DeadPort gives not_running with no endpoint, so ready needs both a valid
// file and a connecting port.
TEST(VantrelDiscover, ReadyOnlyWhenThePortAnswers) {
  testkit::TempDir home;
  EXPECT_EQ(discover(home.path(), tcp_probe).status.state, VantrelState::not_found);

  FakeVantrel server;
  server.write_endpoint(home.path());
  Discovery d = discover(home.path(), tcp_probe);
  EXPECT_EQ(d.status.state, VantrelState::ready);
  EXPECT_EQ(d.status.message, "Vantrel is running on this Mac.");
  ASSERT_TRUE(d.endpoint);
  EXPECT_EQ(d.endpoint->port, server.port());
  EXPECT_EQ(d.endpoint->token, FakeVantrel::kToken);

  DeadPort dead;
  // Overwrites the fake server's endpoint file in the same home, so the second discover reads the
  // dead port.
  write_vantrel_endpoint(home.path(), endpoint_json(std::to_string(dead.port)));
  d = discover(home.path(), tcp_probe);
  EXPECT_EQ(d.status.state, VantrelState::not_running);
  EXPECT_EQ(d.status.message,
            "Vantrel not found: its ask file is there but nothing answers. Open Vantrel, then try again.");
  EXPECT_FALSE(d.endpoint);
  // Checked as compact text: ordered_json keeps insertion order, so state comes before message.
  EXPECT_EQ(nlohmann::ordered_json(d.status).dump(),
            R"({"state":"not_running","message":"Vantrel not found: its ask file is there but nothing answers. )"
            R"(Open Vantrel, then try again."})");
}


// The rows show these rules. Header names match in any case, and values are trimmed. A
// Content-Length that is not a number is ignored, so the body is the rest. The first header of a
// name wins. "chunked" anywhere in Transfer-Encoding, in any case, overrides Content-Length.
TEST(VantrelHttp, DecodesStatusAndBody) {
  const std::string not_proper = "Vantrel did not send a proper reply.";
  const std::string cut = "The reply from Vantrel was cut off.";
  struct Row {
    const char* label;
    std::string received;
    std::string expected;  // "<status> <body>" or the error text
  };
  // Two of these chunks make exactly kMaxBody, 2,000,000 bytes, which is accepted; one more byte
  // is refused as too large.
  const std::string big_chunk(1000000, 'b');
  // The chunk size "+A" reads as 10. Seventeen hex digits overflow 64 bits and are not understood,
  // while sixteen f's are a valid size whose data is simply missing, so that reply is cut off.
  // Bytes after the zero chunk are ignored, but no zero chunk at all counts as cut off.
  const Row rows[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 hello"},
      {"bytes past the length ignored", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  3 \r\n\r\nhello", "200 hel"},
      {"length larger than what came", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", cut},
      {"length not a number is ignored", "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nhello", "200 hello"},
      {"no length: the rest", "HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nall of it", "404 all of it"},
      {"first header of a name counts", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nhello",
       "200 he"},
      {"chunks joined", FakeVantrel::chunked(200, {"{\"ok\":", "true", "}"}), "200 {\"ok\":true}"},
      {"chunk extension, upper case and plus",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n+A;name=x\r\n0123456789\r\n0\r\n\r\n",
       "200 0123456789"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "200 ab"},
      {"after the zero chunk nothing counts",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\ngarbage", "200 a"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       "The reply from Vantrel was not understood."},
      {"chunk size too big for 64 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n", 
       "The reply from Vantrel was not understood."},
      {"chunk huge but missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n", cut},
      {"chunk data short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", cut},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab", cut},
      {"no zero chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", cut},
      {"chunked and empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", cut},
      {"chunks of 2,000,000 bytes", FakeVantrel::chunked(200, {big_chunk, big_chunk}), "200 " + big_chunk + big_chunk},
      {"chunks past 2,000,000 bytes", FakeVantrel::chunked(200, {big_chunk, big_chunk, "x"}),
       "The reply from Vantrel is too large."},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", not_proper},
      {"three bytes", "\r\n\r", not_proper},
      {"only the blank line", "\r\n\r\n", not_proper},
      {"status not a number", "HTTP/1.1 OK 200\r\n\r\n", not_proper},
      {"status past 16 bits", "HTTP/1.1 65536 Big\r\n\r\n", not_proper},
      {"status with plus, words split by tabs", "HTTP/1.1\t+503\r\n\r\nbusy", "503 busy"},
      {"status line only, ended by LF", "HTTP/1.1 201\nX: y\r\n\r\n", "201 "},
      {"binary head replaced, not refused", "HTTP/1.1 200 \xff\xfe\r\nContent-Length: 1\r\n\r\nab", "200 a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto got = parse_http(r.received);
    // Flattens success to "<status> <body>" and failure to its error text, so one expected string
    // covers either outcome.
    EXPECT_EQ(got ? std::to_string(got->status) + " " + got->body : got.error(), r.expected);
  }
}

// A Content-Length reply is complete once that many body bytes are in, extra bytes included. A
// chunked reply is complete once the zero chunk and the empty line ending its trailers have
// arrived. A reply with no usable length never completes here.
TEST(VantrelHttp, CompleteOnceTheDeclaredBodyHasArrived) {
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* label;
    std::string received;
    bool complete;
  };
  // The last two rows already have a fixed outcome (an unreadable chunk size, a status that is not
  // a number), so they count as complete and the error can be given without waiting.
  const Row rows[] = {
      {"head not ended", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},
      {"length reached", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", true},
      {"length passed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", true},
      {"length of nothing", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"one byte short", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab", false},
      {"no length: open until closed", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", false},
      {"length not a number: as no length", "HTTP/1.1 200 OK\r\nContent-Length: two\r\n\r\nab", false},
      {"chunk not yet whole", chunked_head + "5\r\nab", false},
      {"zero chunk, trailer section not ended", chunked_head + "2\r\nab\r\n0\r\n", false},
      {"zero chunk and its empty line", chunked_head + "2\r\nab\r\n0\r\n\r\n", true},
      {"zero chunk with an extension", chunked_head + "0;last\r\n\r\n", true},
      {"trailer line not ended", chunked_head + "2\r\nab\r\n0\r\nX-Sum: 1\r\n", false},
      {"trailers ended", chunked_head + "2\r\nab\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", true},
      {"size line not yet ended", chunked_head + "2\r\nab\r\n0", false},
      {"unreadable size: decided now", chunked_head + "zz\r\n", true},
      {"status not a number: decided now", "HTTP/1.1 OK\r\n\r\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(reply_complete(r.received), r.complete);
  }
}

// A named error code is matched before the status: "forbidden" wins even over 504, and "timeout"
// gives the busy text under 409 but its own text under 500. Statuses 401/403, 429/503, 504 and
// 404/405 give their own text only when no other code is present. Codes compare exactly, so
// "Chat-Disabled" matches nothing.
TEST(VantrelReply, AnswerOrTheUsersTextForTheError) {
  const std::string rejected = "Vantrel did not accept the request. Restart Vantrel, then try again.";
  const std::string busy = "Vantrel is busy right now. Try again in a moment.";
  const std::string too_old = "This version of Vantrel cannot answer questions from other apps yet. Update Vantrel.";
  auto err = [](const std::string& code, const std::string& message = "") {
    return R"({"ok":false,"error":{"code":")" + code + R"(","message":")" + message + "\"}}";
  };
  struct Row {
    const char* label;
    std::uint16_t status;
    std::string body;
    std::string expected;  // "= <answer>" or the error text
  };
  // Tab, CR, LF, U+0085 and U+007F are dropped from messages. The cut counts characters: 299 a's
  // plus two é make 301 characters, so one é is kept (301 bytes). An answer that is only
  // whitespace counts as nothing, but a non-blank answer keeps its spaces.
  const Row rows[] = {
      {"answer kept untrimmed", 200, R"({"ok":true,"answer":"  two lines\nhere "})", "=  two lines\nhere "},
      {"ok missing counts as success", 200, R"({"answer":"yes"})", "=yes"},
      {"blank answer", 200, R"({"ok":true,"answer":" \n\t"})", "Vantrel answered with nothing. Try again."},
      {"answer not text", 200, R"({"ok":true,"answer":5})", "Vantrel answered with nothing. Try again."},
      {"body not JSON", 200, "<html>", "Vantrel answered with nothing. Try again."},
      {"ok false without code", 200, R"({"ok":false})", "Vantrel returned an error (status 200)."},
      {"forbidden code beats everything", 504, err("forbidden"), rejected},
      {"401", 401, "", rejected},
      {"403 without code", 403, "{}", rejected},
      {"403 with another code", 403, err("nope", "m"), "Vantrel returned an error (status 403): m"},
      {"busy code", 500, err("busy"), busy},
      {"409 with code timeout is busy", 409, err("timeout"), busy},
      {"429", 429, "", busy},
      {"503 without code", 503, "", busy},
      {"503 with an unnamed code and a message", 503, err("overloaded", "try later"),
       "Vantrel returned an error (status 503): try later"},
      {"timeout code", 500, err("timeout"), "Vantrel did not answer in time. Try again."},
      {"504", 504, "", "Vantrel did not answer in time. Try again."},
      {"demo mode", 500, err("demo-mode"), "Vantrel has chat turned off, so it cannot answer questions."},
      {"chat disabled", 200, err("chat-disabled"), "Vantrel has chat turned off, so it cannot answer questions."},
      {"codes compare case and all", 500, err("Chat-Disabled"), "Vantrel returned an error (status 500)."},
      {"claude missing", 500, err("claude-cli-missing"), "Vantrel cannot find Claude on this Mac, so it cannot answer."},
      {"405", 405, err("x"), too_old},
      {"404 without code", 404, "not json", too_old},
      {"404 with a code", 404, err("gone"), "Vantrel returned an error (status 404)."},
      {"control characters dropped from the message", 500, err("x", "a\\tb\\r\\nc\\u0085d\\u007f"),
       "Vantrel returned an error (status 500): abcd"},
      {"message of only control characters", 500, err("x", "\\n\\n"), "Vantrel returned an error (status 500)."},
      {"message cut to 300 characters", 500, err("x", std::string(299, 'a') + "\\u00e9\\u00e9"),
       "Vantrel returned an error (status 500): " + std::string(299, 'a') + "\xc3\xa9"},
      {"error not an object", 500, R"({"error":"busy"})", "Vantrel returned an error (status 500)."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto got = parse_reply(r.status, r.body);
    EXPECT_EQ(got ? "=" + *got : got.error(), r.expected);
  }
}

// timeoutSeconds is clamped into 10..300 (0 and 9 become 10, 301 becomes 300), and quotes are
// JSON-escaped. The head is compared byte for byte, header order included.
TEST(VantrelRequest, BodyAndHeadAsSent) {
  EXPECT_EQ(request_body("What now? \"quoted\"", 120),
            R"({"prompt":"What now? \"quoted\"","source":"Dravelle","timeoutSeconds":120})");
  EXPECT_EQ(request_body("q", 0), R"({"prompt":"q","source":"Dravelle","timeoutSeconds":10})");
  EXPECT_EQ(request_body("q", 9), R"({"prompt":"q","source":"Dravelle","timeoutSeconds":10})");
  EXPECT_EQ(request_body("q", 300), R"({"prompt":"q","source":"Dravelle","timeoutSeconds":300})");
  EXPECT_EQ(request_body("q", 301), R"({"prompt":"q","source":"Dravelle","timeoutSeconds":300})");
  EXPECT_EQ(request_head({4321, kToken}, 17),
            "POST /api/ask HTTP/1.1\r\nHost: 127.0.0.1:4321\r\nX-Vantrel-Ask-Token: abcdefghijklmnop\r\n"
            "Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 17\r\n"
            "Connection: close\r\n\r\n");
}

// Asking the loopback stand-in: each row scripts one reply and names the answer or error it gives.
TEST(VantrelAsk, AgainstALoopbackServer) {
  // A 40-byte success body; hex_size turns that length into the "28" of the trailer row.
  const std::string ok_body = R"({"ok":true,"answer":"Trash the caches."})";
  // The body bytes alone reach kMaxReceived, so with the head the received total passes the limit,
  // and ask must end with the too-large error.
  std::string oversized = "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxReceived, 'x');
  struct Row {
    const char* label;
    std::vector<FakeVantrel::Piece> reply;
    std::string expected;
  };
  // A duration in a piece delays that piece; with a 0 ms timeout and a 700 ms grace, 5000 ms
  // delays outlast the wait. The chunk sizes b and 19 are 11 and 25 bytes and are split across
  // pieces, so data arriving mid-chunk must be joined. Rows with hold_open show that only a reply
  // of declared length ends without the close.
  const Row rows[] = {
      {"plain", {{FakeVantrel::plain(200, ok_body)}}, "=Trash the caches."},
      {"chunked in pieces with pauses",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n{\"ok\""},
        {":true,\r\n19\r\n\"answer\"", 50ms},
        {":\"in three parts\"\r\n1\r\n}\r\n0\r\n\r\n", 50ms}},
       "=in three parts"},
      {"oversized", {{oversized}}, "The reply from Vantrel is too large."},
      {"slow", {{FakeVantrel::plain(200, ok_body), 5000ms}}, "Timed out after 0 seconds."},
      {"head sent, body late", {{"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{"}, {"}", 5000ms}},
       "Timed out after 0 seconds."},
      {"garbled", {{"\x16\x03\x01 not http at all\n\n"}}, "Vantrel did not send a proper reply."},
      {"closed without a word", {}, "Vantrel did not send a proper reply."},
      {"cut off", {{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"ok\":true"}}, "The reply from Vantrel was cut off."},
      {"refused", {{FakeVantrel::plain(401, "{}")}}, "Vantrel did not accept the request. Restart Vantrel, then try again."},
      // An agent that keeps the connection open: a reply of declared length is whole without the close.
      {"plain, kept open", {{FakeVantrel::plain(200, ok_body)}, FakeVantrel::hold_open()}, "=Trash the caches."},
      {"chunked, kept open", {{FakeVantrel::chunked(200, {ok_body.substr(0, 9), ok_body.substr(9)})},
                              FakeVantrel::hold_open()}, "=Trash the caches."},
      {"chunked with trailers, kept open",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex_size(ok_body) + "\r\n" + ok_body + "\r\n0\r\n"},
        {"X-Check: 1\r\n", 50ms},
        {"\r\n", 50ms},
        FakeVantrel::hold_open()},
       "=Trash the caches."},
      {"unreadable chunk size, kept open",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, FakeVantrel::hold_open()},
       "The reply from Vantrel was not understood."},
      {"no length, kept open: only the close ends it",
       {{"HTTP/1.1 200 OK\r\n\r\n" + ok_body}, FakeVantrel::hold_open()}, "Timed out after 0 seconds."},
      {"length not yet reached, kept open",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + ok_body}, FakeVantrel::hold_open()},
       "Timed out after 0 seconds."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    FakeVantrel server;
    server.reply(r.reply);
    const Endpoint ep{server.port(), FakeVantrel::kToken};
    const auto started = std::chrono::steady_clock::now();
    // The question carries spaces and a newline around it; trimming is checked in the next test.
    auto got = ask_with_grace(ep, "  What can go?\n", 0ms, 700ms);
    EXPECT_EQ(got ? "=" + *got : got.error(), r.expected);
    // Every row must end within 4 s, below the 5000 ms delays, so no reply is waited out to its
    // end or to the close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
}

// The recorded request must equal request_head plus a body built here: the leading U+3000 and the
// trailing space and newline are trimmed, 125 s becomes timeoutSeconds 125, and only one request
// is sent.
TEST(VantrelAsk, SendsOneRequestWithTheTrimmedQuestion) {
  FakeVantrel server;
  server.reply({{FakeVantrel::plain(200, R"({"ok":true,"answer":"fine"})")}});
  const Endpoint ep{server.port(), FakeVantrel::kToken};
  auto got = ask_with_grace(ep, "\u3000 Which caches? \n", 125s, 1s);
  ASSERT_TRUE(got) << got.error();
  const std::string body = R"({"prompt":"Which caches?","source":"Dravelle","timeoutSeconds":125})";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], request_head(ep, body.size()) + body);
}

// Limits count characters after trimming, not bytes. A blank question, 4001 ASCII characters, and
// 4000 two-byte é plus one "e" all give the too-long text, and none reaches the server. 4000 é
// wrapped in spaces trim to exactly 4000 characters and are sent.
TEST(VantrelAsk, RefusesBadQuestionsAndMissingListener) {
  const std::string too_long = "That question is too long for Vantrel (the limit is 4000 characters).";
  FakeVantrel server;
  const Endpoint ep{server.port(), FakeVantrel::kToken};
  std::string at_limit;
  for (int i = 0; i < 4000; ++i) at_limit += "\xc3\xa9";  // 4,000 characters, 8,000 bytes
  EXPECT_EQ(ask_with_grace(ep, "   \n\t", 0ms, 100ms).error(), too_long);
  EXPECT_EQ(ask_with_grace(ep, std::string(4001, 'q'), 0ms, 100ms).error(), too_long);
  EXPECT_EQ(ask_with_grace(ep, at_limit + "e", 0ms, 100ms).error(), too_long);
  EXPECT_TRUE(server.requests().empty());
  server.reply({{FakeVantrel::plain(200, R"({"answer":"ok"})")}});
  EXPECT_TRUE(ask_with_grace(ep, " " + at_limit + " ", 0ms, 2s));

  // With no listener the connect is refused, and ask reports it with the same text discover gives
  // for not_running.
  DeadPort dead;
  EXPECT_EQ(ask({dead.port, FakeVantrel::kToken}, "hello", 120s).error(),
            "Vantrel not found: its ask file is there but nothing answers. Open Vantrel, then try again.");
}

// A 1000 ms timeout and a 200 ms grace are waited out against a 10 s delay. The message counts
// whole seconds: 1 here, as the rows above gave 0 for 0 ms and 700 ms.
TEST(VantrelAsk, TimeOutNamesTheWholeDeadline) {
  FakeVantrel server;
  server.reply({{FakeVantrel::plain(200, "{}"), 10000ms}});
  auto got = ask_with_grace({server.port(), FakeVantrel::kToken}, "q", 1000ms, 200ms);
  EXPECT_EQ(got.error(), "Timed out after 1 seconds.");
}

}  // namespace
}  // namespace dravelle::vantrel
