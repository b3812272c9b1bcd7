#include "runtime.h"

#include <stdexcept>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace dravelle::app {

std::string failed_job_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::future_error&) {
    return "background job was dropped before it finished";
  } catch (const std::exception& e) {
    return std::string("background job failed: ") + e.what();
  } catch (...) {
  }
  return "background job failed";
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(std::make_unique<asio::thread_pool>(workers)),
      blocking_(std::make_unique<asio::thread_pool>(blocking_threads)) {}

Runtime::~Runtime() {
  // Stopping the workers drops the tasks that have not started; the running
  // ones end first, and the blocking pool keeps serving their jobs meanwhile.
  workers_->stop();
  workers_->join();
  blocking_->join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(*workers_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
    }
  });
}

void Runtime::post_blocking(std::function<void()> job) { asio::post(*blocking_, std::move(job)); }

}  // namespace dravelle::app
