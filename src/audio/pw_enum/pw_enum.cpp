#include "audio/pw_enum/pw_enum.h"

#include <optional>
#include <thread>

#include "lib/panic_hook.h"

namespace tavrin::audio::pw_enum {

namespace {

struct Listing {
  std::string_view media_class;
  std::vector<PwNode> nodes;
};

void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* listing = static_cast<Listing*>(data);
  if (props == nullptr || type == nullptr || std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
  const char* media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
  if (media_class == nullptr || std::string_view(media_class) != listing->media_class) return;
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  if (name == nullptr) return;
  const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
  listing->nodes.push_back(
      PwNode{name, description != nullptr && *description != '\0' ? description : name, id});
}

}  // namespace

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
  Listing listing{media_class, {}};
  pw::Hook listener;
  pw::calls::registry_add_listener(registry->get(), listener.get(), &events, &listing);

  if (auto done = pw::round_trip(*connection, timeout); !done) return std::unexpected(std::move(done.error()));
  listener.remove();
  return std::move(listing.nodes);
}

std::expected<std::vector<PwNode>, error::AppError> nodes_by_class(std::string_view media_class) {
  std::optional<std::expected<std::vector<PwNode>, error::AppError>> result;
  try {
    std::thread listing([&] {
      try {
        result = snapshot(media_class);
      } catch (...) {
        lib::report_panic(lib::current_exception_text());
      }
    });
    listing.join();
  } catch (const std::system_error& e) {
    return std::unexpected(error::AppError::host(fmt::format("pipewire enum thread: {}", e.what())));
  }
  if (!result) return std::unexpected(error::AppError::host("pipewire enum thread panicked"));
  return std::move(*result);
}

}  // namespace tavrin::audio::pw_enum
