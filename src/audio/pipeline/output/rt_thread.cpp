/*
 * Binds a real-time grant to the life of a guard object: the grant is kept when promotion succeeds
 * and handed to demote_current_thread when the guard dies. A failure at either end is only logged,
 * so the caller goes on regardless. DataLoopRt runs both ends through run_on_data_loop, which
 * keeps the thread check in ~RtThread true although its owner lives on another thread.
 */
#include "audio/pipeline/output/rt_thread.h"

#include "logs/log.h"

#include <cassert>

#include <unistd.h>

namespace tavrin::audio::pipeline::output {

RtThread RtThread::promote(std::string_view worker, std::uint32_t sample_rate) {
  return promote(worker, sample_rate, RtSettings{});
}

RtThread RtThread::promote(std::string_view worker, std::uint32_t sample_rate, const RtSettings& settings) {
  auto grant = promote_current_thread(RT_BUFFER_FRAMES, sample_rate, settings);
  if (!grant) {
    TLOG_WARN("real-time promotion failed, running at normal priority", logs::field("worker", worker),
              logs::error("error", grant.error()));
    return RtThread();
  }
  TLOG_INFO("worker thread promoted to real-time", logs::field("worker", worker));
  return RtThread(*grant);
}

RtThread::~RtThread() {
  if (!grant_) return;
  assert(grant_->tid == gettid() && "an RtThread must be dropped on the thread it promoted");
  if (auto demoted = demote_current_thread(*grant_); !demoted)
    TLOG_WARN("real-time demotion failed", logs::error("error", demoted.error()));
}

DataLoopRt::DataLoopRt(const pw::Connection& connection, std::string_view worker, std::uint32_t sample_rate)
    : connection_(connection) {
  const bool ran = pw::run_on_data_loop(
      connection_, [&] { rt_ = std::make_unique<RtThread>(RtThread::promote(worker, sample_rate)); });
  if (!ran)
    TLOG_WARN("real-time promotion failed, running at normal priority", logs::field("worker", worker),
              logs::field("error", "the connection's data loop did not start"));
}

DataLoopRt::~DataLoopRt() {
  // An empty guard has nothing to lower, so the loop is not asked. Otherwise abandon() matters:
  // rt_ is destroyed on this thread right after the body, and a grant still held would trip the
  // assert.
  if (!rt_ || !rt_->promoted()) return;
  // Dropped where it was made; if that thread no longer loops it ends with the connection, and
  // there is nothing left to demote.
  if (!pw::run_on_data_loop(connection_, [&] { rt_.reset(); })) rt_->abandon();
}

}  // namespace tavrin::audio::pipeline::output
