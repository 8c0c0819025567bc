/*
 * Checks how decode_args turns the JSON arguments of a call into a tuple. Values come out in the
 * order of the argument list, whatever the key order in the JSON, the first argument in the list
 * that fails decides the error text, and an empty list accepts a call of any kind.
 */
#include "ipc/args.h"

#include <gtest/gtest.h>

namespace tavrin::ipc {
namespace {

using Muted = std::tuple<Text<"nodeId">, Text<"peerId">, Arg<"muted", bool>>;

// The tuple pointer is only a tag from which As is deduced, so a null pointer serves: it is never
// read.
template <typename... As>
tavrin::json::Result<std::tuple<typename As::type...>> decode(std::tuple<As...>*, const tavrin::json::Value& args) {
  return decode_args<As...>("webrtc_set_peer_muted", tavrin::json::CommandArgs::of(args));
}

tavrin::json::Result<std::tuple<std::string, std::string, bool>> decode_muted(std::string_view text) {
  return decode(static_cast<Muted*>(nullptr), tavrin::json::Value::parse(text));
}

TEST(CommandArgList, DecodesInListOrderAndStopsAtTheFirstFailure) {
  EXPECT_EQ(*decode_muted(R"({"muted": true, "peerId": "p", "nodeId": "n"})"),
            std::make_tuple(std::string("n"), std::string("p"), true));
  // Both the node and the flag are wrong: the first in the list is told.
  EXPECT_EQ(decode_muted(R"({"peerId": "p", "muted": 3})").error(),
            "invalid args `nodeId` for command `webrtc_set_peer_muted`: command webrtc_set_peer_muted missing "
            "required key nodeId");
  // A key that is present but null is a type error, not a missing key, so the text differs from
  // the one above.
  EXPECT_EQ(decode_muted(R"({"nodeId": "n", "peerId": "p", "muted": null})").error(),
            "invalid args `muted` for command `webrtc_set_peer_muted`: invalid type: null, expected a boolean");
}

TEST(CommandArgList, NoArgumentsTakesAnyCall) {
  EXPECT_TRUE(decode_args<>("get_logs", tavrin::json::CommandArgs::bytes()).has_value());
}

}  // namespace
}  // namespace tavrin::ipc
