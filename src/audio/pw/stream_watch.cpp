#include "audio/pw/stream_watch.h"

#include <fmt/format.h>

#include "json/escape.h"
#include "logs/log.h"

namespace tavrin::audio::pw {

std::string node_name_for(std::string_view prefix, std::string_view node_id) {
  std::string out(prefix);
  out += '.';
  for (const char c : node_id) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += plain ? c : '_';
  }
  return out;
}

void set_stream_properties(pw_properties* props, const StreamNames& names, bool targeted) {
  pw_properties_set(props, PW_KEY_APP_NAME, std::string(APPLICATION_NAME).c_str());
  if (!names.node_name.empty()) pw_properties_set(props, PW_KEY_NODE_NAME, names.node_name.c_str());
  if (!names.description.empty()) pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, names.description.c_str());
  if (targeted) {
    pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
    // Newer session managers also fall back to the default device when the target is unknown.
    pw_properties_set(props, "node.dont-fallback", "true");
  }
}

StreamWatch::StreamWatch(Connection& connection, pw_stream* stream, std::optional<std::string> target,
                         std::function<void()> ended)
    : ended_call_(std::move(ended)), target_(std::move(target)) {
  static const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state;
    return e;
  }();
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();
  pw_stream_add_listener(stream, stream_hook_.get(), &stream_events, this);
  calls::core_add_listener(connection.core.get(), core_hook_.get(), &core_events, this);
}

void StreamWatch::on_state(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<StreamWatch*>(data);
  // A stream is paused, configured, before the session manager has found it a peer.
  if (state == PW_STREAM_STATE_STREAMING) self->linked_ = true;
  if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
  if (self->ended_) return;
  self->ended_ = true;
  self->reason_ = error != nullptr && *error != '\0' ? error : "the stream was disconnected";
  self->end();
}

void StreamWatch::on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<StreamWatch*>(data);
  // Errors about single objects arrive as the stream's state. Of the core's own, only -EPIPE ends
  // the connection: the server also answers on the core a message for an object it has already
  // removed ("unknown resource"), as when a session manager removes a speaker's stream whose
  // sink went away, and that must not end every other stream sharing the connection.
  if (id != PW_ID_CORE || res != -EPIPE) return;
  self->server_lost_ = true;
  if (self->ended_) return;
  self->ended_ = true;
  self->reason_ = message != nullptr && *message != '\0' ? message : errno_text(res);
  self->end();
}

void StreamWatch::end() {
  if (ended_call_) ended_call_();
}

std::optional<error::AppError> StreamWatch::fault() const {
  if (!ended_) return std::nullopt;
  if (server_lost_) return pipewire_error(SERVER_LOST_TEXT);
  if (!target_) return error::AppError::stream(fmt::format("pipewire stream ended: {}", reason_));
  const std::string device = tavrin::json::quoted_escaped(*target_);
  if (!linked_) return error::AppError::device(fmt::format("device {} is not available", device));
  return error::AppError::device(fmt::format("device {} was disconnected", device));
}

void report_fault(std::string_view what, const StreamWatch& watch, const error::AppError& fault,
                  const StreamReport& report) {
  if (report.failed) report.failed->store(true, std::memory_order_release);
  if (report.told) report.told(fault);
  if (watch.server_lost() && report.server_lost && report.server_lost->exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  TLOG_ERROR(fmt::format("{}: {}", what, fault.display()));
}

}  // namespace tavrin::audio::pw
