// Test-only stand-in for the app's window: serves ui/ on 127.0.0.1 and gives the page the bridge object over HTTP.
//
//   bridge_server --ui <folder> [--port N]     (N = 0 or absent: any free port)
//
// Prints "LISTENING <port>" once it accepts connections. Runs with the real
// dispatcher and engine, under the HOME and PATH it was started with.
//
//   GET  /, /index.html         the page, with the bridge script added in front of its own
//   GET  /<file>                a file directly inside the ui folder
//   GET  /__bridge.js           defines window.dravelle (invoke, listen)
//   GET  /__events              server-sent events: "scan-progress", "clean-progress"
//   POST /__invoke              {"name": ..., "args": {...}} -> {"ok": answer} or {"error": text}
//   POST /__test/emit           {"event": ..., "payloads": [...]} sends each payload as that event
//   GET  /__test/state          {"event_clients": n, "exit_code": null or the code asked for}
//
// Commands are dispatched on one thread, as the shell's event loop does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch.h"
#include "runtime.h"
#include "shared.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace dravelle::app;

namespace {

// Sent with every respond_http reply: scripts load only from this origin, which is why the bridge
// is added as a script src and not inline.
constexpr const char* kCsp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

// Defines window.dravelle as a frozen, non-writable property. invoke first awaits ready, which
// resolves once the event stream opens or after 3 s, so events sent just after a call are not
// missed. Until listen is first called, ready is already resolved. Failures are thrown as strings,
// and listen resolves to a function that removes the handler.
constexpr const char* kBridgeJs = R"JS('use strict';
(() => {
  const handlers = new Map();
  let source = null;
  let ready = Promise.resolve();

  function connect() {
    if (source) return;
    source = new EventSource('/__events');
    ready = new Promise((resolve) => {
      source.addEventListener('open', () => resolve(), { once: true });
      setTimeout(resolve, 3000);
    });
    for (const name of ['scan-progress', 'clean-progress']) {
      source.addEventListener(name, (ev) => {
        let payload;
        try { payload = JSON.parse(ev.data); } catch (e) { return; }
        for (const h of handlers.get(name) || []) {
          try { h(payload); } catch (e) { console.error(e); }
        }
      });
    }
  }

  async function invoke(name, args) {
    await ready;
    let res;
    try {
      res = await fetch('/__invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, args: args === undefined ? {} : args }),
      });
    } catch (e) {
      throw String(e);
    }
    const body = await res.json();
    if (Object.prototype.hasOwnProperty.call(body, 'error')) throw body.error;
    return body.ok;
  }

  function listen(event, handler) {
    connect();
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve(() => {
      const list = handlers.get(event) || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }

  Object.defineProperty(window, 'dravelle', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: true,
  });
})();
)JS";

// The replace handler substitutes invalid UTF-8 rather than throwing from dump.
std::string dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Loops over partial sends and retries EINTR. Returns false on an error or a zero-byte send;
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Each reply has a Content-Length and closes the connection; a failed send is ignored.
void respond_http(int fd, int status, const std::string& reason, const std::string& type, const std::string& body) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << ' ' << reason << "\r\n"
      << "Content-Type: " << type << "\r\n"
      << "Content-Length: " << body.size() << "\r\n"
      << "Content-Security-Policy: " << kCsp << "\r\n"
      << "Cache-Control: no-store\r\n"
      << "X-Content-Type-Options: nosniff\r\n"
      << "Connection: close\r\n\r\n"
      << body;
  send_all(fd, out.str());
}

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

// Reads one request (headers and a Content-Length body). None on a broken or oversized request.
std::optional<Request> read_request(int fd) {
  std::string buf;
  char chunk[8192];
  std::size_t head_end = std::string::npos;
  // Reads until the blank line that ends the head, giving up once more than 64 KiB has built up
  // without one.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 64 * 1024) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request req;
  std::istringstream head(buf.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  std::string version;
  // The request line splits on whitespace into method, path and version; version is not used
  // further.
  first >> req.method >> req.path >> version;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    // getline splits on '\n' only, so the '\r' of each header line is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are compared in lower case, so "Content-Length" and "content-length" both
    // match.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      try {
        // stoul skips the leading space after the colon; text with no number throws, and the
        // request is dropped.
        length = std::stoul(line.substr(colon + 1));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  // Bodies over 64 MiB are refused before any of them is read.
  if (length > 64 * 1024 * 1024) return std::nullopt;
  // Bytes read past the head already belong to the body.
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    req.body.append(chunk, static_cast<std::size_t>(n));
  }
  // Anything received past Content-Length is discarded.
  req.body.resize(length);
  auto q = req.path.find('?');
  // The query is dropped, so "/app.js?v=2" serves app.js.
  if (q != std::string::npos) req.path.resize(q);
  return req;
}

// Every open event stream; an event goes to all of them.
class StreamSink : public EventSink {
 public:
  void add(int fd) {
    std::lock_guard lock(m_);
    fds_.push_back(fd);
  }
  void remove(int fd) {
    std::lock_guard lock(m_);
    std::erase(fds_, fd);
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return fds_.size();
  }
  // The lock is held while sending, and serve_events removes its fd before handle closes it, so a
  // frame is never written to a closed or reused descriptor.
  void emit(const std::string& event, const ordered_json& payload) override {
    const std::string frame = "event: " + event + "\ndata: " + dump(payload) + "\n\n";
    std::lock_guard lock(m_);
    for (int fd : fds_) send_all(fd, frame);  // a closed page simply misses it
  }

 private:
  std::mutex m_;
  std::vector<int> fds_;
};

// The one thread that runs dispatch, like the shell's event loop.
class MainLoop {
 public:
  // thread_ is the last member, so the mutex, queue and flag exist before run starts.
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Returns only when stopping and the queue is empty, so work posted before destruction
        // still runs.
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so the task itself can post more work.
      fn();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// ctx refers to shared, sink and runtime, so those must be declared and built first.
struct Server {
  fs::path ui;
  Shared shared;
  StreamSink sink;
  Runtime runtime;
  // -1 means no exit has been asked for; /__test/state reports it as null.
  std::atomic<int> exit_code{-1};
  Context ctx{shared, sink, runtime, [this](int code) {
                // Records the code instead of exiting, so tests can read it through /__test/state.
                exit_code = code;
                std::cerr << "bridge_server: the app asked to exit with " << code << "\n";
              }};
  MainLoop loop;  // last: stops before the rest goes away
};

std::string content_type(const fs::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only plain names directly inside the ui folder are served.
bool plain_name(const std::string& name) {
  // A leading dot rules out "." , ".." and hidden files, and '/' is not allowed, so "a/b.js" or
  // "../x" gets 404.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

void serve_file(Server& s, int fd, const std::string& path) {
  // "/" serves index.html; anything else drops its leading slash.
  std::string name = path == "/" ? "index.html" : path.substr(1);
  if (!plain_name(name)) return respond_http(fd, 404, "Not Found", "text/plain", "not found");
  auto body = read_file(s.ui / name);
  if (!body) return respond_http(fd, 404, "Not Found", "text/plain", "not found");
  if (name == "index.html") {
    // The app's shell puts the bridge object in before the page's scripts run; so does this.
    const std::string tag = "<script src=\"/__bridge.js\"></script>\n";
    // The tag goes before the first script, else before </head>, else at the very start, so the
    // bridge runs before any page script.
    auto at = body->find("<script");
    if (at == std::string::npos) at = body->find("</head>");
    body->insert(at == std::string::npos ? 0 : at, tag);
  }
  respond_http(fd, 200, "OK", content_type(name), *body);
}

void serve_events(Server& s, int fd) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: keep-alive\r\n\r\n: connected\n\n";
  if (!send_all(fd, head)) return;
  s.sink.add(fd);
  char c[256];
  for (;;) {
    // Bytes from the client are ignored; the loop only waits for the client to close.
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  s.sink.remove(fd);
}

void serve_invoke(Server& s, int fd, const std::string& body) {
  // Measured on the text, as the window does, before anything parses or copies it.
  if (message_too_deep(body))
    return respond_http(fd, 200, "OK", "application/json", dump(ordered_json{{"error", kTooDeepText}}));
  // Parses without exceptions; bad JSON comes back discarded.
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("name") || !req["name"].is_string())
    return respond_http(fd, 400, "Bad Request", "text/plain", "expected {\"name\": ..., \"args\": {...}}");
  const std::string name = req["name"].get<std::string>();
  json args = req.contains("args") ? std::move(req["args"]) : json::object();

  // The promise is shared because respond may be stored and called after this task returns; the
  // once flag makes later calls no-ops, since a second set_value would throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // Dispatch runs on the MainLoop thread while this connection's thread blocks on future.get until
  // respond is called, during dispatch or afterwards.
  s.loop.post([&s, name, args = std::move(args), promise] {
    auto once = std::make_shared<std::once_flag>();
    Respond respond = [promise, once](Answer a) {
      std::call_once(*once, [&] { promise->set_value(std::move(a)); });
    };
    bool handled = false;
    try {
      handled = dispatch(s.ctx, name, args, respond);
    } catch (const std::exception& e) {
      respond(dravelle::fail(std::string("dispatch threw: ") + e.what()));
      return;
    }
    // An unknown command name still answers, so the waiting connection is released.
    if (!handled) respond(dravelle::fail(not_found_text(name)));
  });
  Answer answer = future.get();
  ordered_json out = ordered_json::object();
  // Answer holds either a value or an error text, sent as {"ok": ...} or {"error": ...}.
  if (answer)
    out["ok"] = *answer;
  else
    out["error"] = answer.error();
  respond_http(fd, 200, "OK", "application/json", dump(out));
}

void serve_emit(Server& s, int fd, const std::string& body) {
  ordered_json req = ordered_json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("event") || !req["event"].is_string() ||
      !req.contains("payloads") || !req["payloads"].is_array())
    return respond_http(fd, 400, "Bad Request", "text/plain", "expected {\"event\": ..., \"payloads\": [...]}");
  const std::string event = req["event"].get<std::string>();
  // Each payload becomes its own frame, in order; payloads [1,2] send two events.
  for (const auto& p : req["payloads"]) s.sink.emit(event, p);
  respond_http(fd, 200, "OK", "application/json", "{\"ok\":null}");
}

// One request per connection; the socket is always closed afterwards. The fixed routes are checked
// before the catch-all GET that serves files.
void handle(Server& s, int fd) {
  auto req = read_request(fd);
  // An unreadable or oversized request is closed without any reply.
  if (!req) {
    ::close(fd);
    return;
  }
  if (req->method == "GET" && req->path == "/__bridge.js") {
    respond_http(fd, 200, "OK", "text/javascript; charset=utf-8", kBridgeJs);
  } else if (req->method == "GET" && req->path == "/__events") {
    // Blocks until the page closes its event stream.
    serve_events(s, fd);
  } else if (req->method == "GET" && req->path == "/__test/state") {
    ordered_json st = {{"event_clients", s.sink.count()}};
    st["exit_code"] = s.exit_code >= 0 ? ordered_json(s.exit_code.load()) : ordered_json(nullptr);
    respond_http(fd, 200, "OK", "application/json", dump(st));
  } else if (req->method == "POST" && req->path == "/__invoke") {
    serve_invoke(s, fd, req->body);
  } else if (req->method == "POST" && req->path == "/__test/emit") {
    serve_emit(s, fd, req->body);
  } else if (req->method == "GET" && req->path == "/favicon.ico") {
    respond_http(fd, 204, "No Content", "text/plain", "");  // the app's web view asks for none
  } else if (req->method == "GET") {
    serve_file(s, fd, req->path);
  } else {
    respond_http(fd, 405, "Method Not Allowed", "text/plain", "method not allowed");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignored so writes to a closed socket fail with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string ui;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An unknown flag or one missing its value prints usage and exits 2.
    if (a == "--ui" && i + 1 < argc) ui = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else {
      std::cerr << "usage: bridge_server --ui <folder> [--port N]\n";
      return 2;
    }
  }
  if (ui.empty() || !fs::is_directory(ui)) {
    std::cerr << "bridge_server: --ui must name the page folder\n";
    return 2;
  }

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::cerr << "bridge_server: cannot listen: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Reads back the real port, needed when 0 was asked for.
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  // Lives on the heap until main returns; detached handler threads use its raw pointer.
  auto server = std::make_unique<Server>();
  server->ui = fs::path(ui);
  // endl flushes, so a parent reading stdout sees the port at once.
  std::cout << "LISTENING " << ntohs(addr.sin_port) << std::endl;

  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Any accept error other than EINTR ends the loop and main returns 0.
      break;
    }
    // One detached thread per connection, so a long-lived /__events stream or a slow invoke does
    // not block other requests.
    std::thread([s = server.get(), fd] { handle(*s, fd); }).detach();
  }
  return 0;
}
