#include "runtime/race.h"

#include <algorithm>
#include <random>

namespace tavrin::runtime::detail {

void shuffle_order(std::size_t* order, std::size_t n) {
  // Fairness only, not security: a per-thread generator seeded once.
  thread_local std::minstd_rand gen{std::random_device{}()};
  std::shuffle(order, order + n, gen);
}

}  // namespace tavrin::runtime::detail
