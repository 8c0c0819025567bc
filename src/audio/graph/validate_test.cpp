/*
 * Builds small routing graphs, runs them through the graph validator and compares the exact
 * failure text or the typed result. Node and edge text is joined into one JSON document, which is
 * parsed into a GraphSpec, validated, and reduced to either a string or a ValidGraph. Many cases
 * carry two faults at once, so the text that comes back also pins which check runs first. The
 * recording cases use real files in a temporary folder, because those checks look at the disk. The
 * last test builds its GraphSpec directly and validates it on a thread with a small stack.
 */
#include "audio/graph/validate.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::audio::graph {
namespace {

// The arguments are pasted in unchanged, so data may be a non-object such as 7 or [] to make a
// malformed node, and a quote inside an id must already be JSON-escaped by the caller. n("g",
// "gain") gives {"id": "g", "kind": "gain", "data": {}}.
std::string n(std::string_view id, std::string_view kind, std::string_view data = "{}") {
  return fmt::format(R"({{"id": "{}", "kind": "{}", "data": {}}})", id, kind, data);
}

// Handles are JSON literals: "null" or a quoted text.
std::string e(std::string_view id, std::string_view source, std::string_view target, std::string_view from = "null",
              std::string_view to = "null") {
  // Handles get no quotes here: null stays a JSON null, while "\"ch1\"" becomes a string. To set
  // just the target handle, a caller still has to pass "null" for the source handle before it.
  return fmt::format(R"({{"id": "{}", "source": "{}", "target": "{}", "sourceHandle": {}, "targetHandle": {}}})", id,
                     source, target, from, to);
}

// Both keys are present even when the lists are empty: doc({}) gives {"nodes": [], "edges": []},
// so an empty graph reaches the validator instead of failing as a document without nodes.
std::string doc(const std::vector<std::string>& nodes, const std::vector<std::string>& edges = {}) {
  return fmt::format(R"({{"nodes": [{}], "edges": [{}]}})", fmt::join(nodes, ","), fmt::join(edges, ","));
}

// A document that cannot be read is a mistake in the test, not a validation result. The
// expectation reports the text and the reading error, then an empty graph is returned so that the
// remaining cases of a table still run.
GraphSpec spec_of(const std::string& text) {
  auto g = read_graph(json::Value::parse(text));
  EXPECT_TRUE(g) << text << ": " << (g ? "" : g.error());
  return g ? *g : GraphSpec{};
}

// With no recorders passed, a recording path is judged by the graph and the disk alone.
std::expected<ValidGraph, error::AppError> run(const std::string& text, const ActiveRecorders& active = {}) {
  return validate_with_active_recorders(spec_of(text), active);
}

// Folds success and failure into one string so that a table can hold both kinds of result. It
// compares text(), which lacks the prefix that display() adds, and also checks that a refusal is
// of the Validation kind.
std::string outcome(const std::string& text, const ActiveRecorders& active = {}) {
  auto r = run(text, active);
  if (r) return "<valid>";
  EXPECT_EQ(r.error().kind(), error::AppError::Kind::Validation);
  return r.error().text();
}

// On a refusal this records a failure and returns an empty graph, so callers must assert the size
// of a list before indexing into it.
ValidGraph valid(const std::string& text, const ActiveRecorders& active = {}) {
  auto r = run(text, active);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
  return r ? *r : ValidGraph{};
}

// Shared nodes under the ids m, s and g, with data their kinds accept. When a case built on them
// is refused, the reason lies in the edges or in the other nodes of that case.
const std::string MIC = n("m", "microphone", R"({"deviceId": "mic-1"})");
const std::string SPK = n("s", "speaker", R"({"deviceId": "out-1"})");
const std::string GAIN = n("g", "gain", R"({"gainDb": 0})");

// The result is the complete expected text, not a fragment, so a change in wording or quoting
// shows up as a failure. The name is printed on a mismatch to tell the rows of a table apart.
struct Case {
  const char* name;
  std::string doc;
  const char* result;
};

// Edge checks come before routing and before node data. A lone microphone with an edge to zz has
// no output either, yet the unknown node is reported. The TTS node whose data is the number 7 is
// still refused for its ch2 handle. An edge from an output into an input breaks two rules, and the
// input side is named.
TEST(Validate, EdgesFirst) {
  // Edge ids are printed bare, as in edge e 9, while node ids are quoted and escaped. The id a"b
  // is written a\\\"b in C++ so that the JSON holds a\"b, and it comes back in the message as
  // "a\"b".
  const Case cases[] = {
      {"no nodes", doc({}), "no routing \u2014 connect an input to an output or a meter"},
      {"edge in an empty document", doc({}, {e("e1", "a", "b")}), "edge e1 references unknown node"},
      {"unknown target before routing", doc({MIC}, {e("e1", "m", "zz")}), "edge e1 references unknown node"},
      {"unknown source", doc({MIC, SPK}, {e("e0", "m", "s"), e("e 9", "x", "s")}), "edge e 9 references unknown node"},
      {"from an output", doc({SPK, GAIN, MIC}, {e("e1", "s", "g")}), R"(edge starts from output node "s")"},
      {"into an input", doc({GAIN, MIC, SPK}, {e("e1", "g", "m")}), R"(edge points into input node "m")"},
      {"input message wins", doc({SPK, MIC}, {e("e1", "s", "m")}), R"(edge points into input node "m")"},
      {"quoted form escapes", doc({n("a\\\"b", "speaker"), GAIN}, {e("e1", "a\\\"b", "g")}),
       R"(edge starts from output node "a\"b")"},
      {"tts ch1", doc({n("t", "tts", R"({"eventId": "ev", "language": "en"})"), SPK}, {e("e1", "t", "s", "\"ch1\"")}),
       "<valid>"},
      {"tts without handle", doc({n("t", "tts", R"({"eventId": "ev", "language": "en"})"), SPK}, {e("e1", "t", "s")}),
       "<valid>"},
      {"tts other handle, even with bad data", doc({n("t", "tts", "7"), SPK}, {e("e1", "t", "s", "\"ch2\"")}),
       R"(TTS node "t" only exposes mono ch1)"},
      {"tts handle in other case", doc({n("t", "tts"), SPK}, {e("e1", "t", "s", "\"CH1\"")}),
       R"(TTS node "t" only exposes mono ch1)"},
      {"edge checks stop at the first failure", doc({MIC, SPK}, {e("e1", "s", "m"), e("e2", "x", "y")}),
       R"(edge points into input node "m")"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

// Ids must be unique across the whole document, including nodes on no route. A collaborator p also
// occupies the id p#recv for its receiving role, so another node with that id collides with it.
// Edges repeat when their ends match and their handles select the same things; the edge ids play
// no part.
TEST(Validate, DuplicateNodeIdsAndRepeatedEdges) {
  const std::string mic2 = n("m", "microphone", R"({"deviceId": "mic-2"})");
  const std::string peer = n("p", "webRtcCollaborator");
  // ch1 and ch01 name the same source channel, so they make a repeat, while ch1, ch2 and no handle
  // are three different edges. The sidechain of a compressor is an input apart from its main one.
  // Two edges into the missing node x would also be repeats, but the unknown node is reported
  // first.
  const Case cases[] = {
      {"two nodes under one id", doc({MIC, SPK, mic2}, {e("e1", "m", "s")}), R"(duplicate node id "m")"},
      {"unrouted nodes count too", doc({MIC, SPK, GAIN, n("g", "mute")}, {e("e1", "m", "s")}),
       R"(duplicate node id "g")"},
      {"a node named like a collaborator's receiving role",
       doc({peer, n("p#recv", "microphone"), SPK}, {e("e1", "p", "s")}), R"(duplicate node id "p#recv")"},
      {"repeated edge", doc({MIC, SPK}, {e("e1", "m", "s"), e("e2", "m", "s")}), "edge e2 repeats edge e1"},
      {"repeated with handles", doc({MIC, SPK}, {e("a", "m", "s", "\"ch1\""), e("b", "m", "s", "\"ch1\"")}),
       "edge b repeats edge a"},
      {"other handles are other edges",
       doc({MIC, SPK}, {e("a", "m", "s", "\"ch1\""), e("b", "m", "s", "\"ch2\""), e("c", "m", "s")}), "<valid>"},
      // Handles compared by what they select: every one of these is the main input again.
      {"target main beside a plain edge", doc({MIC, SPK}, {e("a", "m", "s"), e("b", "m", "s", "null", "\"main\"")}),
       "edge b repeats edge a"},
      {"empty target beside a plain edge", doc({MIC, SPK}, {e("a", "m", "s"), e("b", "m", "s", "null", "\"\"")}),
       "edge b repeats edge a"},
      {"unknown target beside a plain edge",
       doc({MIC, GAIN, SPK}, {e("a", "m", "g", "null", "\"left\""), e("b", "m", "g"), e("c", "g", "s")}),
       "edge b repeats edge a"},
      {"one channel spelt twice", doc({MIC, SPK}, {e("a", "m", "s", "\"ch1\""), e("b", "m", "s", "\"ch01\"")}),
       "edge b repeats edge a"},
      {"an unknown source handle is the main block", doc({MIC, SPK}, {e("a", "m", "s", "\"out\""), e("b", "m", "s")}),
       "edge b repeats edge a"},
      {"sidechain and main input differ",
       doc({MIC, n("c", "compressor", "[-20, 4, 5, 50, 6, 0]"), SPK},
           {e("a", "m", "c", "null", "\"sidechain\""), e("b", "m", "c"), e("o", "c", "s")}),
       "<valid>"},
      {"unknown node reported before a repeat", doc({MIC, SPK}, {e("e1", "m", "x"), e("e1", "m", "x")}),
       "edge e1 references unknown node"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

// A collaborator acts as two roles, c for sending and c#recv for receiving. An edge from c to
// itself therefore runs from c#recv to c and closes no loop. In the ring, the walk goes m, a, b
// and meets a again while a is still open, so a is the node named.
TEST(Validate, CyclesAndRouting) {
  // The routing check asks for an input and an output or meter to be present, not for them to be
  // connected. A microphone and a speaker with no edge pass, even though that speaker has no
  // device, because data on no route raises no error. A lone collaborator supplies both sides by
  // itself.
  const Case cases[] = {
      {"self-loop before routing and data", doc({n("g", "gain", "null")}, {e("e1", "g", "g")}),
       "cycle detected at node g"},
      {"ring of effects",
       doc({MIC, n("a", "gain"), n("b", "gain"), SPK},
           {e("1", "m", "a"), e("2", "a", "b"), e("3", "b", "a"), e("4", "b", "s")}),
       "cycle detected at node a"},
      {"collaborator self-edge is no cycle",
       doc({n("c", "webRtcCollaborator", R"({"opusBitrate": 1, "opusApplication": "voip"})")}, {e("1", "c", "c")}),
       "<valid>"},
      {"only a microphone", doc({MIC}), "no routing \u2014 connect an input to an output or a meter"},
      {"effects are no sink", doc({MIC, GAIN}, {e("1", "m", "g")}),
       "no routing \u2014 connect an input to an output or a meter"},
      {"a meter is a sink", doc({MIC, n("lm", "levelMeter")}, {e("1", "m", "lm")}), "<valid>"},
      {"an unreached output still counts", doc({MIC, n("s", "speaker")}), "<valid>"},
      {"a lone collaborator passes", doc({n("c", "webRtcCollaborator", "null")}), "<valid>"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

TEST(Validate, InputFeedingMoreOutputsThanItsBroadcastHoldsIsRefused) {
  // `speakers` speakers on the microphone, optionally a meter too, and a second microphone with
  // one speaker of its own.
  auto fan = [](int speakers, bool meter) {
    // The second pair makes the limit count per input: with 32 speakers on m the graph holds 33
    // outputs in total and must still pass.
    std::vector<std::string> nodes{MIC, n("m2", "microphone", R"({"deviceId": "mic-2"})"),
                                   n("s2", "speaker", R"({"deviceId": "out-1"})")};
    std::vector<std::string> edges{e("x", "m2", "s2")};
    for (int i = 0; i < speakers; ++i) {
      // Numbering starts at s10 because s2 is taken by the second microphone's speaker; plain s0,
      // s1, s2 would fail as a duplicate node id instead of reaching the output limit.
      nodes.push_back(n(fmt::format("s{}", i + 10), "speaker", R"({"deviceId": "out-1"})"));
      edges.push_back(e(fmt::format("e{}", i), "m", fmt::format("s{}", i + 10)));
    }
    if (meter) {
      nodes.push_back(n("lm", "levelMeter"));
      edges.push_back(e("em", "m", "lm"));
    }
    return doc(nodes, edges);
  };
  // A meter costs one slot like a speaker does. 31 speakers and the meter fill the 32 slots, and
  // 32 speakers with the meter make 33, the same count and text as 33 speakers.
  const Case cases[] = {
      {"32 speakers", fan(32, false), "<valid>"},
      {"31 speakers and the meters' graph", fan(31, true), "<valid>"},
      {"33 speakers", fan(33, false), "input broadcast slots exhausted: input \"m\" feeds 33 outputs, the limit is 32"},
      {"32 speakers and the meters' graph", fan(32, true),
       "input broadcast slots exhausted: input \"m\" feeds 33 outputs, the limit is 32"},
      {"50 speakers", fan(50, false), "input broadcast slots exhausted: input \"m\" feeds 50 outputs, the limit is 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

TEST(Validate, AGraphOfMoreThanTheNodeLimitIsRefused) {
  // Builds one unbranched line from the microphone through the gains to the speaker. Each input
  // then has a single output, so the broadcast limit cannot be what refuses the graph.
  auto chain = [](std::size_t gains) {
    std::vector<std::string> nodes{MIC, SPK};
    std::vector<std::string> edges;
    std::string from = "m";
    for (std::size_t i = 0; i < gains; ++i) {
      const std::string id = fmt::format("g{}", i);
      nodes.push_back(n(id, "gain", R"({"gainDb": 0})"));
      edges.push_back(e(fmt::format("e{}", i), from, id));
      // The next edge starts at the gain just added. After the loop this holds the last gain, or m
      // when there were none, and that is what gets joined to the speaker.
      from = id;
    }
    edges.push_back(e("last", from, "s"));
    return doc(nodes, edges);
  };
  // The microphone and speaker take two places, so GRAPH_NODE_LIMIT - 2 gains land exactly on the
  // limit and one more gain exceeds it. The literal text also ties the constant to 10000.
  const Case cases[] = {
      {"at the limit", chain(GRAPH_NODE_LIMIT - 2), "<valid>"},
      {"one more", chain(GRAPH_NODE_LIMIT - 1), "the graph has 10001 nodes, the limit is 10000"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

TEST(Validate, NodeRulesAndTexts) {
  // These two put the node under test on a route, since bad data on an unrouted node would be
  // dropped without an error. The id passed must match the one inside the node text, or the edge
  // would be refused for an unknown node.
  auto to_spk = [](const std::string& node, std::string_view id) { return doc({node, SPK}, {e("e1", id, "s")}); };
  auto from_mic = [](const std::string& node, std::string_view id) { return doc({MIC, node}, {e("e1", "m", id)}); };
  const Case cases[] = {
      {"microphone", to_spk(n("m2", "microphone", R"({"deviceId": null})"), "m2"),
       "Microphone has no device selected (node m2)"},
      {"microphone empty device passes", to_spk(n("m2", "microphone", R"({"deviceId": ""})"), "m2"), "<valid>"},
      {"app audio", to_spk(n("a", "appAudio"), "a"), "App Audio has no application selected (node a)"},
      {"audio file", to_spk(n("f", "audioFile", "[null]"), "f"), "Audio File has no file selected (node f)"},
      {"tts blank event", to_spk(n("t", "tts", R"({"eventId": " \t", "language": "en"})"), "t"),
       "TTS has no event selected (node t)"},
      {"tts no language", to_spk(n("t", "tts", R"({"eventId": "ev"})"), "t"), "TTS has no language selected (node t)"},
      {"tts blank language", to_spk(n("t", "tts", R"({"eventId": "ev", "language": "\u2003"})"), "t"),
       "TTS has no language selected (node t)"},
      {"tts auto", to_spk(n("t", "tts", R"({"eventId": "ev", "language": "auto"})"), "t"),
       "TTS has an invalid language (node t)"},
      {"tts data", to_spk(n("t", "tts", "[\"ev\"]"), "t"),
       "invalid TTS data: invalid length 1, expected struct TtsData with 2 elements"},
      {"net receiver data", to_spk(n("r", "netReceiver", R"({"port": 70000})"), "r"),
       "invalid NetReceiver data: invalid value: integer `70000`, expected u16"},
      {"system audio data", to_spk(n("y", "systemAudio", R"({"volume": null})"), "y"),
       "invalid SystemAudio data: invalid type: null, expected f32"},
      {"collaborator input data", doc({n("c", "webRtcCollaborator", "{}"), SPK}, {e("e1", "c", "s")}),
       "invalid WebRtcCollaborator data: missing field `opusBitrate`"},
      {"speaker", from_mic(n("o", "speaker"), "o"), "Speaker has no device selected (node o)"},
      {"speaker data", from_mic(n("o", "speaker", "[]"), "o"),
       "invalid Speaker data: invalid length 0, expected struct SpeakerData with 1 element"},
      {"net sender host name",
       from_mic(n("ns", "netSender", R"({"targetIp": "localhost", "port": 1, "codec": "opus", "opusBitrate": 1,
                                       "opusApplication": "audio"})"),
                "ns"),
       "Net Sender has an invalid target IP (node ns)"},
      {"net sender with port",
       from_mic(n("ns", "netSender", R"({"targetIp": "192.0.2.1:5004", "port": 1, "codec": "opus", "opusBitrate": 1,
                                       "opusApplication": "audio"})"),
                "ns"),
       "Net Sender has an invalid target IP (node ns)"},
      {"net sender brackets",
       from_mic(n("ns", "netSender", R"({"targetIp": "[::1]", "port": 1, "codec": "opus", "opusBitrate": 1,
                                       "opusApplication": "audio"})"),
                "ns"),
       "Net Sender has an invalid target IP (node ns)"},
      {"net sender data", from_mic(n("ns", "netSender", R"({"targetIp": "::1", "port": 1})"), "ns"),
       "invalid NetSender data: missing field `codec`"},
      {"collaborator output data",
       from_mic(n("c", "webRtcCollaborator", R"({"opusBitrate": 1, "opusApplication": "voip", "codec": "mp3"})"), "c"),
       "invalid WebRtcCollaborator data: unknown variant `mp3`, expected one of `pcm-f32`, `pcm-i16`, `opus`"},
      {"recording without path", from_mic(n("r", "fileRecording"), "r"), "File Recording has no path (node r)"},
      {"gain data", doc({MIC, n("g", "gain"), SPK}, {e("1", "m", "g"), e("2", "g", "s")}),
       "invalid Gain data: missing field `gainDb`"},
      {"plugin data", doc({MIC, n("p", "plugin", "[]"), SPK}, {e("1", "m", "p"), e("2", "p", "s")}),
       "invalid Plugin data: invalid length 1, expected struct PluginData with 5 elements"},
      {"meter data", doc({MIC, n("w", "waveform", "[1]")}, {e("1", "m", "w")}),
       "invalid Waveform data: invalid length 1, expected fewer elements in array"},
      {"input failure wins over output failure", doc({n("m2", "microphone"), n("o", "speaker")}, {e("1", "m2", "o")}),
       "Microphone has no device selected (node m2)"},
      {"output failure wins over effect failure",
       doc({MIC, n("g", "gain"), n("o", "speaker")}, {e("1", "m", "g"), e("2", "g", "o")}),
       "Speaker has no device selected (node o)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

TEST(Validate, UnroutedNodesAreLeftOutUnread) {
  // The eq node feeds speaker o, but no input feeds the eq, so both are off any route and vanish
  // with their edge. That leaves one edge of two. The eq's empty array and the speaker's missing
  // device would otherwise be errors.
  const ValidGraph g = valid(doc({MIC, n("m2", "microphone", "7"), n("m3", "microphone", R"({"deviceId": "x"})"),
                                  n("g", "gain", "null"), n("o", "speaker"), n("fx", "eq", "[]"), SPK},
                                 {e("1", "m", "s"), e("2", "fx", "o")}));
  // An assertion stops the test here on a wrong count, because the lines below index the list and
  // would read past its end.
  ASSERT_EQ(g.inputs.size(), 2u);  // the unrouted bad microphone is left out silently
  EXPECT_EQ(g.inputs[0].id, "m");
  EXPECT_EQ(g.inputs[1].id, "m3");  // valid but connected to nothing
  ASSERT_EQ(g.outputs.size(), 1u);
  EXPECT_EQ(g.outputs[0].id, "s");
  EXPECT_TRUE(g.effects.empty());
  ASSERT_EQ(g.edges.size(), 1u);
  // A JSON null handle arrives as an absent value, not as an empty string.
  EXPECT_EQ(g.edges[0], (ValidEdge{"m", "s", std::nullopt, std::nullopt, EdgeKind::Normal}));
}

TEST(Validate, BuildsTypedDescriptions) {
  // Text is cleaned field by field. The TTS event loses its outer spaces, the language EN_us
  // becomes en-us, and the target IP loses its space and newline. The file path keeps its leading
  // space, since a space can be part of a file name.
  const std::string text =
      doc({n("f", "audioFile", R"({"filePath": " a.wav", "volume": 0.5, "autoStart": false, "loopEnabled": true})"),
           n("t", "tts", R"({"eventId": " ev1 ", "language": " EN_us "})"),
           n("c", "webRtcCollaborator", R"({"opusBitrate": 64000, "opusApplication": "voip", "channels": 2,
                                            "codec": "opus", "profile": "dashboard-input"})"),
           n("k", "compressor", "[-20, 4, 5, 50, 6, 0]"), n("lm", "lufsMeter"),
           n("p", "plugin", R"({"path": "/x.clap", "pluginId": "id", "format": "clap"})"),
           n("ns", "netSender", R"({"targetIp": " 192.0.2.7\n", "port": 5004, "channels": 300, "codec": "pcm-i16",
                                   "opusBitrate": 9, "opusApplication": "low-delay"})"),
           n("ns6", "netSender", R"({"targetIp": "2001:db8::1", "port": 1, "channels": 0, "codec": "opus",
                                    "opusBitrate": 9, "opusApplication": "audio"})"),
           n("y", "systemAudio", R"({"excludeCurrentApp": false, "volume": 2})")},
          {e("1", "f", "k"), e("2", "t", "k", "\"ch1\"", "\"sidechain\""), e("3", "k", "c"),
           e("4", "c", "p", "\"peer:x\""), e("5", "p", "lm"), e("6", "y", "ns", "null", "\"ch2\""), e("7", "y", "ns6"),
           e("8", "y", "k", "null", "\"Sidechain\""), e("9", "y", "lm", "null", "\"sidechain \"")});
  const ValidGraph g = valid(text);

  // Inputs follow document order. The collaborator appears in its place as c#recv, while its spec
  // keeps the plain id c. Volume is 1 and automatic start is on where the data names neither, as
  // for the TTS node.
  ASSERT_EQ(g.inputs.size(), 4u);
  EXPECT_EQ(g.inputs[0], (ValidInput{"f", {InputSpec::AudioFile{" a.wav"}}, 0.5f, false}));
  EXPECT_EQ(g.inputs[1], (ValidInput{"t", {InputSpec::Tts{"ev1", "en-us"}}, 1.0f, true}));
  EXPECT_EQ(g.inputs[2], (ValidInput{"c#recv", {InputSpec::WebRtc{"c", 64000, OpusApplication::Voip}}, 1.0f, true}));
  EXPECT_EQ(g.inputs[3], (ValidInput{"y", {InputSpec::SystemAudio{false}}, 2.0f, true}));

  ASSERT_EQ(g.outputs.size(), 3u);
  // The document asks for 2 channels and opus, but the dashboard-input profile yields 1 channel
  // and PcmI16. The bitrate and the application are carried over from the data.
  EXPECT_EQ(g.outputs[0], (ValidOutput{"c",
                                       {OutputSpec::WebRtc{"c", 1, 64000, WebRtcProfile::DashboardInput,
                                                           NetCodec::PcmI16, OpusApplication::Voip}}}));
  // The address bytes have room for both families, so a V4 address fills the first four and the
  // rest stay zero. The channel count 300 in the data is lowered to 255 in the output below.
  SocketAddress v4{SocketAddress::Family::V4, {192, 0, 2, 7}, 5004};
  EXPECT_EQ(
      g.outputs[1],
      (ValidOutput{"ns", {OutputSpec::NetSender{"ns", v4, 255, 9, NetCodec::PcmI16, OpusApplication::LowDelay}}}));
  // The :: in 2001:db8::1 stands for the zeros between its ends: 20 01 0d b8, then eleven zero
  // bytes, then 01, sixteen in total. Here the channel count 0 is raised to 1.
  SocketAddress v6{SocketAddress::Family::V6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1};
  EXPECT_EQ(g.outputs[2],
            (ValidOutput{"ns6", {OutputSpec::NetSender{"ns6", v6, 1, 9, NetCodec::Opus, OpusApplication::Audio}}}));
  // A V6 address is bracketed in text because its own colons could not be told from the one before
  // the port.
  EXPECT_EQ(v4.text(), "192.0.2.7:5004");
  EXPECT_EQ(v6.text(), "[2001:db8::1]:1");

  // Effects keep document order, not signal order: edge 5 runs from p to lm, yet lm comes first
  // because its node does. Meters are listed among the effects.
  ASSERT_EQ(g.effects.size(), 3u);
  // Compressor data given as an array is read by position. Six values are supplied, and the
  // seventh field falls back to false.
  EXPECT_EQ(g.effects[0], (ValidEffect{"k", {EffectSpec::Compressor{{-20, 4, 5, 50, 6, 0, false}}}}));
  EXPECT_EQ(g.effects[1], (ValidEffect{"lm", {EffectSpec::LufsMeter{}}}));
  // The plugin data names three fields; the two it leaves out become an absent value and false.
  // The description puts the plugin id before the path, the reverse of their order in the
  // document.
  EXPECT_EQ(
      g.effects[2],
      (ValidEffect{"p", {EffectSpec::Plugin{"p", "id", "/x.clap", plugins::PluginFormat::Clap, std::nullopt, false}}}));

  // An edge that leaves the collaborator starts at c#recv, while one that enters it ends at c.
  // Just the exact text sidechain gives the Sidechain kind; "Sidechain" and "sidechain " stay
  // Normal, and their text is kept as written.
  const std::vector<ValidEdge> edges = {
      {"f", "k", std::nullopt, std::nullopt, EdgeKind::Normal},
      {"t", "k", "ch1", "sidechain", EdgeKind::Sidechain},
      {"k", "c", std::nullopt, std::nullopt, EdgeKind::Normal},
      {"c#recv", "p", "peer:x", std::nullopt, EdgeKind::Normal},
      {"p", "lm", std::nullopt, std::nullopt, EdgeKind::Normal},
      {"y", "ns", std::nullopt, "ch2", EdgeKind::Normal},
      {"y", "ns6", std::nullopt, std::nullopt, EdgeKind::Normal},
      {"y", "k", std::nullopt, "Sidechain", EdgeKind::Normal},
      {"y", "lm", std::nullopt, "sidechain ", EdgeKind::Normal},
  };
  // Comparing whole lists checks the number and order of the edges along with their contents.
  EXPECT_EQ(g.edges, edges);
}

TEST(Validate, CollaboratorChannelsClampOutsideTheDashboardProfile) {
  // No profile is named, so the Collaborator one applies. It raises 0 channels to 1 but keeps the
  // requested PcmF32 codec, unlike the dashboard profile. Of the two 1s in the expected spec, the
  // first is the channel count and the second the bitrate.
  const ValidGraph g =
      valid(doc({MIC, n("c", "webRtcCollaborator", R"({"opusBitrate": 1, "opusApplication": "audio", "channels": 0,
                                                 "codec": "pcm-f32"})")},
                {e("1", "m", "c")}));
  ASSERT_EQ(g.outputs.size(), 1u);
  EXPECT_EQ(g.outputs[0].spec, (OutputSpec{OutputSpec::WebRtc{"c", 1, 1, WebRtcProfile::Collaborator, NetCodec::PcmF32,
                                                              OpusApplication::Audio}}));
  // The collaborator's receiving role feeds nothing and is left out of the inputs. This differs
  // from a microphone with good data, which stays in the list even when unconnected.
  EXPECT_TRUE(g.inputs.size() == 1 && g.inputs[0].id == "m");
}

TEST(Validate, DisplayTextCarriesThePrefix) {
  auto r = run(doc({}));
  // Reading error() from a successful result is undefined, so the test must stop here if
  // validation passed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid graph: no routing \u2014 connect an input to an output or a meter");
}

// An edge into an output that sends or records channel by channel must reach one of them: the
// sender's main input (no handle) is carried to its channels; a handle naming no channel is
// refused rather than sending or recording silence.
TEST(Validate, EdgesIntoPerChannelOutputsReachAChannel) {
  // The sender has two channels, giving it ports ch1 and ch2. The collaborator below names no
  // channel count and gets one, which is why its refusal reads ch1 to ch1.
  const std::string sender = n("ns", "netSender", R"({"targetIp": "127.0.0.1", "port": 5004, "channels": 2,
                                                    "codec": "pcm-f32", "opusBitrate": 1, "opusApplication": "audio"})");
  const std::string peer = n("p", "webRtcCollaborator", R"({"opusBitrate": 64000, "opusApplication": "voip"})");
  // Overwriting is allowed so that a file left under this name cannot change the result. With no
  // channel count given, the recording has 2 channels.
  const std::string rec =
      n("r", "fileRecording", R"({"filePath": "/tmp/tavrin-never-written.wav", "allowOverwrite": true})");
  // The handle is a JSON literal for the target end. The source handle stays null, so the target
  // handle is what decides each case.
  const auto into = [](const std::string& node, std::string_view id, std::string_view handle) {
    return doc({MIC, node}, {e("e1", "m", id, "null", handle)});
  };
  // Senders match port names exactly: ch01 and main are refused, though null and an empty handle
  // select the main input. A recording is looser and treats an unknown name such as main as its
  // main input, refusing a channel number outside its range, such as ch0 or ch3 of 2.
  const Case cases[] = {
      {"sender main input", into(sender, "ns", "null"), "<valid>"},
      {"sender empty handle", into(sender, "ns", "\"\""), "<valid>"},
      {"sender ch2", into(sender, "ns", "\"ch2\""), "<valid>"},
      {"sender ch3 of 2", into(sender, "ns", "\"ch3\""),
       R"(edge e1 into network sender "ns" names no input it has ("ch3"): it takes ch1 to ch2, or none)"},
      {"sender ch01 is no port", into(sender, "ns", "\"ch01\""),
       R"(edge e1 into network sender "ns" names no input it has ("ch01"): it takes ch1 to ch2, or none)"},
      {"sender main by name", into(sender, "ns", "\"main\""),
       R"(edge e1 into network sender "ns" names no input it has ("main"): it takes ch1 to ch2, or none)"},
      {"collaborator st1", into(peer, "p", "\"st1\""),
       R"(edge e1 into WebRTC sender "p" names no input it has ("st1"): it takes ch1 to ch1, or none)"},
      {"recording ch2 of 2", into(rec, "r", "\"ch2\""), "<valid>"},
      {"recording ch3 of 2", into(rec, "r", "\"ch3\""),
       R"(edge e1 into recording "r" names channel "ch3"; it records 2)"},
      {"recording ch0", into(rec, "r", "\"ch0\""), R"(edge e1 into recording "r" names channel "ch0"; it records 2)"},
      {"recording unknown name is its main input", into(rec, "r", "\"main\""), "<valid>"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

class RecordingFiles : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The stream is a temporary that closes at the end of the statement, so the file is on disk
  // before validation looks for it.
  void touch(std::string_view name) const { std::ofstream(path(name)) << "x"; }

  // A microphone feeding one recording node "rec1" with the given data.
  static std::string graph(const std::string& data) {
    return doc({MIC, n("rec1", "fileRecording", data)}, {e("1", "m", "rec1")});
  }
  static std::string data(const std::string& file, std::string_view extra = "") {
    return fmt::format(R"({{"filePath": "{}"{}}})", file, extra);
  }

  ::tavrin::testing::TempDir scratch_;
  // This must stay declared after scratch_: members are initialised in declaration order, and this
  // one reads the folder's path. Each test gets a new fixture and with it a new folder.
  std::string dir_ = scratch_.path().string();
};

// The checks run in the order folder, channel count, existing file. A path in nope with 0 channels
// is refused for its folder, and exists.wav with 3 opus channels is refused for the channels.
TEST_F(RecordingFiles, ChecksInOrder) {
  touch("exists.wav");
  // The folder check looks at the parent path. A bare name has an empty parent and fails, while ./
  // in front gives the parent "." and passes. For exists.wav/x the parent is a plain file, which
  // is enough. The channel range depends on the format: up to 2 for opus, 8 for flac and 512 when
  // no format is given.
  const Case cases[] = {
      {"new file", graph(data(path("new.wav"))), "<valid>"},
      {"missing folder", graph(data(path("nope/new.wav"))), "choose-file (node rec1): directory does not exist"},
      {"bare file name has no folder", graph(data("tavrin-bare-name-test.wav")),
       "choose-file (node rec1): directory does not exist"},
      {"relative path in the current folder", graph(data("./tavrin-bare-name-test.wav")), "<valid>"},
      {"existing file", graph(data(path("exists.wav"))), "choose-file (node rec1): file already exists"},
      {"overwrite allowed", graph(data(path("exists.wav"), R"(, "allowOverwrite": true)")), "<valid>"},
      {"trailing separator: parent is the folder above", graph(data(path("sub/"))), "<valid>"},
      {"parent need not be a folder", graph(data(path("exists.wav/x"))), "<valid>"},
      {"folder checked before channels", graph(data(path("nope/a.wav"), R"(, "channels": 0)")),
       "choose-file (node rec1): directory does not exist"},
      {"channels before existence",
       graph(data(path("exists.wav"),
                  R"(, "channels": 3, "format": {"kind": "opus", "bitrate": 1, "application": "voip"})")),
       "recording node rec1 asks for 3 channels; format allows 1..2"},
      {"no channels", graph(data(path("a.wav"), R"(, "channels": 0)")),
       "recording node rec1 asks for 0 channels; format allows 1..512"},
      {"flac limit", graph(data(path("a.flac"), R"(, "channels": 9, "format": ["flac", "i24", "best"])")),
       "recording node rec1 asks for 9 channels; format allows 1..8"},
      {"aac passes validation", graph(data(path("a.m4a"), R"(, "channels": 48, "format": ["aac", 1])")), "<valid>"},
      {"format data", graph(data(path("a.wav"), R"(, "format": {"kind": "wav"})")),
       "invalid FileRecording data: missing field `bitDepth`"},
      {"unrouted recording is not checked", doc({MIC, n("rec1", "fileRecording", data(path("exists.wav")))}),
       "<valid>"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.doc), c.result) << c.name;
}

// A recorder that is already running has created its file, so validating the same graph again
// would trip over its own recording. The exemption needs the same node id and an equal spec: path,
// format and channels.
TEST_F(RecordingFiles, RunningRecorderOfTheSameOutputIsExempt) {
  touch("take.wav");
  const std::string text = graph(data(path("take.wav"), R"(, "format": {"kind": "mp3", "bitrateKbps": 192})"));
  // The document gives no channel count, so the 2 here has to equal the default for the specs to
  // match. The next two specs differ from this one in a single value each: bitrate 128 instead of
  // 192, and 1 channel instead of 2.
  const OutputSpec same{OutputSpec::FileRecording{path("take.wav"), {RecordingFormat::Mp3{192}}, 2}};
  const OutputSpec other_format{OutputSpec::FileRecording{path("take.wav"), {RecordingFormat::Mp3{128}}, 2}};
  const OutputSpec other_channels{OutputSpec::FileRecording{path("take.wav"), {RecordingFormat::Mp3{192}}, 1}};
  const char* exists = "choose-file (node rec1): file already exists";

  EXPECT_EQ(outcome(text), exists);
  EXPECT_EQ(outcome(text, {{"rec1", same}}), "<valid>");
  EXPECT_EQ(outcome(text, {{"rec1", other_format}}), exists);
  EXPECT_EQ(outcome(text, {{"rec1", other_channels}}), exists);
  // The file exists here too, but its use by another node is reported first.
  EXPECT_EQ(outcome(text, {{"rec2", same}}), "choose-file (node rec1): file is being recorded by another node");

  // The exemption lifts the refusal and nothing else: the output is still listed, with a spec
  // equal to the running recorder's.
  const ValidGraph g = valid(text, {{"rec1", same}});
  ASSERT_EQ(g.outputs.size(), 1u);
  EXPECT_EQ(g.outputs[0].spec, same);
}

TEST_F(RecordingFiles, FilesInUseAreRefusedWhateverOverwriteSays) {
  // This file is what a C-style open would reach if the name p, NUL, .wav were cut at the NUL.
  touch("p");
  touch("song.wav");
  std::filesystem::create_directory(path("sub"));
  // The link gives files in sub a second spelling, so comparing path text alone would miss that
  // two names lead to one file.
  std::filesystem::create_directory_symlink(path("sub"), path("link"));
  // With overwriting allowed, an existing file is no reason to refuse, so the cases using this
  // show the in-use rules on their own.
  const std::string overwrite = R"(, "allowOverwrite": true)";
  const auto rec = [&](std::string_view id, const std::string& file) {
    return n(id, "fileRecording", data(file, overwrite));
  };
  const std::string song = n("f", "audioFile", data(path("song.wav")));
  // The default format and 2 channels equal what a recording gets when its data names neither,
  // which lets rec1 match this spec as its own. The file itself is not created, so the match
  // through link has to work for a path that does not exist yet.
  const OutputSpec running{OutputSpec::FileRecording{path("sub/take.wav"), {}, 2}};
  struct FileCase {
    const char* name;
    std::string doc;
    ActiveRecorders active;
    const char* result;
  };
  // Of two recordings on one file, the later node is the one refused. A played file blocks a
  // recording even when its input is on no route.
  const FileCase cases[] = {
      // "/tmp/.../p<NUL>.wav" would open "/tmp/.../p".
      {"NUL in the path", graph(data(path("p\\u0000.wav"), overwrite)), {},
       "choose-file (node rec1): directory does not exist"},
      {"NUL in the folder", graph(data(path("sub\\u0000/x.wav"))), {},
       "choose-file (node rec1): directory does not exist"},
      {"two recordings of one file", doc({MIC, rec("rec1", path("a.wav")), rec("rec2", path("a.wav"))},
                                         {e("1", "m", "rec1"), e("2", "m", "rec2")}),
       {}, "choose-file (node rec2): another recording in this graph uses this file"},
      {"spelled differently", doc({MIC, rec("rec1", path("sub/a.wav")), rec("rec2", dir_ + "//link/./a.wav")},
                                  {e("1", "m", "rec1"), e("2", "m", "rec2")}),
       {}, "choose-file (node rec2): another recording in this graph uses this file"},
      {"two files of one folder", doc({MIC, rec("rec1", path("a.wav")), rec("rec2", path("b.wav"))},
                                      {e("1", "m", "rec1"), e("2", "m", "rec2")}),
       {}, "<valid>"},
      {"recording over the played file", doc({song, rec("rec1", path("song.wav"))}, {e("1", "f", "rec1")}), {},
       "choose-file (node rec1): file is an audio-file input of this graph"},
      {"even when that input is unrouted", doc({MIC, song, rec("rec1", path("song.wav"))}, {e("1", "m", "rec1")}),
       {}, "choose-file (node rec1): file is an audio-file input of this graph"},
      {"over another node's running recorder", graph(data(path("link/take.wav"), overwrite)), {{"rec9", running}},
       "choose-file (node rec1): file is being recorded by another node"},
      {"its own running recorder", graph(data(path("sub/take.wav"), overwrite)), {{"rec1", running}}, "<valid>"},
  };
  for (const FileCase& c : cases) EXPECT_EQ(outcome(c.doc, c.active), c.result) << c.name;
  // Validation must leave the disk as it was. Two cases above name this file, one of them through
  // the link, and neither may create it.
  EXPECT_FALSE(std::filesystem::exists(path("sub/take.wav")));
}

TEST(RecordingParent, RemovesTheLastComponent) {
  // An absent parent and an empty one mean different things: "/" has nothing above it, while the
  // bare name x has an empty parent.
  struct Parent {
    const char* path;
    std::optional<std::string> parent;
  };
  // The work is done on the text, so none of these paths has to exist. Repeated separators and
  // inner dots are skipped, and a trailing one does not count as a component: a/b/. gives a. A
  // leading dot does count, so ./x gives ".".
  const Parent cases[] = {
      {"/tmp/x/y.wav", "/tmp/x"},
      {"/tmp/x/", "/tmp"},
      {"/tmp//x", "/tmp"},
      {"/tmp/./x", "/tmp"},
      {"/x", "/"},
      {"x", ""},
      {"./x", "."},
      {"../x", ".."},
      {".", "."},
      {"a/b/.", "a"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/.", std::nullopt},
  };
  for (const Parent& c : cases) EXPECT_EQ(recording_parent(c.path), c.parent) << c.path;
}

// A chain of 10^5 gains closed into a ring; validated on a thread whose stack is far smaller
// than a recursive walk of that depth would need.
TEST(Validate, DeepCycleOnASmallStack) {
  constexpr int n_gains = 100'000;
  GraphSpec g;
  g.nodes.push_back({"m", NodeKind::Microphone, json::Value::parse(R"({"deviceId": "d"})")});
  // The empty data lacks gainDb, and the node count is far above GRAPH_NODE_LIMIT. The expected
  // cycle text therefore also shows that cycles are reported ahead of both faults.
  for (int i = 0; i < n_gains; ++i) g.nodes.push_back({fmt::format("g{}", i), NodeKind::Gain, json::Value::object()});
  g.nodes.push_back({"s", NodeKind::Speaker, json::Value::object()});
  g.edges.push_back({"in", "m", "g0", std::nullopt, std::nullopt});
  // The bound i + 1 stops at the edge from g99998 to g99999. The edge named back then leads from
  // g99999 to g0 and closes the ring.
  for (int i = 0; i + 1 < n_gains; ++i) {
    g.edges.push_back(
        {fmt::format("e{}", i), fmt::format("g{}", i), fmt::format("g{}", i + 1), std::nullopt, std::nullopt});
  }
  g.edges.push_back({"back", fmt::format("g{}", n_gains - 1), "g0", std::nullopt, std::nullopt});

  // Carries the graph in and the text out through the single pointer a thread function receives.
  // It lives in this stack frame, so the thread must end before the test returns.
  struct Job {
    const GraphSpec* graph;
    std::string result;
  } job{&g, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB over 100,000 levels is under 3 bytes a level, far less than a call frame needs. The
  // default stack could be large enough to hide a recursive walk.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  auto r = validate_with_active_recorders(*j->graph, {});
                  j->result = r ? "<valid>" : r.error().text();
                  return nullptr;
                },
                &job),
            0);
  // Joining makes the thread's write to job.result complete and visible before it is read below.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(job.result, "cycle detected at node g0");
}

}  // namespace
}  // namespace tavrin::audio::graph
