/*
 * Compiles small hand-made graphs through the fixture's Tables and checks the resulting nodes,
 * buffers, delays, labels and errors. A test fills Tables with rates, channel counts, controls or
 * cut taps, calls compile, and then reads the CompiledOutput together with what the call left
 * behind in t.feeds and the network log t.net. The helpers turn node indices into names or effects
 * through cut_points, so order and wiring can be compared by id. References and pointers taken
 * from a result stay valid only while that result lives, and t.feeds grows with repeated compiles
 * on one Tables.
 */
#include "audio/pipeline/dag/build_output_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/compile_fixture.h"

namespace tavrin::audio::pipeline::dag {
namespace {

using namespace testing;

// A readable name per compiled node: a source's name up to "@", an effect's id, or the kind.
std::vector<std::string> node_names(const CompiledOutput& out) {
  // Effect names come from cut_points, which maps an effect id to its node index. The loop then
  // names sources, receivers and sinks by kind, so a node covered by neither step would keep an
  // empty name.
  std::vector<std::string> names(out.graph.nodes.size());
  for (const auto& [id, point] : out.cut_points) names[point.node_index] = id;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const DagNode& node = out.graph.nodes[i];
    if (const auto* source = std::get_if<DagNode::Source>(&node.kind)) {
      const std::string& name = source->state.name;
      // The prefix "mic:dev-" is 8 characters, so "mic:dev-m@48000->48000 out=out" has its "@" at
      // 9 and yields 9 - 8 = 1 character, "m". A file keeps its "file:" prefix. A cut tap's name
      // has no "@": find returns npos, and substr then keeps the whole name.
      names[i] =
          name.substr(name.starts_with("mic:dev-") ? 8 : 0, name.find('@') - (name.starts_with("mic:dev-") ? 8 : 0));
    } else if (std::holds_alternative<DagNode::Receiver>(node.kind)) {
      names[i] = "receiver";
    } else if (std::holds_alternative<DagNode::WireSink>(node.kind)) {
      names[i] = "sink";
    }
  }
  return names;
}

// Looks the effect up by its recorded node index. An unknown id makes at() throw, and a node of
// another kind makes std::get throw, so a wrong expectation ends the test instead of reading a
// wrong node.
const DagNode::Effect& effect_at(const CompiledOutput& out, const std::string& id) {
  return std::get<DagNode::Effect>(out.graph.nodes.at(out.cut_points.at(id).node_index).kind);
}

// The expected orders are those of a stack of ready nodes: among inputs the greatest id is taken
// first, and a node freed by the one just taken goes ahead of those already waiting. Changing the
// tie-break also changes node indices that other tests here rely on.
TEST(BuildOutputGraph, OrdersNodesByKahnWithTheFixedTieBreak) {
  struct Case {
    const char* name;
    graph::ValidGraph graph;
    std::vector<std::string> order;
  };
  std::vector<Case> cases;
  {
    graph::ValidGraph g;
    g.inputs = {mic("a"), mic("b"), mic("c")};
    g.outputs = {speaker("out")};
    g.edges = {edge("a", "out"), edge("b", "out"), edge("c", "out")};
    cases.push_back({"three inputs straight to the output", g, {"c", "b", "a"}});
  }
  {
    graph::ValidGraph g;
    g.inputs = {mic("a"), mic("b")};
    g.effects = {gain("x"), gain("y")};
    g.outputs = {speaker("out")};
    g.edges = {edge("a", "x"), edge("b", "y"), edge("x", "out"), edge("y", "out")};
    // "b" is taken first and frees "y", which runs before the waiting "a"; only then come "a" and
    // the "x" it frees. One chain is thus finished before the next begins.
    cases.push_back({"two chains", g, {"b", "y", "a", "x"}});
  }
  {
    // Both freed by "a": the later edge's target comes first, and before the waiting "b".
    graph::ValidGraph g;
    g.inputs = {mic("a"), mic("b")};
    g.effects = {gain("p"), gain("q"), gain("m")};
    g.outputs = {speaker("out")};
    g.edges = {edge("b", "m"), edge("a", "p"), edge("a", "q"), edge("p", "m"), edge("q", "m"), edge("m", "out")};
    // "b" goes first but leaves "m" waiting for "p" and "q". "a" then frees "p" and "q" in edge
    // order, and the later one, "q", is taken first. "m" becomes ready only once "p" is done.
    cases.push_back({"fan-out", g, {"b", "a", "q", "p", "m"}});
  }
  for (const Case& c : cases) {
    Tables t;
    t.rates = {{"a", 48000}, {"b", 48000}, {"c", 48000}};
    auto out = t.compile(c.graph, "out");
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    EXPECT_EQ(node_names(*out), c.order) << c.name;
  }
}

// An unconnected output compiles successfully to nothing. No rate is given for "a", so compiling
// the microphone anyway would fail with the missing-rate error.
TEST(BuildOutputGraph, AnOutputWithoutEdgesIsEmpty) {
  graph::ValidGraph g;
  g.inputs = {mic("a")};
  g.outputs = {speaker("out")};
  Tables t;
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->graph.nodes.empty());
  EXPECT_TRUE(out->graph.terminals.empty());
  EXPECT_EQ(out->graph.latency_frames, 0u);
  EXPECT_EQ(out->meta.label, "out=out");
  EXPECT_EQ(out->meta.block_counter, out->graph.block_counter);
  EXPECT_TRUE(t.feeds.empty());
}

// An effect is as wide as its input, or 2 channels when it has none, and an outgoing handle can
// widen it. "st3" starts at channel 3 and covers a pair, so 4 channels are needed, while "ch1"
// needs just 1 and leaves the default 2. Instances are the pairs rounded up, so 5 channels take 3;
// the level meter is the exception, with one instance for 6 channels.
TEST(BuildOutputGraph, ChannelCountAndInstancesPerStereoPair) {
  struct Case {
    const char* name;
    std::size_t input_channels;  // 0: the effect has no input
    std::optional<std::string> out_handle;
    graph::ValidEffect effect;
    std::size_t channels;
    std::size_t instances;
  };
  const std::vector<Case> cases = {
      {"no input, no handles", 0, std::nullopt, gain("e"), 2, 1},
      {"outgoing st3", 0, "st3", gain("e"), 4, 2},
      {"outgoing ch1 keeps 2", 0, "ch1", gain("e"), 2, 1},
      {"mono input", 1, std::nullopt, gain("e"), 1, 1},
      {"three channels", 3, std::nullopt, gain("e"), 3, 2},
      {"five channels", 5, std::nullopt, balance("e", 0, 0), 5, 3},
      {"six channels", 6, std::nullopt, gain("e"), 6, 3},
      {"six-channel level meter", 6, std::nullopt, level_meter("e"), 6, 1},
      {"four-channel loudness meter", 4, std::nullopt, lufs_meter("e"), 4, 2},
  };
  for (const Case& c : cases) {
    graph::ValidGraph g;
    g.inputs = {mic("a")};
    g.effects = {c.effect};
    g.outputs = {speaker("out")};
    if (c.input_channels > 0) g.edges.push_back(edge("a", "e"));
    // The third argument of edge is the handle on the source's side, so here it asks for channels
    // of the effect's own output.
    g.edges.push_back(edge("e", "out", c.out_handle));
    Tables t;
    t.rates["a"] = 48000;
    t.channels["a"] = c.input_channels;
    auto out = t.compile(g, "out");
    ASSERT_TRUE(out) << c.name;
    const DagNode::Effect& node = effect_at(*out, "e");
    // The block holds 1024 samples per channel, so the 4 channels of the "st3" row make 4096.
    EXPECT_EQ(node.block.size(), c.channels * 1024) << c.name;
    EXPECT_EQ(out->cut_points.at("e").channels, c.channels) << c.name;
    EXPECT_EQ(node.effects.size(), c.instances) << c.name;
  }
  {
    // Only the primary instance publishes its handle.
    graph::ValidGraph g;
    g.inputs = {mic("a")};
    g.effects = {lufs_meter("l")};
    g.edges = {edge("a", "l")};
    Tables t;
    t.rates["a"] = 48000;
    t.channels["a"] = 4;
    // Without an output id the monitor is compiled, and the meter alone pulls in the microphone;
    // the graph needs no output. Four channels give the loudness meter two instances, as in the
    // table, yet one entry is expected.
    auto out = t.compile(g, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->lufs_meters.size(), 1u);
  }
}

// The delay-line length of an edge, 0 without one.
std::size_t delay_of(const std::optional<DelayLine>& delay, std::size_t channels) {
  // The buffer counts samples over all channels, so the division gives frames: 974 samples at
  // width 2 are a delay of 487. The width must not be 0.
  return delay ? delay->buffer.size() / channels : 0;
}

// Where paths of different latency meet, the earlier one is delayed to match the latest. The same
// rule is checked at an effect with a sidechain and at the output's terminals.
TEST(BuildOutputGraph, LimiterAndDeclickDelaysAreCompensated) {
  // mic -> declick -> limiter (5 ms) -> out, and mic -> gain -> out; a compressor keyed by the
  // limiter's output with the mic as its signal.
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {declick("dk"), limiter("lim", 5.0f), gain("g"), compressor("c")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "dk"),  edge("dk", "lim"), edge("lim", "out"), edge("m", "g"),
             edge("g", "out"), edge("m", "c"),    edge("lim", "c", std::nullopt, "sidechain", EdgeKind::Sidechain),
             edge("c", "out")};
  Tables t;
  t.rates["m"] = 48000;
  t.channels["m"] = 2;
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out) << out.error().display();
  // The latency is that of the slowest path: the declick's 247 frames plus the limiter's 5 ms,
  // which is 240 frames at 48 kHz, 487 in total.
  EXPECT_EQ(out->graph.latency_frames, 247u + 240u);
  const auto& lim = effect_at(*out, "lim");
  ASSERT_EQ(lim.inputs.size(), 1u);
  EXPECT_EQ(delay_of(lim.inputs[0].delay, 2), 0u) << "a lone input waits for nothing";
  // The compressor's signal waits for its sidechain.
  const auto& c = effect_at(*out, "c");
  // The edge kind decides the list: the sidechain edge is kept out of the signal inputs, but both
  // lists take part in the same alignment.
  ASSERT_EQ(c.inputs.size(), 1u);
  ASSERT_EQ(c.sidechain_inputs.size(), 1u);
  // The microphone arrives at 0 and the limiter's output at 487, so the signal waits 487 - 0
  // frames and the sidechain 487 - 487 = 0.
  EXPECT_EQ(delay_of(c.inputs[0].delay, 2), 487u);
  EXPECT_EQ(delay_of(c.sidechain_inputs[0].delay, 2), 0u);
  // At the output the plain gain branch is held back to the limiter's.
  std::map<std::string, std::size_t> delays;
  for (const TerminalEdge& terminal : out->graph.terminals) {
    const auto& names = node_names(*out);
    delays[names[terminal.source_index]] = delay_of(terminal.delay, 2);
  }
  // Once its inputs are aligned, the compressor's own output is 487 frames late, like the
  // limiter's, so neither needs a delay here. Only the gain branch, with no latency, is held back
  // by the full 487.
  EXPECT_EQ(delays, (std::map<std::string, std::size_t>{{"lim", 0}, {"g", 487}, {"c", 0}}));
}

// Two outputs reading one file (and one microphone) would be two writers of the input's meter;
// the input's own thread meters it instead, so no output's source holds it.
TEST(BuildOutputGraph, NoOutputsSourceWritesAnInputsMeter) {
  graph::ValidGraph g;
  g.inputs = {mic("m"), audio_file("f", "/music/a.flac")};
  g.outputs = {speaker("a"), speaker("b")};
  g.edges = {edge("m", "a"), edge("f", "a"), edge("m", "b"), edge("f", "b")};
  Tables t;
  t.rates = {{"m", 48000}, {"f", 48000}};
  t.channels = {{"f", 2}};
  // Handles are supplied for both inputs, so a source without a meter shows that the compiler left
  // it out, not that there was none to give.
  t.controls.meters.insert_or_assign("m", effects::level_meter::MeterHandle("m"));
  t.controls.meters.insert_or_assign("f", effects::level_meter::MeterHandle("f"));
  for (const char* output : {"a", "b"}) {
    auto out = t.compile(g, output);
    ASSERT_TRUE(out) << output;
    for (const auto& node : out->graph.nodes) {
      if (const auto* source = std::get_if<DagNode::Source>(&node.kind)) {
        EXPECT_FALSE(source->state.meter.has_value()) << output << " " << source->state.name;
      }
    }
  }
}

TEST(BuildOutputGraph, SourceLabelsFramesPerBlockAndResamplers) {
  graph::ValidGraph g;
  g.inputs = {mic("m"), audio_file("f", "/music/a.flac")};
  g.outputs = {speaker("out")};
  // The handles are deliberately out of order, and "m" has no entry in t.channels, so its width
  // falls back to 2.
  g.edges = {edge("m", "out", "st1"), edge("m", "out", "ch1"), edge("m", "out", "peer:x"), edge("f", "out")};
  Tables t;
  t.rates = {{"m", 48000}, {"f", 44100}};
  t.channels = {{"f", 2}};
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->sources.size(), 2u);
  const SourceMeta& mic_meta = out->sources[0];  // the greater id goes first
  const SourceMeta& file = out->sources[1];
  EXPECT_EQ(mic_meta.label, "mic:dev-m@48000->48000 out=out");
  EXPECT_EQ(mic_meta.input, "m");
  EXPECT_EQ(mic_meta.frames_per_block, 1024u);
  EXPECT_EQ(file.label, "file:/music/a.flac@44100->48000 out=out");
  // One output block of 1024 frames at 48000 needs 1024 * 44100 / 48000 = 940.8 frames of the
  // file, rounded up to 941 so that a block is never short.
  EXPECT_EQ(file.frames_per_block, 941u);
  EXPECT_EQ(file.sample_rate, 44100u);
  EXPECT_EQ(file.output, "out");

  const SourceState& m = std::get<DagNode::Source>(out->graph.nodes[0].kind).state;
  const SourceState& f = std::get<DagNode::Source>(out->graph.nodes[1].kind).state;
  EXPECT_EQ(f.name, file.label);
  EXPECT_EQ(f.resampler->chunk_frames(), 256u);
  // The compile is a realtime one, as the microphone's trim shows, but a file source still does
  // not trim its queue.
  EXPECT_FALSE(f.trim);
  // The target follows the source's own rate, not the output's: 941 * 2 = 1882 samples here,
  // against 1024 * 2 = 2048 for the microphone.
  EXPECT_EQ(f.target, 941u * 2);
  EXPECT_FALSE(m.resampler);
  EXPECT_TRUE(m.trim);
  EXPECT_EQ(m.target, 2048u);
  ASSERT_EQ(m.ports.size(), 2u);  // "ch1" and "st1", sorted; "peer:x" is no channel handle
  EXPECT_EQ(m.ports[0].handle, "ch1");
  // A "ch" port carries one channel, 1024 samples, and an "st" port a pair, 2048.
  EXPECT_EQ(m.ports[0].buffer.size(), 1024u);
  EXPECT_EQ(m.ports[1].handle, "st1");
  EXPECT_EQ(m.ports[1].buffer.size(), 2048u);
  // RING_SECONDS_SAMPLES is per channel, so a width of 2 doubles the capacity.
  EXPECT_EQ(m.ring.capacity(), 2u * 48000);
  // One ring per compilation, its writing end handed to the caller.
  ASSERT_EQ(t.feeds.size(), 2u);
  ASSERT_TRUE(t.compile(g, "out"));
  EXPECT_EQ(t.feeds.size(), 4u);
}

TEST(BuildOutputGraph, CutTapsBecomeSourcesAndUnusedOnesAreDropped) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {gain("shared"), gain("other"), gain("mine")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "shared"), edge("shared", "mine"), edge("mine", "out")};
  // The two rates cover a tap that must be resampled to the output's 48000 and one that already
  // matches it.
  for (const std::uint32_t rate : {44100u, 48000u}) {
    Tables t;
    t.rates["m"] = 48000;
    auto [used_tx, used_rx] = streams::sample_ring(3 * 48000);
    auto [unused_tx, unused_rx] = streams::sample_ring(2 * 48000);
    // The test keeps the writing ends and moves the reading ends into the taps, so it can later
    // ask whether a reader still exists.
    t.cut_taps.emplace("shared", CutTap{std::move(used_rx), rate, 3});
    t.cut_taps.emplace("other", CutTap{std::move(unused_rx), 48000, 2});
    auto out = t.compile(g, "out");
    ASSERT_TRUE(out);
    EXPECT_EQ(node_names(*out), (std::vector<std::string>{"cut:shared", "mine"}));
    EXPECT_TRUE(t.feeds.empty());  // nothing upstream of the cut is compiled
    const SourceState& cut = std::get<DagNode::Source>(out->graph.nodes[0].kind).state;
    EXPECT_EQ(cut.resampler.has_value(), rate != 48000);
    EXPECT_EQ(cut.channels, 3u);
    ASSERT_EQ(out->sources.size(), 1u);
    EXPECT_EQ(out->sources[0].label, "cut:shared out=out");
    EXPECT_FALSE(out->sources[0].input);
    EXPECT_EQ(out->sources[0].sample_rate, rate);
    // "mine" takes its width from the tap, 3 channels, since the microphone and "shared" are not
    // compiled for this output.
    EXPECT_EQ(effect_at(*out, "mine").block.size(), 3u * 1024);
    // The used reader now lives in the compiled source, so this holds only while out is in scope.
    // The unused one must already be gone when compile returns, which tells its writer that nobody
    // reads.
    EXPECT_TRUE(used_tx.consumer_alive());
    EXPECT_FALSE(unused_tx.consumer_alive());
  }
}

// A receiver's ports are sorted by handle, with port_keys parallel to them. A "ch" handle becomes
// a zero-based channel key, a peer handle with an index names one channel, and one without an
// index becomes a prefix covering that peer.
TEST(BuildOutputGraph, ReceiversGetPortsByHandleAndKey) {
  graph::ValidGraph g;
  g.inputs = {collaborator_in("room"), tts("speech"), tts("quiet")};
  g.outputs = {speaker("out")};
  g.edges = {edge("room#recv", "out", "peer:P:0"), edge("room#recv", "out", "ch2"), edge("room#recv", "out", "peer:P"),
             edge("room#recv", "out", "st1"),      edge("speech", "out", "ch1"),    edge("quiet", "out")};
  Tables t;
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out) << out.error().display();
  const DagNode::Receiver* room = nullptr;
  std::vector<const DagNode::Receiver*> speech;
  for (const DagNode& node : out->graph.nodes) {
    const auto* r = std::get_if<DagNode::Receiver>(&node.kind);
    if (!r) continue;
    // The block size tells the receivers apart: the room is stereo, 2 * 1024 samples, and speech
    // is mono, 1024.
    if (r->block.size() == 2048) {
      room = r;
    } else {
      speech.push_back(r);
    }
  }
  ASSERT_NE(room, nullptr);
  std::vector<std::string> handles;
  for (const Port& p : room->ports) handles.push_back(p.handle);
  // "st1" gets no port on a receiver, although a microphone source makes one for it.
  EXPECT_EQ(handles, (std::vector<std::string>{"ch2", "peer:P", "peer:P:0"}));
  // "ch2" maps to key "1", because channels count from 0. "peer:P" maps to the prefix "P:", whose
  // colon keeps it from matching another peer whose name merely begins with P.
  EXPECT_EQ(room->port_keys, (std::vector<TapKey>{TapKey{TapKey::Channel{"1"}}, TapKey{TapKey::Prefix{"P:"}},
                                                  TapKey{TapKey::Channel{"P:0"}}}));
  ASSERT_EQ(speech.size(), 2u);  // "speech" and "quiet": one with the mono port, one without
  const auto with_port =
      std::count_if(speech.begin(), speech.end(), [](const auto* r) { return r->ports.size() == 1; });
  EXPECT_EQ(with_port, 1);
  for (const auto* r : speech) {
    EXPECT_EQ(r->block.size(), 1024u);
    if (!r->ports.empty()) {
      EXPECT_EQ(r->port_keys.front(), (TapKey{TapKey::Channel{"0"}}));
    }
  }
  EXPECT_TRUE(out->sources.empty());
  // Four edges leave the room, yet it is joined once: they share a single receiver node.
  EXPECT_EQ(std::count(t.net.log.begin(), t.net.log.end(), "webrtc room"), 1);
}

TEST(BuildOutputGraph, WireSinkPortsAreClampedAndHandedToTheSender) {
  // The port count is held between 1 and 255, so 0 channels still give one port and 300 give 255.
  for (const auto& [channels, ports] : {std::pair{0u, 1u}, std::pair{2u, 2u}, std::pair{300u, 255u}}) {
    graph::ValidGraph g;
    g.inputs = {mic("m")};
    g.outputs = {net_sender("lan", channels)};
    g.edges = {edge("m", "lan", std::nullopt, "ch2")};
    Tables t;
    t.rates["m"] = 48000;
    auto out = t.compile(g, "lan");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->graph.terminals.empty());
    // The sink is the last node, after whatever feeds it, and it takes the place of terminal
    // edges.
    const auto& sink = std::get<DagNode::WireSink>(out->graph.nodes.back().kind);
    EXPECT_EQ(sink.ports.size(), ports);
    EXPECT_EQ(sink.ports.front().handle, "ch1");
    EXPECT_EQ(sink.producers.size(), ports);
    EXPECT_EQ(sink.producers.front().capacity(), 96000u);
    EXPECT_EQ(t.net.sent.size(), ports);
    EXPECT_EQ(t.net.log.back(), "sender lan " + std::to_string(ports));
    // "ch2" is port index 1, which exists only from two ports on. With a single port the input is
    // kept but has no target port.
    EXPECT_EQ(sink.inputs.at(0).target_port, ports >= 2 ? std::optional<std::size_t>(1) : std::nullopt);
    EXPECT_EQ(out->cut_points.size(), 0u);
  }
}

TEST(BuildOutputGraph, TerminalsSkipIdsWithoutANode) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.outputs = {speaker("out")};
  // "ghost" is neither an input nor an effect. Its edge is dropped without an error, and the
  // remaining edge's "st1" becomes a stereo route starting at zero-based channel 0.
  g.edges = {edge("ghost", "out"), edge("m", "out", std::nullopt, "st1")};
  Tables t;
  t.rates["m"] = 48000;
  auto out = t.compile(g, "out");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->graph.terminals.size(), 1u);
  EXPECT_EQ(out->graph.terminals[0].route, (ChannelRoute{0, ChannelRoute::Kind::Stereo}));
}

TEST(BuildOutputGraph, TheMonitorRunsTheMetersWithoutTerminals) {
  graph::ValidGraph g;
  g.inputs = {mic("m")};
  g.effects = {gain("g"), level_meter("meter")};
  g.outputs = {speaker("out")};
  g.edges = {edge("m", "g"), edge("g", "out"), edge("m", "meter")};
  Tables t;
  t.rates["m"] = 44100;
  auto out = t.compile(g, std::nullopt, 44100);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->meta.label, "monitor");
  // The monitor compiles what lies upstream of meters. "g" leads only to the speaker, so it is
  // left out even though it shares the microphone.
  EXPECT_EQ(node_names(*out), (std::vector<std::string>{"m", "meter"}));
  EXPECT_TRUE(out->graph.terminals.empty());
  EXPECT_EQ(out->sources.at(0).output, "monitor");
  EXPECT_EQ(out->sources.at(0).label, "mic:dev-m@44100->44100 out=monitor");
  EXPECT_EQ(out->meters.size(), 1u);
}

TEST(BuildOutputGraph, Failures) {
  struct Case {
    const char* name;
    graph::ValidGraph graph;
    bool rate;
    std::string display;
    // Whether a capture ring was already appended to the caller's feeds when the compile failed.
    bool feeds_kept;
  };
  std::vector<Case> cases;
  {
    graph::ValidGraph g;
    g.inputs = {mic("m")};
    g.outputs = {speaker("out")};
    g.edges = {edge("m", "out")};
    cases.push_back({"no rate", g, false, "invalid graph: input m has no SR", false});
  }
  {
    graph::ValidGraph g;
    g.inputs = {mic("m")};
    g.effects = {gain("x"), gain("y")};
    g.outputs = {speaker("out")};
    // "x" and "y" wait for each other, so neither becomes ready. The failure comes from the
    // ordering step, before a ring is made, hence no feeds are kept.
    g.edges = {edge("m", "x"), edge("x", "y"), edge("y", "x"), edge("y", "out")};
    cases.push_back({"cycle", g, true, "invalid graph: internal: topo sort failed for output out", false});
  }
  {
    graph::ValidGraph g;
    g.inputs = {mic("m")};
    g.effects = {gain("wide")};
    g.outputs = {speaker("out")};
    // The width does not fit in 32 bits, so the message shows that it is not narrowed before the
    // check against 512. The microphone precedes "wide" in the order, so its ring has already been
    // handed over.
    g.edges = {edge("m", "wide"), edge("wide", "out", "ch100000000000")};
    cases.push_back({"too wide", g, true,
                     "invalid graph: node wide would carry 100000000000 channels; at most 512 are supported", true});
  }
  {
    graph::ValidGraph g;
    g.inputs = {tts("t")};
    g.outputs = {speaker("out")};
    g.edges = {edge("t", "out")};
    cases.push_back({"tts", g, true, "audio stream error: TTS event is missing.", false});
  }
  for (const Case& c : cases) {
    Tables t;
    if (c.rate) t.rates["m"] = 48000;
    // Set for every case, but it matters only to the graph with a speech input; the others fail
    // before or without asking for one.
    t.net.tts_error = error::AppError::stream("TTS event is missing.");
    auto out = t.compile(c.graph, "out");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().display(), c.display) << c.name;
    EXPECT_EQ(!t.feeds.empty(), c.feeds_kept) << c.name;
  }
  graph::ValidGraph lan;
  lan.inputs = {lan_receiver("r", 5004)};
  lan.outputs = {speaker("out")};
  lan.edges = {edge("r", "out")};
  Tables t;
  // Calling the function directly leaves net at its default, network(), instead of the fixture's
  // t.net, and that default refuses the receiver.
  auto out = build_output_graph("out", 48000, true, lan, t.rates, t.channels, t.feeds, t.registry, t.controls, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "audio stream error: network audio is not available");
}

TEST(BuildOutputGraph, InputsFeedingAnOutputKeepGraphOrder) {
  graph::ValidGraph g;
  g.inputs = {mic("z"), mic("a"), mic("q")};
  // The order comes from the graph's inputs, not from the unordered set. "a" is left out because
  // it is not asked for, and "gain" because it is not an input.
  EXPECT_EQ(inputs_feeding_output(g, {"q", "z", "gain"}), (std::vector<std::string>{"z", "q"}));
}

}  // namespace
}  // namespace tavrin::audio::pipeline::dag
