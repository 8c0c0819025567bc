#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::audio::effects {

// A string hash keyed by a random seed drawn per instance, so that each map keyed by node ids
// (which come from outside) spreads them its own way. Transparent: string_view lookups work.
class SeededHash {
 public:
  using is_transparent = void;

  SeededHash();

  std::size_t operator()(std::string_view key) const noexcept;
  std::size_t operator()(const std::string& key) const noexcept { return (*this)(std::string_view(key)); }

 private:
  std::uint64_t seed_;
};

}  // namespace tavrin::audio::effects
