/*
 * Builds the compiled-in AppConfig, either directly or on a separate POSIX thread with an 8 MiB
 * stack that is joined before the call returns. An exception thrown while building becomes an
 * error text instead of leaving the thread.
 */
#include "config.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "assets.h"
#include "process.h"

namespace dravelle::app {

// Only the security policy is set here; every other field keeps its default from config.h.
AppConfig build_config() {
  AppConfig c;
  c.content_security_policy = kContentSecurityPolicy;
  return c;
}

namespace {

// Shared between the caller and the thread. config is filled on success and error on an exception;
// the caller reads either only after pthread_join.
struct Job {
  std::optional<AppConfig> config;
  std::string error;
};

void* build_on_thread(void* raw) {
  auto* job = static_cast<Job*>(raw);
  try {
    job->config = build_config();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "building the configuration failed";
  }
  return nullptr;
}

}  // namespace

Result<AppConfig> build_config_on_thread() {
  constexpr std::size_t kStack = 8u * 1024 * 1024;
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return fail("failed to spawn the configuration thread: " + proc::os_error(e));
  // A failed stack-size call is kept in e, so pthread_create is skipped and the attributes are
  // still destroyed once below.
  int e = pthread_attr_setstacksize(&attr, kStack);
  Job job;
  pthread_t thread;
  if (!e) e = pthread_create(&thread, &attr, build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (e) return fail("failed to spawn the configuration thread: " + proc::os_error(e));
  if (int j = pthread_join(thread, nullptr)) return fail("failed to join the configuration thread: " + proc::os_error(j));
  // An exception whose what() is empty falls back to the generic text, so the error text is never
  // empty.
  if (!job.config) return fail(job.error.empty() ? "building the configuration failed" : job.error);
  return std::move(*job.config);
}

}  // namespace dravelle::app
