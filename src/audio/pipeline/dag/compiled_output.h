#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/effects/effect_control.h"
#include "audio/effects/effect_registry.h"
#include "audio/effects/gr_handle.h"
#include "audio/effects/level_meter.h"
#include "audio/effects/lufs_meter.h"
#include "audio/effects/waveform.h"
#include "audio/pipeline/dag/output_graph.h"
#include "audio/pipeline/dag/output_meta.h"
#include "audio/pipeline/dag/source_meta.h"

namespace tavrin::audio::pipeline::dag {

// Where a shared effect's block can be tapped for another output's graph.
struct CutPoint {
  std::size_t node_index;  // in graph.nodes
  std::size_t channels;
};

// One compilation: the graph for the worker, and what the control side keeps of it.
struct CompiledOutput {
  OutputGraph graph;
  std::vector<std::pair<std::string, effects::EffectControl>> effect_controls;
  std::vector<std::pair<std::string, effects::BypassFlag>> bypass_flags;  // those to publish
  std::vector<effects::level_meter::MeterHandle> meters;
  std::vector<effects::lufs_meter::LufsHandle> lufs_meters;
  std::vector<effects::GrHandle> gr_meters;
  std::vector<effects::waveform::WaveformHandle> waveforms;
  std::vector<SourceMeta> sources;  // one per source node, in node order
  OutputMeta meta;
  std::unordered_map<std::string, CutPoint> cut_points;  // every effect node of the graph
};

}  // namespace tavrin::audio::pipeline::dag
