/*
 * Runs coroutines as tasks on one io_context driven by a set of worker threads. launch() gives
 * each task its own strand and records its core in a live set; the completion handler stores the
 * outcome and takes the core out again. shutdown() closes that set to newcomers, aborts what is in
 * it, waits for it to empty, then stops and joins the workers and abandons whatever remains. One
 * mutex guards the live set and both shutdown flags.
 */
#include "runtime/runtime.h"

#include "logs/log.h"
#include "runtime/thread_name.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tavrin::runtime {

namespace asio = boost::asio;

namespace {
thread_local Runtime* t_current = nullptr;
}

struct Runtime::Impl {
  RuntimeOptions options;
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued; shutdown() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::jthread> workers;

  std::mutex mutex;
  std::condition_variable all_done;
  std::unordered_set<std::shared_ptr<detail::TaskCore>> live;  // guarded by mutex
  bool shutting_down = false;                                  // guarded by mutex
  bool stopped = false;                                        // guarded by mutex
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options)
    : impl_(std::make_unique<Impl>()), blocking_(options.max_blocking_threads, options.name + "-blocking") {
  // Moved only here, because blocking_ is built from the same options and needs the name intact.
  impl_->options = std::move(options);
  blocking_.set_thread_start([this] { t_current = this; });
  const std::size_t n = impl_->options.worker_threads < 1 ? 1 : impl_->options.worker_threads;
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this, i] {
      runtime::set_current_thread_name(fmt::format("{}-worker-{}", impl_->options.name, i));
      t_current = this;
      // An exception from a handler leaves run(), so the worker logs it and enters run() again;
      // without the loop the thread would be lost to the pool. A normal return ends the thread.
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          TLOG_ERROR("runtime worker caught an exception", logs::field("cause", e.what()));
        } catch (...) {
          TLOG_ERROR("runtime worker caught an exception", logs::field("cause", "unknown exception"));
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() noexcept { return t_current; }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->io); }

void Runtime::launch(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body) {
  auto strand = asio::make_strand(impl_->io);
  // Bound before the core enters the live set: from then on shutdown() may call request_abort(),
  // which posts to this strand.
  core->bind(strand);
  bool refuse = false;
  {
    // Testing the flag and inserting under one lock leaves no gap: a task is either in
    // shutdown()'s snapshot or refused.
    std::lock_guard lock(impl_->mutex);
    if (impl_->shutting_down) refuse = true;
    else impl_->live.insert(core);
  }
  if (refuse) {
    core->refuse();
    return;
  }
  auto& signal = core->signal();
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(signal.slot(), [this, core](std::exception_ptr e) {
                   // The outcome is stored before the core leaves the live set, so an empty set
                   // means that no launched task is still without one.
                   core->finish(e);
                   std::lock_guard lock(impl_->mutex);
                   impl_->live.erase(core);
                   if (impl_->live.empty()) impl_->all_done.notify_all();
                 }));
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->shutting_down = true;
    tasks.assign(impl_->live.begin(), impl_->live.end());
  }
  for (auto& t : tasks) t->request_abort();
  tasks.clear();
  {
    std::unique_lock lock(impl_->mutex);
    // The wait releases the mutex, which completion handlers need to erase their cores.
    if (!impl_->all_done.wait_for(lock, impl_->options.shutdown_grace, [this] { return impl_->live.empty(); })) {
      TLOG_WARN("runtime shutdown: tasks still running after the grace period",
                logs::field("tasks", impl_->live.size()));
    }
    impl_->stopped = true;
  }
  impl_->work.reset();
  // Makes run() return even with handlers still queued. The join must come before abandon(), which
  // touches strand-only state from this thread.
  impl_->io.stop();
  impl_->workers.clear();  // joins
  blocking_.shutdown();
  // What is left can never run again: finish it, or its joiners would wait forever.
  std::vector<std::shared_ptr<detail::TaskCore>> left;
  {
    std::lock_guard lock(impl_->mutex);
    left.assign(impl_->live.begin(), impl_->live.end());
    impl_->live.clear();
  }
  for (auto& t : left) t->abandon();
}

}  // namespace tavrin::runtime
