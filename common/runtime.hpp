#pragma once
// Thread per core: one io_context per worker thread, one worker per CPU the process may run on.
// A listener opens one socket per worker, and what a worker accepted stays on that worker.

#include <sys/resource.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vostrel_common::runtime {

// The CPUs in this process's affinity mask (sched_getaffinity), at least 1.
unsigned available_cpus();

// Raises the soft limit of open files to the hard limit. Returns the soft limit now in force.
rlim_t raise_open_file_limit();

class Workers {
 public:
  // Starts `count` (at least 1) threads, each running an io_context of its own.
  explicit Workers(unsigned count);
  // Stops every context, joins the threads, then ends every context's tasks before any context goes.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::any_io_executor executor(std::size_t i) const { return contexts_[i]->get_executor(); }
  std::vector<boost::asio::any_io_executor> executors() const;
  bool owns(const boost::asio::io_context& context) const;
  // Ends every context's run and joins; tasks still queued are dropped with the contexts.
  void stop();

 private:
  // A task left on one worker may own I/O objects of another (a listener keeps a socket per worker):
  // its frame must go while every context's services still exist, so the contexts shut down first.
  class Context : public boost::asio::io_context {
   public:
    // Concurrency hint 1: each context is run by exactly one thread.
    Context() : io_context(1) {}
    using io_context::shutdown;
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

// The process's workers, once the process entry has installed them (nullptr removes them).
void install(Workers* workers);

// Whether `executor` is the plain executor of one of the installed workers' contexts, each run by
// one thread (so that what runs on it needs no strand).
bool is_worker_executor(const boost::asio::any_io_executor& executor);

// The executors a listener opens its sockets on: one per installed worker, or `fallback` alone
// where no workers are installed (tests, tools).
std::vector<boost::asio::any_io_executor> listening_executors(const boost::asio::any_io_executor& fallback);

}  // namespace vostrel_common::runtime
