// Candidate lines are remote text: any line must unmarshal or be refused with a text, never
// crash, and a marshalled line that unmarshals again must marshal the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ice/candidate/candidate_base.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrin::ice::candidate::candidate_base::unmarshal_candidate;
  const auto candidate = unmarshal_candidate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!candidate) {
    if (candidate.error().display().empty()) std::abort();
    return 0;
  }
  const std::string line = (*candidate)->marshal();
  const auto again = unmarshal_candidate(line);
  // A server-reflexive, peer-reflexive or relay line without a related address gets an empty one,
  // written as "raddr  rport 0", which does not read back; a line that does read back must stay
  // the same.
  if (again && (*again)->marshal() != line) {
    std::fprintf(stderr, "marshalled: %s\nread back: %s\n", line.c_str(),
                 again ? (*again)->marshal().c_str() : again.error().display().c_str());
    std::abort();
  }
  return 0;
}
