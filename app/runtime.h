// The asynchronous runtime: workers for command tasks and a separate pool for the blocking jobs they wait on.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "result.h"

namespace asio {
class thread_pool;
}

namespace dravelle::app {

// The error text of a job or task that ended with an exception.
std::string failed_job_text(std::exception_ptr error);

class Runtime {
 public:
  // `workers` threads run tasks; `blocking_threads` run the jobs tasks wait for.
  // Keeping the two apart means a task waiting for its job never starves that job.
  explicit Runtime(std::size_t workers = 8, std::size_t blocking_threads = 16);
  // Drops the tasks and jobs that have not started (their captures are destroyed,
  // so guards they hold are released) and waits for the running ones.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a worker and returns at once. An exception escaping the
  // task is swallowed: tasks answer their callers themselves.
  void spawn(std::function<void()> task);

  // Runs `job` on the blocking pool and waits for it. Error: failed_job_text
  // when the job throws, or when it was dropped because the runtime stopped.
  template <class F>
  auto blocking(F&& job) -> Result<std::invoke_result_t<F>>
    requires(!std::is_void_v<std::invoke_result_t<F>>)
  {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_blocking([promise, job = std::forward<F>(job)]() mutable {
      try {
        promise->set_value(job());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    try {
      return future.get();
    } catch (...) {
      return fail(failed_job_text(std::current_exception()));
    }
  }
  template <class F>
  dravelle::Status blocking(F&& job)
    requires(std::is_void_v<std::invoke_result_t<F>>)
  {
    auto r = blocking([job = std::forward<F>(job)]() mutable {
      job();
      return true;
    });
    if (!r) return fail(r.error());
    return {};
  }

 private:
  void post_blocking(std::function<void()> job);
  std::unique_ptr<asio::thread_pool> workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

}  // namespace dravelle::app
