/*
 * Pins how JSON text becomes a GraphSpec: the exact wording of failures, the shapes that are
 * accepted, and the prefix a command argument adds to a failure. The helpers value and failure
 * read from text, while the argument cases go through decode_graph_arg. Texts are compared as
 * whole strings, so a change of wording, of field order or of the node kinds shows up here.
 */
#include "audio/graph/graph_spec.h"

#include <fmt/format.h>

#include "json/command_args.h"
#include "tests/support/graph_read_testing.h"

namespace tavrin::audio::graph {
namespace {

using testing::failure;
using testing::value;

// The tail of the unknown-variant message, with the tags in the order of the kinds. Adding,
// renaming or moving a kind changes the message, and this list must follow.
const char* const KIND_LIST =
    "expected one of `microphone`, `systemAudio`, `appAudio`, `speaker`, `fileRecording`, `gain`, `mute`, "
    "`channelBalance`, `saturator`, `eq`, `levelMeter`, `lufsMeter`, `waveform`, `spectrum`, `limiter`, "
    "`compressor`, `noiseGate`, `delay`, `reverb`, `noiseSuppressor`, `declick`, `deEsser`, `audioFile`, `tts`, "
    "`webRtcCollaborator`, `netReceiver`, `netSender`, `plugin`";

// Object members are read in key order, not as written: both opening cases report the 5 of
// "edges", which sorts before "nodes". Absent fields are reported in field order instead, so {}
// names "nodes".
TEST(GraphSpec, DocumentTexts) {
  // The array form fills fields by position, and a length error gives the position where it ran
  // out. An edge needs its five elements even though both handles may be null, hence the failure
  // of ["e1", "a", "b"] at length 3.
  const testing::FailureCase cases[] = {
      {R"({"edges": 5, "nodes": 7})", "invalid type: integer `5`, expected a sequence"},
      {R"({"nodes": 7, "edges": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"nodes": []})", "missing field `edges`"},
      {"{}", "missing field `nodes`"},
      {R"({"edges": []})", "missing field `nodes`"},
      {"[[]]", "invalid length 1, expected struct GraphSpec with 2 elements"},
      {"[[], [], []]", "invalid length 3, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct GraphSpec"},
      {R"({"nodes": [1], "edges": []})", "invalid type: integer `1`, expected struct NodeSpec"},
      {R"({"nodes": [], "edges": [1]})", "invalid type: integer `1`, expected struct EdgeSpec"},
      // Node: "data" < "id" < "kind".
      {R"({"nodes": [{"id": "a", "kind": "gain"}], "edges": []})", "missing field `data`"},
      {R"({"nodes": [{"id": 5, "kind": "nope", "data": {}}], "edges": []})",
       "invalid type: integer `5`, expected a string"},
      {R"({"nodes": [{"id": "a", "Kind": "gain", "data": {}}], "edges": []})", "missing field `kind`"},
      {R"({"nodes": [{"id": "a", "kind": {"gain": 1}, "data": {}}], "edges": []})",
       "invalid type: integer `1`, expected unit"},
      {R"({"nodes": [{"id": "a", "kind": {}, "data": {}}], "edges": []})",
       "invalid value: map, expected map with a single key"},
      {R"({"nodes": [{"id": "a", "kind": 3, "data": {}}], "edges": []})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"nodes": [["a", "gain"]], "edges": []})", "invalid length 2, expected struct NodeSpec with 3 elements"},
      // A fault deep in the list reads without a path.
      {R"({"nodes": [["a", "gain", 0], ["b", "gain", 0], {"id": "c", "data": 0}], "edges": []})",
       "missing field `kind`"},
      {R"({"nodes": [], "edges": [{"id": "e", "source": "a"}]})", "missing field `target`"},
      {R"({"nodes": [], "edges": [{"id": "e"}]})", "missing field `source`"},
      {R"({"nodes": [], "edges": [["e1", "a", "b"]]})", "invalid length 3, expected struct EdgeSpec with 5 elements"},
      {R"({"nodes": [], "edges": [{"id": "e", "source": "a", "target": "b", "targetHandle": 2}]})",
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<GraphSpec>(c.json), c.text) << c.json;
  // Tags are matched with their case, so "Gain" is not "gain".
  EXPECT_EQ(failure<GraphSpec>(R"({"nodes": [{"id": "a", "kind": "Gain", "data": {}}], "edges": []})"),
            std::string("unknown variant `Gain`, ") + KIND_LIST);
}

// Unknown keys such as "position", "version" and "KIND" are passed over, and object and array
// forms may be mixed within one list.
TEST(GraphSpec, Reads) {
  // The two lists must be present but may be empty.
  EXPECT_EQ(value<GraphSpec>(R"({"nodes": [], "edges": []})"), GraphSpec{});
  EXPECT_EQ(value<GraphSpec>("[[], []]"), GraphSpec{});
  // The second edge joins "b" to itself and the last node has an empty id; both read without
  // complaint.
  const GraphSpec g = value<GraphSpec>(R"({
    "edges": [{"id": "e1", "source": "a", "target": "b", "sourceHandle": null, "targetHandle": "sidechain"},
              ["e2", "b", "b", "ch1", null]],
    "nodes": [{"id": "a", "kind": {"microphone": null}, "data": null, "position": {"x": 1}, "width": 3},
              ["b", "compressor", {"any": [1]}],
              {"id": "", "kind": "plugin", "data": {}, "KIND": 5}],
    "version": 2})");
  // Stops the test before the indexing below could run past a short list.
  ASSERT_EQ(g.nodes.size(), 3u);
  // The kind came as the one-key map {"microphone": null}, which reads like the plain tag. The
  // null data is kept as a JSON null.
  EXPECT_EQ(g.nodes[0], (NodeSpec{"a", NodeKind::Microphone, nullptr}));
  EXPECT_EQ(g.nodes[1], (NodeSpec{"b", NodeKind::Compressor, json::Value::parse(R"({"any": [1]})")}));
  EXPECT_EQ(g.nodes[2].kind, NodeKind::Plugin);
  ASSERT_EQ(g.edges.size(), 2u);
  // The source handle was an explicit null, which reads as nullopt just as an absent key would.
  EXPECT_EQ(g.edges[0], (EdgeSpec{"e1", "a", "b", std::nullopt, "sidechain"}));
  EXPECT_EQ(g.edges[1], (EdgeSpec{"e2", "b", "b", "ch1", std::nullopt}));
  // Every tag reads as its kind, in the defined order.
  for (std::size_t i = 0; i < NODE_KIND_COUNT; ++i) {
    // Ties the tag table to the enumerators: entry i must be the tag of the kind with value i, so
    // moving one without the other fails here.
    EXPECT_EQ(value<NodeKind>(fmt::format("\"{}\"", json::tags_of<NodeKind>()[i])), static_cast<NodeKind>(i));
  }
  EXPECT_EQ(group_of(NodeKind::WebRtcCollaborator), NodeGroup::InputAndOutput);
  EXPECT_EQ(group_of(NodeKind::Spectrum), NodeGroup::Meter);
  EXPECT_EQ(group_of(NodeKind::Plugin), NodeGroup::Effect);
}

// A null "graph" counts as present: it passes the key lookup and fails in the reader, so its text
// differs from that of a missing key. The lookup heeds case, so "Graph" is a missing key.
TEST(GraphSpec, IpcArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "invalid args `graph` for command `start_pipeline`: command start_pipeline missing required key graph"},
      {R"({"Graph": {}})",
       "invalid args `graph` for command `start_pipeline`: command start_pipeline missing required key graph"},
      {R"({"graph": null})",
       "invalid args `graph` for command `start_pipeline`: invalid type: null, expected struct GraphSpec"},
      {R"({"graph": {"nodes": []}})", "invalid args `graph` for command `start_pipeline`: missing field `edges`"},
  };
  for (auto [args, text] : cases) {
    const auto payload = json::Value::parse(args);
    EXPECT_EQ(decode_graph_arg("start_pipeline", json::CommandArgs::of(payload)).error(), text) << args;
  }
  // A bytes payload has no keys to search, which gives a text of its own.
  EXPECT_EQ(decode_graph_arg("reconcile_pipeline", json::CommandArgs::bytes()).error(),
            "invalid args `graph` for command `reconcile_pipeline`: command reconcile_pipeline expected a value for "
            "key graph but the IPC call used a bytes payload");
  // The outer array is [nodes, edges] and the inner one [id, kind, data]. The "pipelineId" beside
  // the graph does not disturb the read.
  const auto ok = json::Value::parse(R"({"pipelineId": "p", "graph": [[["n", "gain", {"gainDb": 1}]], []]})");
  auto g = decode_graph_arg("reconcile_pipeline", json::CommandArgs::of(ok));
  // Must hold before g is dereferenced below.
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->nodes.size(), 1u);
}

}  // namespace
}  // namespace tavrin::audio::graph
