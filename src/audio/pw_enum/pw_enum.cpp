/*
 * Lists nodes by connecting to the server, listening on its registry and letting callbacks fill a
 * local listing while round trips wait for the answers. Snapshot takes what it needs from the
 * registry's announcements alone, while app_streams also binds each matching node and lets its
 * info event complete the record. The callbacks receive plain pointers to the listing or its
 * entries, so these must stay at one address for as long as a hook is registered. Results are
 * handed back only after every round trip has succeeded; a failure returns the error and drops
 * whatever was collected.
 */
#include "audio/pw_enum/pw_enum.h"

#include <charconv>
#include <memory>
#include <optional>

#include "audio/pw_enum/own_thread.h"

namespace tavrin::audio::pw_enum {

namespace {

struct Listing {
  // A view, not a copy: the caller's text must stay alive until the listing is finished.
  std::string_view media_class;
  std::vector<PwNode> nodes;
};

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* listing = static_cast<Listing*>(data);
  if (props == nullptr || type == nullptr || std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  if (media_class == nullptr || std::string_view(media_class) != listing->media_class) return;
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  // A node without a name is left out, whereas a missing or empty description falls back to the
  // name.
  if (name == nullptr) return;
  const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
  listing->nodes.push_back(
      PwNode{name, description != nullptr && *description != '\0' ? description : name, id});
}

// A stream being read: its registry record and the bound node whose info brings the rest.
struct BoundStream {
  AppStreamNode node;
  pw::Proxy proxy;
  pw::Hook listener;  // after the proxy: removed before it is destroyed
};

struct StreamListing {
  pw_registry* registry = nullptr;
  // Held by pointer because each entry's address is given to its listener; growing the vector
  // moves the pointers, not the entries.
  std::vector<std::unique_ptr<BoundStream>> streams;  // in announcement order
};

std::optional<std::string> text_of(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Accepts the text only if all of it is a number that fits: "42" gives 42, while "42x", "-1",
// "4294967296" and an empty text give none.
std::optional<std::uint32_t> decimal_u32(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

void on_stream_info(void* data, const pw_node_info* info) {
  auto* stream = static_cast<BoundStream*>(data);
  if (info == nullptr || info->props == nullptr) return;
  // Overwrites only when the info carries the property, so a value already taken from the registry
  // survives an info without it.
  if (auto binary = text_of(info->props, PW_KEY_APP_PROCESS_BINARY)) stream->node.binary = std::move(binary);
}

void on_stream_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* listing = static_cast<StreamListing*>(data);
  if (props == nullptr || type == nullptr || std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  if (media_class == nullptr || std::string_view(media_class) != APP_STREAM_CLASS) return;
  auto stream = std::make_unique<BoundStream>();
  stream->node.id = id;
  stream->node.serial = decimal_u32(text_of(props, PW_KEY_OBJECT_SERIAL));
  stream->node.binary = text_of(props, PW_KEY_APP_PROCESS_BINARY);
  stream->node.app_name = text_of(props, PW_KEY_APP_NAME);
  stream->node.node_name = text_of(props, PW_KEY_NODE_NAME);
  // A failed bind leaves the proxy null; the stream is still listed, with just the properties from
  // its announcement.
  stream->proxy.reset(
      static_cast<pw_proxy*>(pw_registry_bind(listing->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
  if (stream->proxy) {
    // Static because the hook keeps a pointer to this table after the function returns.
    static const pw_node_events events = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = on_stream_info;
      return e;
    }();
    pw::calls::node_add_listener(reinterpret_cast<pw_node*>(stream->proxy.get()), stream->listener.get(), &events,
                                 stream.get());
  }
  // Moving the pointer into the list leaves the entry where the listener expects it.
  listing->streams.push_back(std::move(stream));
}

}  // namespace

std::expected<std::vector<AppStreamNode>, error::AppError> app_streams(std::chrono::milliseconds timeout) {
  auto connection = pw::connect();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto registry = pw::get_registry(*connection);
  if (!registry) return std::unexpected(std::move(registry.error()));
  static const pw_registry_events events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_stream_global;
    return e;
  }();
  // Declared after the connection and registry, so on any return the bound proxies are released
  // before both.
  StreamListing listing;
  listing.registry = registry->get();
  pw::Hook listener;
  pw::calls::registry_add_listener(registry->get(), listener.get(), &events, &listing);
  // The first round trip brings the globals (each stream bound as it arrives), the second the
  // info of every bound stream.
  for (int i = 0; i < 2; ++i) {
    if (auto done = pw::round_trip(*connection, timeout); !done) return std::unexpected(std::move(done.error()));
  }
  listener.remove();
  std::vector<AppStreamNode> out;
  out.reserve(listing.streams.size());
  // Only the node records are moved out; the proxies and their hooks stay in the listing until it
  // goes out of scope.
  for (auto& stream : listing.streams) out.push_back(std::move(stream->node));
  return out;
}

std::expected<std::vector<PwNode>, error::AppError> snapshot(std::string_view media_class,
                                                             std::chrono::milliseconds timeout) {
  auto connection = pw::connect();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto registry = pw::get_registry(*connection);
  if (!registry) return std::unexpected(std::move(registry.error()));

  static const pw_registry_events events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = on_global;
    return e;
  }();
  // Declared before the hook, so an early return destroys the hook first and the listing it points
  // to afterwards.
  Listing listing{media_class, {}};
  pw::Hook listener;
  pw::calls::registry_add_listener(registry->get(), listener.get(), &events, &listing);

  if (auto done = pw::round_trip(*connection, timeout); !done) return std::unexpected(std::move(done.error()));
  listener.remove();
  // The explicit move is needed because a member of a local is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(listing.nodes);
}

std::expected<std::vector<PwNode>, error::AppError> nodes_by_class(std::string_view media_class) {
  // Capturing the view is enough, since on_own_thread joins the thread before returning and the
  // caller's text outlives the lookup.
  return on_own_thread("pipewire enum", [media_class] { return snapshot(media_class); });
}

}  // namespace tavrin::audio::pw_enum
