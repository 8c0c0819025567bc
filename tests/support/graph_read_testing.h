#pragma once

// Helpers for the tables of reading tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "audio/graph/node_data.h"
#include "json/read.h"

namespace tavrin::audio::graph::testing {

// The failure text of reading `text` as T, or "<read>" when it reads.
template <typename T>
std::string failure(std::string_view text) {
  auto r = json::read<T>(json::Value::parse(text));
  return r ? std::string("<read>") : r.error();
}

// The value read from `text`; a failure fails the test.
template <typename T>
T value(std::string_view text) {
  auto r = json::read<T>(json::Value::parse(text));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

struct FailureCase {
  const char* json;
  const char* text;
};

// The failure text of reading `text` as the data record of `kind`, or "<read>" when it reads.
inline std::string failure(NodeKind kind, std::string_view text) {
  auto r = read_node_data(kind, json::Value::parse(text));
  return r ? std::string("<read>") : r.error();
}

struct KindFailure {
  NodeKind kind;
  const char* json;
  const char* text;
};

}  // namespace tavrin::audio::graph::testing
