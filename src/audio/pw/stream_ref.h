#pragma once

// One stream on the process's stream host, named so that another stream of the same host can
// refer to it (a playback that takes its cycle from a capture).

#include <cstdint>
#include <memory>

namespace tavrin::audio::pw_host {
class StreamHost;
}

namespace tavrin::audio::pw {

struct StreamRef {
  std::weak_ptr<pw_host::StreamHost> host;
  std::uint64_t id = 0;  // the stream on that host
};

}  // namespace tavrin::audio::pw
