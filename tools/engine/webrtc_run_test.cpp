// Two `tavrin-engine serve` runners in two network namespaces joined by a veth pair connect
// their collaborator nodes by offer and answer codes alone; a tone played into one node is
// recorded from the other's, for each codec, in mono and in stereo. A STUN-only coturn in the
// first namespace stands in for the public STUN server.

#include "tests/support/child_process.h"
#include "tests/support/collaborator_run.h"
#include "tests/support/coturn.h"
#include "tests/support/netns.h"
#include "tests/support/serve_process.h"
#include "tests/support/test_media.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace media = audio::pipeline::file_reader::testing;

using collaborator::edge;
using collaborator::ok;
using collaborator::TONE_AMPLITUDE;

// The tone's amplitude in each channel of a recording.
std::vector<double> tone_levels(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  const auto channels = static_cast<std::size_t>(info.channels);
  std::vector<float> x(static_cast<std::size_t>(info.frames) * channels);
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  std::vector<double> levels;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    levels.push_back(collaborator::measure_tone(x, channels, ch, info.samplerate).amplitude);
  }
  return levels;
}

struct Recording {
  std::size_t channels = 0;
  std::vector<float> samples;  // interleaved
};

Recording read_recording(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  Recording r{static_cast<std::size_t>(info.channels), {}};
  r.samples.resize(static_cast<std::size_t>(info.frames) * r.channels);
  sf_readf_float(f, r.samples.data(), info.frames);
  sf_close(f);
  return r;
}

// The guest's graph: each remote channel of `peer` into its own channel of a recording.
json record_graph(const char* codec, int channels, const std::string& path, const std::string& peer) {
  json graph = {{"nodes", {collaborator::node(codec, channels), collaborator::recorder(path, channels)}},
                {"edges", json::array()}};
  for (int ch = 0; ch < channels; ++ch) {
    json e = edge("collab", "rec");
    e["id"] = "heard" + std::to_string(ch);
    e["sourceHandle"] = "peer:" + peer + ":" + std::to_string(ch);
    e["targetHandle"] = "ch" + std::to_string(ch + 1);
    graph["edges"].push_back(e);
  }
  return graph;
}

class WebRtcRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netns_available()) GTEST_SKIP() << "needs root and the ip tool";
    // A runner that ended must fail the test, not end the process when we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    ns_.emplace();
    ASSERT_TRUE(ns_->ok());
    coturn_.emplace(collaborator::stun_server(*ns_));
    ASSERT_TRUE(coturn_->ready()) << coturn_->log();
    for (char side : {'a', 'b'}) {
      ServeProcess::Options options{.data_dir = dir_.file(std::string("data-") + side),
                                    .environment = {{"XDG_CONFIG_HOME", dir_.file(std::string("config-") + side)},
                                                    {"TAVRIN_COLLABORATOR_STUN_HOST", collaborator::STUN_HOST}},
                                    .wrapper = ns_->exec_prefix(side)};
      (side == 'a' ? host_ : guest_).emplace(options);
    }
    ASSERT_TRUE(host_->started() && guest_->started());
  }

  void TearDown() override {
    host_.reset();
    guest_.reset();
    coturn_.reset();
    ns_.reset();
  }

  // The host offers, the guest answers, the host completes; both report the peer connected.
  void connect(json& offer, json& answer) {
    offer = ok(host_->call("webrtc_create_offer",
                           {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}));
    ASSERT_TRUE(offer.contains("offerCode")) << offer << host_->log();
    answer = ok(guest_->call("webrtc_accept_offer", {{"nodeId", "collab"},
                                                     {"offerCode", offer["offerCode"]},
                                                     {"opusBitrate", 128000},
                                                     {"opusApplication", "audio"}}));
    ASSERT_TRUE(answer.contains("answerCode")) << answer << guest_->log();
    EXPECT_NE(answer["peerId"], offer["peerId"]);
    EXPECT_EQ(
        ok(host_->call("webrtc_complete_handshake", {{"nodeId", "collab"}, {"answerCode", answer["answerCode"]}})),
        nullptr);
    for (ServeProcess* side : {&*host_, &*guest_}) {
      ASSERT_TRUE(side->wait_event("audio://webrtc_connected", nullptr, 30s)) << side->log();
    }
    // Each side knows the other by the id the handshake gave it.
    const json host_state = ok(host_->call("webrtc_session_state", {{"nodeId", "collab"}}));
    ASSERT_EQ(host_state["peers"].size(), 1u) << host_state;
    EXPECT_EQ(host_state["peers"][0]["peerId"], answer["peerId"]);
  }

  // The guest's first recorder progress past `seconds` of its recording, among its events from
  // `from` on.
  std::optional<json> guest_recorded(std::size_t from, double seconds) {
    return guest_->wait_event(
        "audio://recorder_progress", [&](const json& p) { return p.value("frames", 0.0) > seconds * 48000; }, 60s,
        from);
  }

  // The guest's receive buffer depth at every quarter second of its recording from `start` on for
  // `seconds`; the least of them is the latency that stays (the rest comes and goes with each
  // packet and each late tick of a loaded machine).
  std::optional<std::uint32_t> least_depth(std::size_t from, double start, double seconds) {
    std::uint32_t least = UINT32_MAX;
    for (double t = start; t < start + seconds; t += 0.25) {
      if (!guest_recorded(from, t)) return std::nullopt;
      const json depth = ok(guest_->call("webrtc_buffer_ms", {{"nodeId", "collab"}}));
      if (!depth.is_number()) return std::nullopt;
      least = std::min(least, depth.get<std::uint32_t>());
    }
    return least;
  }

  // The runners' logs, for a round whose figures failed.
  void print_logs() const {
    std::printf("host's log:\n%s\nguest's log:\n%s\n", host_->log().c_str(), guest_->log().c_str());
  }

  static std::string write_tone(const std::string& path, int channels, double seconds) {
    media::write_f32_wav(path, 48000, static_cast<std::uint16_t>(channels), collaborator::tone(channels, seconds));
    return path;
  }

  std::optional<test::NetnsPair> ns_;
  std::optional<test::Coturn> coturn_;
  media::TempDir dir_;
  std::optional<ServeProcess> host_, guest_;
};

TEST_F(WebRtcRun, ToneCrossesByOfferAndAnswerCodesForEachCodecInMonoAndStereo) {
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  int round = 0;
  for (const char* codec : {"opus", "pcm-i16", "pcm-f32"}) {
    for (const int channels : {1, 2}) {
      SCOPED_TRACE(std::string(codec) + " x" + std::to_string(channels));
      ++round;
      const std::string tone = dir_.file("tone-" + std::to_string(round) + ".wav");
      const std::string heard = dir_.file("heard-" + std::to_string(round) + ".wav");
      write_tone(tone, channels, 3);

      json record = {
          {"nodes",
           {collaborator::node(codec, channels),
            {{"id", "rec"},
             {"kind", "fileRecording"},
             {"data",
              {{"filePath", heard}, {"channels", channels}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}}}}}},
          {"edges", json::array()}};
      // Each remote channel into its own channel of the recording, by the peer's port names.
      for (int ch = 0; ch < channels; ++ch) {
        json e = edge("collab", "rec");
        e["id"] = "heard" + std::to_string(ch);
        e["sourceHandle"] = "peer:" + offer["peerId"].get<std::string>() + ":" + std::to_string(ch);
        e["targetHandle"] = "ch" + std::to_string(ch + 1);
        record["edges"].push_back(e);
      }
      const json play = {
          {"nodes",
           {{{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}, {"loopEnabled", false}}}},
            collaborator::node(codec, channels)}},
          {"edges", {edge("file", "collab")}}};
      const std::size_t events_before = guest_->events().size();
      const auto recording = guest_->call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record}});
      ASSERT_TRUE(recording && recording->contains("ok")) << recording.value_or(json()) << guest_->log();
      const json before = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
      const auto playing = host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}});
      ASSERT_TRUE(playing && playing->contains("ok")) << playing.value_or(json()) << host_->log();
      // Three seconds of tone have crossed once the guest's recording holds four.
      ASSERT_TRUE(guest_->wait_event(
          "audio://recorder_progress", [](const json& p) { return p.value("frames", 0) > 4 * 48000; }, 30s,
          events_before))
          << guest_->log();
      const json after = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
      for (ServeProcess* side : {&*guest_, &*host_}) {
        const auto stopped = side->call("stop_pipeline");
        ASSERT_TRUE(stopped && stopped->contains("ok")) << stopped.value_or(json());
      }

      const std::string peer = offer["peerId"];
      ASSERT_TRUE(after.contains(peer)) << after;
      EXPECT_GT(after[peer]["packets"].get<std::uint64_t>(),
                before.value(peer, json{{"packets", 0}})["packets"].get<std::uint64_t>());
      const auto levels = tone_levels(heard);
      ASSERT_EQ(levels.size(), static_cast<std::size_t>(channels));
      for (const double level : levels) {
        EXPECT_NEAR(20 * std::log10(std::max(level, 1e-9) / TONE_AMPLITUDE), 0.0, 0.5) << level;
      }
      std::printf("%s x%d: %s\n", codec, channels, after.dump().c_str());
      if (HasFailure()) print_logs();
    }
  }
  host_->close_input();
  guest_->close_input();
  EXPECT_EQ(host_->wait_exit(30s), 0);
  EXPECT_EQ(guest_->wait_exit(30s), 0);
}

// Every rebuild of the sender's graph numbers its channels from 0 again; the receiver takes the
// new stream at once. A value-only reconcile leaves no gap over 30 ms in any channel of the
// received tone, and a stop + start none over 100 ms or, after a long pause of the sender's own,
// over that pause and a refill of the receive buffer, for each codec, in mono and in stereo. Each edit is judged from
// where it was asked for, once the receiver's recording holds two seconds: what the start of the
// stream left in it (the receive buffer finding its depth on a loaded machine) is not the edit's.
TEST_F(WebRtcRun, EditsOfTheSendersGraphLeaveNoGapAtTheReceiver) {
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  const std::string peer = offer["peerId"];
  int round = 0;
  for (const char* codec : {"opus", "pcm-i16"}) {
    for (const int channels : {1, 2}) {
      SCOPED_TRACE(std::string(codec) + " x" + std::to_string(channels));
      ++round;
      const std::string tone = write_tone(dir_.file("edit-tone-" + std::to_string(round) + ".wav"), channels, 20);
      const std::string heard = dir_.file("edit-heard-" + std::to_string(round) + ".wav");
      auto play = [&](double db) {
        return json{{"nodes",
                     {collaborator::file_player(tone),
                      {{"id", "g"}, {"kind", "gain"}, {"data", {{"gainDb", db}}}},
                      collaborator::node(codec, channels)}},
                    {"edges", {edge("file", "g"), edge("g", "collab")}}};
      };
      const std::size_t from = guest_->events().size();
      auto recorded = [&](double seconds) {
        return guest_->wait_event(
            "audio://recorder_progress", [&](const json& p) { return p.value("frames", 0.0) > seconds * 48000; }, 30s,
            from);
      };
      auto seconds_in = [](const json& progress) { return progress["frames"].get<double>() / 48000; };
      ASSERT_TRUE(ok(guest_->call("start_pipeline",
                                  {{"pipelineId", "rec"}, {"graph", record_graph(codec, channels, heard, peer)}}))
                      .is_null())
          << guest_->log();
      ASSERT_TRUE(ok(host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play(0)}})).is_null())
          << host_->log();
      const auto at_edit = recorded(2);
      ASSERT_TRUE(at_edit) << guest_->log();
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(ok(host_->call("reconcile_pipeline", {{"graph", play(-0.01)}})).is_null()) << host_->log();
      const auto t1 = std::chrono::steady_clock::now();
      const auto at_stop = recorded(seconds_in(*at_edit) + 2);
      ASSERT_TRUE(at_stop) << guest_->log();
      const json depth = ok(guest_->call("webrtc_buffer_ms", {{"nodeId", "collab"}}));
      const auto t2 = std::chrono::steady_clock::now();
      const json stopped = ok(host_->call("stop_pipeline"));
      ASSERT_TRUE(stopped.is_null()) << stopped << host_->log();
      const auto t3 = std::chrono::steady_clock::now();
      ASSERT_TRUE(ok(host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play(-0.01)}})).is_null())
          << host_->log();
      const auto t4 = std::chrono::steady_clock::now();
      auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      std::printf("reconcile %.1f ms, stop %.1f ms, start %.1f ms; receive buffer %s ms before the stop\n", ms(t1 - t0),
                  ms(t3 - t2), ms(t4 - t3), depth.dump().c_str());
      ASSERT_TRUE(recorded(seconds_in(*at_stop) + 1.5)) << guest_->log();
      const json stats = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
      for (ServeProcess* side : {&*guest_, &*host_}) ASSERT_TRUE(ok(side->call("stop_pipeline")).is_null());

      const Recording r = read_recording(heard);
      ASSERT_EQ(r.channels, static_cast<std::size_t>(channels));
      // The reconcile's part of the recording runs from where it was asked for to where the stop
      // was; the stop's begins there. The part before the reconcile is printed, not judged.
      const auto frame_at = [&](const json& progress) {
        return static_cast<std::size_t>(progress["frames"].get<double>()) * r.channels;
      };
      const std::size_t edit = frame_at(*at_edit), split = frame_at(*at_stop);
      ASSERT_LT(edit, split);
      ASSERT_LT(split, r.samples.size());
      const std::span<const float> all(r.samples);
      for (std::size_t ch = 0; ch < r.channels; ++ch) {
        const auto started = collaborator::tone_windows(all.first(edit), r.channels, ch);
        const auto edited = collaborator::tone_windows(all.subspan(edit, split - edit), r.channels, ch);
        const auto restarted = collaborator::tone_windows(all.subspan(split), r.channels, ch);
        for (const auto& [what, w] :
             {std::pair{"start", started}, std::pair{"reconcile", edited}, std::pair{"stop + start", restarted}}) {
          std::printf(
              "%s x%d ch%zu %s: %.2f s of tone, longest gap %.1f ms (to %.3f s), %zu of %zu windows off "
              "level (%.2f..%.2f dB)\n",
              codec, channels, ch, what, w.seconds, w.longest_gap_ms, w.longest_gap_at, w.off_level, w.level_windows,
              w.low_db, w.high_db);
        }
        EXPECT_GT(edited.seconds, 1.5);
        EXPECT_GT(restarted.seconds, 1.0);
        EXPECT_LE(edited.longest_gap_ms, 30.0);
        // 100 ms, or when the sender's own pause (as long as its stop and start took: a loaded
        // machine makes it longer) passes 20 ms, that pause and 80 ms for the new stream to fill
        // the receive buffer again.
        EXPECT_LE(restarted.longest_gap_ms, std::max(100.0, ms(t4 - t2) + 80.0));
      }
      std::printf("%s x%d: %s\n", codec, channels, stats.dump().c_str());
      if (HasFailure()) print_logs();
    }
  }
}

// A second guest joins by codes while the first one hears the host's tone: the first one's
// tone goes on (its longest gap is printed; joining must not interrupt it).
TEST_F(WebRtcRun, ASecondPeerJoiningLeavesTheFirstOnesAudioAlone) {
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  const std::string peer = offer["peerId"];
  ServeProcess second(ServeProcess::Options{.data_dir = dir_.file("data-c"),
                                            .environment = {{"XDG_CONFIG_HOME", dir_.file("config-c")},
                                                            {"TAVRIN_COLLABORATOR_STUN_HOST", collaborator::STUN_HOST}},
                                            .wrapper = ns_->exec_prefix('b')});
  ASSERT_TRUE(second.started());
  const std::string tone = write_tone(dir_.file("join-tone.wav"), 1, 20);
  const std::string heard = dir_.file("join-heard.wav");
  const json play = {{"nodes", {collaborator::file_player(tone), collaborator::node("opus", 1)}},
                     {"edges", {edge("file", "collab")}}};
  const std::size_t from = guest_->events().size();
  auto recorded = [&](double seconds) {
    return guest_->wait_event(
        "audio://recorder_progress", [&](const json& p) { return p.value("frames", 0.0) > seconds * 48000; }, 60s,
        from);
  };
  ASSERT_TRUE(
      ok(guest_->call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record_graph("opus", 1, heard, peer)}}))
          .is_null());
  ASSERT_TRUE(ok(host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}})).is_null());
  ASSERT_TRUE(recorded(2));
  const json offer2 = ok(host_->call("webrtc_create_offer",
                                     {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}));
  ASSERT_TRUE(offer2.contains("offerCode")) << offer2;
  const json answer2 = ok(second.call("webrtc_accept_offer", {{"nodeId", "collab"},
                                                              {"offerCode", offer2["offerCode"]},
                                                              {"opusBitrate", 128000},
                                                              {"opusApplication", "audio"}}));
  ASSERT_TRUE(answer2.contains("answerCode")) << answer2;
  ASSERT_TRUE(
      ok(host_->call("webrtc_complete_handshake", {{"nodeId", "collab"}, {"answerCode", answer2["answerCode"]}}))
          .is_null());
  ASSERT_TRUE(second.wait_event("audio://webrtc_connected", nullptr, 30s)) << second.log();
  const auto joined = guest_->wait_event("audio://recorder_progress", nullptr, 30s, guest_->events().size());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(recorded(joined->value("frames", 0.0) / 48000 + 2));
  for (ServeProcess* side : {&*guest_, &*host_}) ASSERT_TRUE(ok(side->call("stop_pipeline")).is_null());
  const Recording r = read_recording(heard);
  const auto w = collaborator::tone_windows(r.samples, 1, 0);
  std::printf("first peer while a second joins: %.2f s of tone, longest gap %.1f ms (to %.3f s)\n", w.seconds,
              w.longest_gap_ms, w.longest_gap_at);
  EXPECT_GT(w.seconds, 3.0);
}

// Nothing reaches the guest for 5 s: meanwhile its ping grows and the page hears that the peer is
// not heard; once the link is back the tone returns and the receive buffer gives back what the
// stall added.
TEST_F(WebRtcRun, APartitionIsReportedAndItsLatencyGivenBack) {
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nftables is missing (scripts/install-deps)";
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  const std::string peer = offer["peerId"];
  const std::string tone = write_tone(dir_.file("long-tone.wav"), 1, 40);
  const std::string heard = dir_.file("partition-heard.wav");
  const json play = {{"nodes", {collaborator::file_player(tone), collaborator::node("opus", 1)}},
                     {"edges", {edge("file", "collab")}}};
  const std::size_t from = guest_->events().size();
  ASSERT_TRUE(
      ok(guest_->call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record_graph("opus", 1, heard, peer)}}))
          .is_null());
  ASSERT_TRUE(ok(host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}})).is_null());
  ASSERT_TRUE(guest_recorded(from, 3));
  const json depth_before = ok(guest_->call("webrtc_buffer_ms", {{"nodeId", "collab"}}));

  ASSERT_EQ(collaborator::drop_input(*ns_, 'b', dir_.file("partition.nft"), "meta l4proto udp drop"), 0);
  const auto cut = guest_recorded(from, 8);
  ASSERT_TRUE(cut);
  const json pings = ok(guest_->call("webrtc_peer_pings", {{"nodeId", "collab"}}));
  ASSERT_TRUE(guest_->wait_event("audio://webrtc_error", nullptr, 10s, from)) << guest_->log();
  ASSERT_EQ(collaborator::clear_input(*ns_, 'b'), 0);
  const auto healed = guest_recorded(from, 8.2);
  ASSERT_TRUE(healed);
  const auto depth_after = least_depth(from, (*healed)["frames"].get<double>() / 48000 + 6, 2);
  ASSERT_TRUE(depth_after);
  const json stats = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
  for (ServeProcess* side : {&*guest_, &*host_}) ASSERT_TRUE(ok(side->call("stop_pipeline")).is_null());

  const Recording r = read_recording(heard);
  ASSERT_EQ(r.channels, 1u);
  const auto heal_at = static_cast<std::size_t>((*healed)["frames"].get<double>());
  ASSERT_LT(heal_at, r.samples.size());
  // The first loud 2.5 ms window after the link came back.
  const std::span<const float> after = std::span<const float>(r.samples).subspan(heal_at);
  const auto back = collaborator::tone_windows(after, 1, 0);
  const double back_after_s = static_cast<double>(after.size()) / 48000 - back.seconds;
  std::printf(
      "partition: buffer %s ms before, %u ms 6-8 s after (least); ping during it %s; tone back %.2f s after the link; "
      "stats %s\n",
      depth_before.dump().c_str(), *depth_after, pings.dump().c_str(), back_after_s, stats.dump().c_str());
  ASSERT_TRUE(pings.contains(peer)) << pings;
  EXPECT_GE(pings[peer].get<std::uint32_t>(), 3000u);  // no answer for about 5 s
  EXPECT_LE(*depth_after, 150u);
  EXPECT_GT(back.seconds, 3.0);
  EXPECT_LT(back_after_s, 1.5);
  // The link delivered every packet, late: what the receive buffer dropped to give the latency
  // back is the audio this listener lost (a second of it at least, in 20 ms packets).
  ASSERT_TRUE(stats.contains(peer)) << stats;
  EXPECT_GE(stats[peer]["lost"].get<std::uint64_t>(), 50u) << stats;
}

// Loss of 10 %, 20 % and 30 % of what reaches the guest: the share of the tone each codec keeps
// (every 20 ms window within 1 dB of the tone, from its first loud window to the stop) is printed
// and held to a least share. The data channel stays reliable and ordered: a lost packet is sent
// again about a round trip later, and what still comes too late is dropped by the receive buffer.
TEST_F(WebRtcRun, WhatEachCodecKeepsUnderLoss) {
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nftables is missing (scripts/install-deps)";
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  const std::string peer = offer["peerId"];
  const std::string tone = write_tone(dir_.file("loss-tone.wav"), 1, 20);
  struct Round {
    int percent;
    const char* codec;
    double least;  // share of the tone kept, with room for a loaded machine
  };
  // Measured on a busy machine (load average 50-67), least of three runs: at 10 % 90 / 96 / 99 %,
  // at 20 % 92 / 94 / 97 % (opus / pcm-i16 / pcm-f32); under a load average of 90 opus once kept
  // 73 % at 10 % (a stall of a second). At 30 %, least of six runs at a load average of 20-45
  // 99 / 90 / 80 %, of four with two busy loops on each core 88 / 81 / 65 %: a retransmission
  // lost again holds everything behind it on the ordered stream until the timer fires again.
  // clang-format off
  const Round rounds[] = {
      {10, "opus", 0.6}, {10, "pcm-i16", 0.6}, {10, "pcm-f32", 0.6},
      {20, "opus", 0.6}, {20, "pcm-i16", 0.6}, {20, "pcm-f32", 0.6},
      {30, "opus", 0.5}, {30, "pcm-i16", 0.5}, {30, "pcm-f32", 0.5},
  };
  // clang-format on
  int round = 0;
  for (const auto& [percent, codec, least] : rounds) {
    SCOPED_TRACE(std::string(codec) + " at " + std::to_string(percent) + " %");
    ++round;
    const std::string heard = dir_.file("loss-heard-" + std::to_string(round) + ".wav");
    const json play = {{"nodes", {collaborator::file_player(tone), collaborator::node(codec, 1)}},
                       {"edges", {edge("file", "collab")}}};
    ASSERT_EQ(collaborator::drop_input(*ns_, 'b', dir_.file("loss.nft"),
                                       "meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " drop"),
              0);
    const std::size_t from = guest_->events().size();
    ASSERT_TRUE(
        ok(guest_->call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record_graph(codec, 1, heard, peer)}}))
            .is_null());
    ASSERT_TRUE(ok(host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}})).is_null());
    ASSERT_TRUE(guest_->wait_event(
        "audio://recorder_progress", [](const json& p) { return p.value("frames", 0.0) > 6 * 48000; }, 60s, from));
    const json stats = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
    const json depth = ok(guest_->call("webrtc_buffer_ms", {{"nodeId", "collab"}}));
    for (ServeProcess* side : {&*guest_, &*host_}) ASSERT_TRUE(ok(side->call("stop_pipeline")).is_null());
    ASSERT_EQ(collaborator::clear_input(*ns_, 'b'), 0);
    const Recording r = read_recording(heard);
    ASSERT_EQ(r.channels, 1u);
    const auto w = collaborator::tone_windows(r.samples, 1, 0);
    // Windows from the tone's first loud one to the end of the recording.
    std::size_t first = 0;
    while (first + 120 <= r.samples.size() && std::abs(r.samples[first]) < 0.1f) ++first;
    const double span = static_cast<double>(r.samples.size() - std::min(first, r.samples.size())) / 48000;
    const double kept = span > 0 ? static_cast<double>(w.level_windows - w.off_level) * 0.02 / span : 0;
    std::printf("%s at %d %% loss: keeps %.1f %% of the tone, longest gap %.0f ms, buffer %s ms, %s\n", codec, percent,
                100 * kept, w.longest_gap_ms, depth.dump().c_str(), stats.dump().c_str());
    EXPECT_GE(kept, least);
  }
}

// 15 s of 10 % loss, then a healthy link: within a few seconds the guest's receive buffer (the
// latency its listener hears on top of the link's) is back at its target.
TEST_F(WebRtcRun, LatencyThatLossAddedIsGivenBackOnceTheLinkHeals) {
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nftables is missing (scripts/install-deps)";
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  const std::string peer = offer["peerId"];
  const std::string tone = write_tone(dir_.file("drift-tone.wav"), 1, 40);
  const std::string heard = dir_.file("drift-heard.wav");
  const json play = {{"nodes", {collaborator::file_player(tone), collaborator::node("pcm-i16", 1)}},
                     {"edges", {edge("file", "collab")}}};
  const std::size_t from = guest_->events().size();
  ASSERT_TRUE(
      ok(guest_->call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record_graph("pcm-i16", 1, heard, peer)}}))
          .is_null());
  ASSERT_TRUE(ok(host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}})).is_null());
  const auto before = least_depth(from, 3, 2);
  ASSERT_TRUE(before);
  ASSERT_EQ(
      collaborator::drop_input(*ns_, 'b', dir_.file("loss.nft"), "meta l4proto udp numgen random mod 100 < 10 drop"),
      0);
  const auto lossy = least_depth(from, 18, 2);
  ASSERT_TRUE(lossy);
  const json lost_in_loss = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
  ASSERT_EQ(collaborator::clear_input(*ns_, 'b'), 0);
  const auto healed = guest_recorded(from, 20.1);
  ASSERT_TRUE(healed);
  const double heal_s = (*healed)["frames"].get<double>() / 48000;
  const auto after = least_depth(from, heal_s + 4, 2);
  ASSERT_TRUE(after);
  const json stats = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
  for (ServeProcess* side : {&*guest_, &*host_}) ASSERT_TRUE(ok(side->call("stop_pipeline")).is_null());
  std::printf(
      "buffer depth (least over 2 s): %u ms before, %u ms after 15 s of 10 %% loss, %u ms 4 s after; "
      "stats at the loss's end %s, at the end %s\n",
      *before, *lossy, *after, lost_in_loss.dump().c_str(), stats.dump().c_str());
  // The target (60 ms), a packet of margin that is never given back, and room for a loaded machine;
  // a stall's burst used to stay for good (up to twice the target: 120 ms).
  EXPECT_LE(*after, 100u);
}

// A tenth of what reaches the guest is dropped by nftables: the data channel recovers it, and
// what comes too late is dropped before it is sent or concealed after; the recording keeps time.
TEST_F(WebRtcRun, TenPercentLossKeepsTheRecordingInRealTime) {
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nftables is missing (scripts/install-deps)";
  json offer, answer;
  ASSERT_NO_FATAL_FAILURE(connect(offer, answer));
  ASSERT_EQ(
      collaborator::drop_input(*ns_, 'b', dir_.file("loss.nft"), "meta l4proto udp numgen random mod 100 < 10 drop"),
      0);

  const std::string tone = write_tone(dir_.file("lossy-tone.wav"), 1, 6);
  const std::string heard = dir_.file("lossy-heard.wav");
  const json record = {
      {"nodes",
       {collaborator::node("pcm-f32", 1),
        {{"id", "rec"},
         {"kind", "fileRecording"},
         {"data", {{"filePath", heard}, {"channels", 1}, {"format", {{"kind", "wav"}, {"bitDepth", "f32"}}}}}}}},
      {"edges", {edge("collab", "rec")}}};
  const json play = {{"nodes",
                      {{{"id", "file"}, {"kind", "audioFile"}, {"data", {{"filePath", tone}, {"loopEnabled", false}}}},
                       collaborator::node("pcm-f32", 1)}},
                     {"edges", {edge("file", "collab")}}};
  const auto recording = guest_->call("start_pipeline", {{"pipelineId", "rec"}, {"graph", record}});
  ASSERT_TRUE(recording && recording->contains("ok")) << guest_->log();
  const auto started = std::chrono::steady_clock::now();
  const auto playing = host_->call("start_pipeline", {{"pipelineId", "play"}, {"graph", play}});
  ASSERT_TRUE(playing && playing->contains("ok")) << host_->log();
  ASSERT_TRUE(guest_->wait_event(
      "audio://recorder_progress", [](const json& p) { return p.value("frames", 0) > 7 * 48000; }, 60s))
      << guest_->log();
  const json stats = ok(guest_->call("webrtc_peer_stats", {{"nodeId", "collab"}}));
  for (ServeProcess* side : {&*guest_, &*host_}) ASSERT_TRUE(side->call("stop_pipeline"));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  SF_INFO info{};
  SNDFILE* f = sf_open(heard.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  const double seconds = static_cast<double>(info.frames) / 48000;
  EXPECT_GT(seconds, 7.0);
  EXPECT_LT(seconds, elapsed + 0.5) << "the recording ran ahead of the clock";
  const std::string peer = offer["peerId"];
  ASSERT_TRUE(stats.contains(peer)) << stats;
  std::printf("10%% loss: %.2f s recorded in %.2f s, packets %llu, lost %llu\n", seconds, elapsed,
              static_cast<unsigned long long>(stats[peer]["packets"].get<std::uint64_t>()),
              static_cast<unsigned long long>(stats[peer]["lost"].get<std::uint64_t>()));
  const auto levels = tone_levels(heard);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_NEAR(20 * std::log10(std::max(levels[0], 1e-9) / TONE_AMPLITUDE), 0.0, 0.5);
}

// A runner whose STUN server's name never resolves: its resolver (bound over /etc/resolv.conf in
// a mount namespace of its own) asks a name server in side b whose queries nftables drops, and
// waits longer than the gathering limit. Making an offer and answering one both give up at the
// limit with the same text.
TEST_F(WebRtcRun, GatheringThatNeverEndsTimesOutOfferAndAnswer) {
  ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nftables is missing (scripts/install-deps)";
  ASSERT_EQ(collaborator::drop_input(*ns_, 'b', dir_.file("no-dns.nft"), "udp dport 53 drop"), 0);
  const std::string resolv = dir_.file("resolv.conf");
  media::write_text(resolv, "nameserver 192.0.2.2\noptions timeout:25 attempts:1\n");
  std::vector<std::string> wrapper = ns_->exec_prefix('a');
  wrapper.insert(wrapper.end(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolv});
  ServeProcess stalled(ServeProcess::Options{.data_dir = dir_.file("data-stalled"),
                                             .environment = {{"XDG_CONFIG_HOME", dir_.file("config-stalled")},
                                                             {"TAVRIN_COLLABORATOR_STUN_HOST", "stun.unanswered.test"}},
                                             .wrapper = wrapper});
  ASSERT_TRUE(stalled.started());

  const json offer = ok(host_->call("webrtc_create_offer",
                                    {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}));
  ASSERT_TRUE(offer.contains("offerCode")) << offer << host_->log();
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {
      {"webrtc_create_offer", {{"nodeId", "collab"}, {"opusBitrate", 128000}, {"opusApplication", "audio"}}},
      {"webrtc_accept_offer",
       {{"nodeId", "other"}, {"offerCode", offer["offerCode"]}, {"opusBitrate", 128000}, {"opusApplication", "voip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = stalled.call(c.command, c.args, 60s);
    ASSERT_TRUE(answer) << stalled.log();
    EXPECT_EQ(answer->value("error", ""), "audio stream error: ICE gathering timed out") << *answer << stalled.log();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 10s);
  }
}

}  // namespace
}  // namespace tavrin::testing
