#pragma once

#include "audio/streams/atomic_f32.h"

#include <memory>
#include <string>

namespace tavrin::audio::effects {

// The gain-reduction reading of one dynamics node: the linear gain its last block applied
// (1.0: no reduction). Written by the node's instances on the output workers, read by the meter
// thread; copies share the cell.
struct GrHandle {
  std::string node_id;
  std::shared_ptr<streams::AtomicF32> cell;
};

inline std::shared_ptr<streams::AtomicF32> new_gr_cell() { return std::make_shared<streams::AtomicF32>(1.0f); }

}  // namespace tavrin::audio::effects
