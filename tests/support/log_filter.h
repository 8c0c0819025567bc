#pragma once

// For tests: the process's log filter set to `directives` (as TAVRIN_LOG takes them) while the
// object lives, and the default one again afterwards. Throws on directives the filter refuses.

#include <stdexcept>
#include <string>
#include <string_view>

#include "logs/log.h"

namespace tavrin::testing {

class ScopedLogFilter {
 public:
  explicit ScopedLogFilter(std::string_view directives) {
    logs::Filter filter;
    if (!logs::Filter::parse(directives, filter))
      throw std::invalid_argument("not log filter directives: " + std::string(directives));
    logs::set_filter(filter);
  }
  ~ScopedLogFilter() { logs::set_filter(logs::Filter()); }
  ScopedLogFilter(const ScopedLogFilter&) = delete;
  ScopedLogFilter& operator=(const ScopedLogFilter&) = delete;
};

}  // namespace tavrin::testing
