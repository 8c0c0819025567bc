#pragma once

// A node's "data" read with the record of the node's kind.

#include <variant>

#include "audio/graph/effect_records.h"
#include "audio/graph/io_records.h"
#include "audio/graph/node_kind.h"
#include "json/record.h"

namespace tavrin::audio::graph {

// One alternative per kind, in NodeKind order: the index is the kind.
using NodeData = std::variant<MicrophoneData, SystemAudioData, AppAudioData, SpeakerData, FileRecordingData, GainData,
                              MuteData, ChannelBalanceData, SaturatorData, EqData, LevelMeterData, LufsMeterData,
                              WaveformData, SpectrumData, LimiterData, CompressorData, NoiseGateData, DelayData,
                              ReverbData, NoiseSuppressorData, DeclickData, DeEsserData, AudioFileData, TtsData,
                              WebRtcCollaboratorData, NetReceiverData, NetSenderData, PluginData>;
static_assert(std::variant_size_v<NodeData> == NODE_KIND_COUNT);

// The record type of a kind: NodeRecord<NodeKind::Gain> is GainData.
template <NodeKind K>
using NodeRecord = std::variant_alternative_t<static_cast<std::size_t>(K), NodeData>;

constexpr NodeKind kind_of(const NodeData& data) { return static_cast<NodeKind>(data.index()); }

// The reader's failure text comes back unchanged; validation wraps it in its own message.
json::Result<NodeData> read_node_data(NodeKind kind, const json::Value& data);

// The record as a JSON object with every field, defaults filled in.
json::Value write_node_data(const NodeData& data);

}  // namespace tavrin::audio::graph
