// Serves an interface over HTTP on loopback for the browser tests, through the program's own
// asset lookup: the table packed into the program, or (with --pack DIR) a table packed from a
// folder at start-up the same way the build packs ui/build. Prints the port on its first line.

#include "app/asset_pack.h"
#include "app/assets.h"

#include <fmt/core.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void answer(tcp::socket socket, const tavrin::app::AssetTable& table) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request<http::empty_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::vector_body<std::uint8_t>> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    const std::string target(request.target());
    std::optional<tavrin::app::ServedAsset> asset;
    if (request.method() == http::verb::get || request.method() == http::verb::head) asset = serve(table, target);
    if (asset) {
      response.result(http::status::ok);
      response.set(http::field::content_type, asset->media_type);
      response.set(http::field::cache_control, "no-store");
      if (request.method() == http::verb::get) response.body() = std::move(asset->body);
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) try {
  std::optional<tavrin::app::PackedAssets> packed;
  std::optional<tavrin::app::PackedAssets::View> view;
  const tavrin::app::AssetTable* table = &tavrin::app::embedded_assets();
  if (argc == 3 && std::string_view(argv[1]) == "--pack") {
    // A low quality is enough here: the lookup and the decoding are the same at every level.
    packed = tavrin::app::pack_directory(argv[2], 4);
    view = packed->view();
    table = &view->table;
  } else if (argc != 1) {
    std::fputs("usage: tavrin-ui-test-server [--pack DIR]\n", stderr);
    return 2;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  fmt::print("{}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket = acceptor.accept();
    std::thread([s = std::move(socket), table]() mutable {
      try {
        answer(std::move(s), *table);
      } catch (const std::exception&) {
        // a client that went away
      }
    }).detach();
  }
} catch (const std::exception& e) {
  std::fprintf(stderr, "tavrin-ui-test-server: %s\n", e.what());
  return 1;
}
