#pragma once

// ICE-CONTROLLING and ICE-CONTROLLED under the agent's own names.

#include "stun/ice_attributes.h"

namespace tavrin::ice::control {
using AttrControlling = stun::IceControlling;
using AttrControlled = stun::IceControlled;
}  // namespace tavrin::ice::control

namespace tavrin::ice::priority {
using PriorityAttr = stun::Priority;
}  // namespace tavrin::ice::priority

namespace tavrin::ice::use_candidate {
using UseCandidateAttr = stun::UseCandidate;
}  // namespace tavrin::ice::use_candidate
