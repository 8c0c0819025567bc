#pragma once

// A one-plane spa_buffer over memory of its own, as a stream's process event dequeues it.

#include <spa/buffer/buffer.h>

#include <cstdint>
#include <vector>

namespace tavrin::testing {

struct FakeBuffer {
  std::vector<float> memory;
  spa_chunk chunk{};
  spa_data plane{};
  spa_buffer buffer{};

  FakeBuffer(std::uint32_t maxsize_bytes, std::uint32_t chunk_offset, std::uint32_t chunk_size)
      : memory((maxsize_bytes + 3) / 4) {
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<float>(i) + 0.5F;
    chunk.offset = chunk_offset;
    chunk.size = chunk_size;
    chunk.stride = 8;
    plane.type = SPA_DATA_MemPtr;
    plane.data = memory.data();
    plane.maxsize = maxsize_bytes;
    plane.chunk = &chunk;
    buffer.n_datas = 1;
    buffer.datas = &plane;
  }
  FakeBuffer(const FakeBuffer&) = delete;
  FakeBuffer& operator=(const FakeBuffer&) = delete;
};

}  // namespace tavrin::testing
