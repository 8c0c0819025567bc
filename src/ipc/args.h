#pragma once

// What a command takes, declared once in the table: a list of argument types, each of which
// reads one argument of the call and names its key. The table decodes them in list order, stops
// at the first failure (answered with json/command_args.h's texts) and calls the body with the
// decoded values:
//
//   task<"seek_audio_file", seek_audio_file, Text<"nodeId">, Arg<"frame", std::int64_t>>(Runs::BlockingPool)
//
// calls `seek_audio_file(services, std::string node_id, std::int64_t frame)`. An argument with
// rules of its own is a type with `type` and `decode(command, call)`, like Arg below.

#include "json/command_args.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

namespace tavrin::ipc {

// A key or a command name as a template argument.
template <std::size_t N>
struct Key {
  char chars[N]{};
  consteval Key(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// The argument under `K`, read by tavrin::json::read<T>.
template <Key K, typename T>
struct Arg {
  using type = T;
  static tavrin::json::Result<T> decode(std::string_view command, const tavrin::json::CommandArgs& call) {
    return tavrin::json::decode_arg<T>(command, call, K.view());
  }
};

template <Key K>
using Text = Arg<K, std::string>;

template <typename First, typename... Rest>
tavrin::json::Result<std::tuple<typename First::type, typename Rest::type...>> decode_from(
    std::string_view command, const tavrin::json::CommandArgs& call);

// Every argument of `As`, in order; the first failure.
template <typename... As>
tavrin::json::Result<std::tuple<typename As::type...>> decode_args(std::string_view command,
                                                                   const tavrin::json::CommandArgs& call) {
  if constexpr (sizeof...(As) == 0) {
    return std::tuple<>{};
  } else {
    return decode_from<As...>(command, call);
  }
}

template <typename First, typename... Rest>
tavrin::json::Result<std::tuple<typename First::type, typename Rest::type...>> decode_from(
    std::string_view command, const tavrin::json::CommandArgs& call) {
  auto first = First::decode(command, call);
  if (!first) return std::unexpected(std::move(first.error()));
  auto rest = decode_args<Rest...>(command, call);
  if (!rest) return std::unexpected(std::move(rest.error()));
  return std::tuple_cat(std::tuple<typename First::type>(std::move(*first)), std::move(*rest));
}

}  // namespace tavrin::ipc
