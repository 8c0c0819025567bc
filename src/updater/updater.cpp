/*
 * Carries an update from feed to disk in four steps, and each one needs the result of the one
 * before. Updater::build checks the settings and puts them, the HTTP client and the parsed key
 * into one Shared object. Updater::check reads the feed and returns a Release when its version
 * ranks above the current one. Release::download fetches that package into memory and returns a
 * VerifiedPackage once the signature holds, and Release::install swaps it in for the program's
 * file. Failures come back as Error values, mostly a general message with its cause attached.
 */
#include "updater/updater.h"

#include "app/context.h"
#include "updater/minisign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tavrin::updater {

// State built once and then read through shared_ptr<const Shared> by the Updater and the releases
// it returns. Since a Release holds its own reference, it can still download and install after its
// Updater is gone.
struct Shared {
  Settings settings;
  net::HttpClient client;
  PublicKey key;
};

namespace {

std::string json_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The request's failure, then what caused it.
Error http_error(const net::HttpError& e) {
  std::string display = e.display();
  const std::string& reason = e.reason();
  if (!reason.empty() && display.ends_with(": " + reason)) display.resize(display.size() - reason.size() - 2);
  // Indexed by the numeric value of e.kind(), so the order here must follow the enum's, and a new
  // enumerator needs an entry.
  static constexpr const char* KINDS[] = {"Builder", "Connect", "Tls",    "Timeout",
                                          "Request", "Body",    "Decode", "Aborted"};
  const char* kind = KINDS[static_cast<int>(e.kind())];
  Error out = Error::of(display, fmt::format("HttpError {{ kind: {}, url: {} }}", kind, json_quoted(e.url())));
  if (reason.empty() || display == reason) return out;
  return std::move(out).caused_by(Error::of(reason, fmt::format("{}({})", kind, json_quoted(reason))));
}

// Orders two pre-release strings one dot-separated identifier at a time and returns -1, 0 or 1.
// For "beta.2" against "beta.11" the first identifiers are equal, then 2 and 11 are both numeric
// and the shorter one is lower, giving -1. Plain text order would have put "11" first.
int compare_identifiers(const std::string& a, const std::string& b) {
  const auto numeric = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i >= a.size()) return -1;  // fewer identifiers: lower
    if (j >= b.size()) return 1;
    // With no further dot, find returns npos and min turns it into the string's end. The later ie
    // + 1 then lies past the end, which is how the loop sees that this side has run out.
    const std::size_t ie = std::min(a.find('.', i), a.size());
    const std::size_t je = std::min(b.find('.', j), b.size());
    const std::string x = a.substr(i, ie - i);
    const std::string y = b.substr(j, je - j);
    if (x != y) {
      const bool nx = numeric(x);
      const bool ny = numeric(y);
      if (nx && ny) {
        // Comparing length first, then digits, avoids converting to an integer, so a very long
        // number can't overflow. It relies on identifiers without leading zeros.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x < y ? -1 : 1;
      }
      if (nx != ny) return nx ? -1 : 1;  // numbers before words
      return x < y ? -1 : 1;
    }
    i = ie + 1;
    j = je + 1;
  }
  return 0;
}

std::expected<std::string, Error> installed_program(const Settings& settings) {
  if (!settings.install_path.empty()) return settings.install_path;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        Error::of("the installed program cannot be found",
                  fmt::format("Io {{ path: \"/proc/self/exe\", error: {} }}", json_quoted(ec.message()))));
  }
  return self.string();
}

// Takes the errno value as an argument because cleanup calls made before the error is built could
// overwrite the global one.
Error io_error(std::string step, const std::string& path, int err) {
  return Error::of(fmt::format("failed to install the update: {} {}", step, path),
                   fmt::format("Install {{ step: {}, path: {} }}", json_quoted(step), json_quoted(path)))
      .caused_by(Error::of(std::strerror(err), fmt::format("Os {{ code: {} }}", err)));
}

}  // namespace

std::vector<std::string> default_targets() {
  struct utsname names {};
  // If uname fails, the targets become "linux-unknown-bin" and "linux-unknown", so the failure
  // isn't reported here but shows up in check when the feed has no such platform.
  std::string arch = ::uname(&names) == 0 ? names.machine : "unknown";
  return {"linux-" + arch + "-bin", "linux-" + arch};
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto x = app::parse_semver(a);
  auto y = app::parse_semver(b);
  if (!x || !y) return std::nullopt;
  // The first differing part decides: 0.10.0 against 0.9.99 stops at the minor number, 10 over 9,
  // and never looks at the patch.
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  // A pre-release ranks below its release; build metadata does not count.
  if (x->pre_release.empty() != y->pre_release.empty()) return x->pre_release.empty() ? 1 : -1;
  // Reached when both sides have a pre-release or neither has. Two empty strings skip the loop and
  // compare as equal.
  return compare_identifiers(x->pre_release, y->pre_release);
}

std::expected<Updater, Error> Updater::build(Settings settings) {
  if (settings.endpoints.empty())
    return std::unexpected(Error::of("the updater has no feed address", "EmptyEndpoints"));
  // One address that isn't https rejects the whole configuration, even if others would do. The
  // prefix match is case-sensitive.
  for (const std::string& endpoint : settings.endpoints) {
    if (!endpoint.starts_with("https://")) {
      return std::unexpected(Error::of(fmt::format("the feed address {} is not an https address", endpoint),
                                       fmt::format("InsecureTransport {{ url: {} }}", json_quoted(endpoint))));
    }
  }
  auto file = base64_decode(settings.pubkey);
  if (!file) {
    return std::unexpected(Error::of("invalid public key: not Base64", "InvalidPublicKey"));
  }
  auto key = parse_public_key(*file);
  if (!key) return std::unexpected(Error::of(key.error(), "InvalidPublicKey"));
  // Configured targets replace the defaults entirely; the two lists are not merged.
  if (settings.targets.empty()) settings.targets = default_targets();
  // The client must be built before the next step, which moves settings, and settings.http with
  // it, into Shared.
  auto client = net::HttpClient::build(settings.http);
  if (!client) return std::unexpected(http_error(client.error()));
  return Updater(std::make_shared<const Shared>(Shared{std::move(settings), std::move(*client), *key}));
}

// The coroutine reads through this and keeps a reference into Shared, so the Updater must outlive
// the await. Only a failed request or a non-success status moves on to the next endpoint. Once a
// feed has answered with success, its content settles the result, whether that is a release,
// nothing newer or an error.
boost::asio::awaitable<std::expected<std::optional<Release>, Error>> Updater::check() const {
  const Settings& settings = shared_->settings;
  std::optional<Error> last;
  for (const std::string& endpoint : settings.endpoints) {
    net::HttpRequest request = net::HttpRequest::get(endpoint);
    request.header("Accept", "application/json");
    auto reply = co_await shared_->client.send(std::move(request));
    const std::string where = fmt::format("Could not fetch a valid release from the update feed {}", endpoint);
    const std::string debug = fmt::format("Feed {{ url: {} }}", json_quoted(endpoint));
    if (!reply) {
      last = Error::of(where, debug).caused_by(http_error(reply.error()));
      continue;
    }
    if (!reply->is_success()) {
      last = Error::of(where, debug)
                 .caused_by(Error::of(fmt::format("the feed answered with status {}", reply->status()),
                                      fmt::format("Status({})", reply->status())));
      continue;
    }
    // The false argument turns off exceptions: invalid JSON yields a discarded value, tested on
    // the next line, instead of throwing out of the coroutine.
    nlohmann::json feed = nlohmann::json::parse(reply->body(), nullptr, false);
    if (feed.is_discarded() || !feed.is_object()) {
      co_return std::unexpected(Error::of(where, debug).caused_by(Error::of("the feed is not a JSON object", "Json")));
    }
    const auto version = feed.find("version");
    if (version == feed.end() || !version->is_string()) {
      co_return std::unexpected(
          Error::of(where, debug).caused_by(Error::of("the feed names no release version", "MissingVersion")));
    }
    std::string offered = version->get<std::string>();
    // Feeds may write "v1.2.3". One leading v is dropped before parsing, and the release carries
    // the version without it.
    if (offered.starts_with('v')) offered.erase(0, 1);
    const auto order = compare_versions(offered, settings.current_version);
    if (!order) {
      co_return std::unexpected(
          Error::of(where, debug)
              .caused_by(Error::of(fmt::format("the feed's version {} is not a semantic version", json_quoted(offered)),
                                   "InvalidVersion")));
    }
    // An equal or lower version counts as nothing newer, so the feed can't cause a downgrade. With
    // 0.5.17 installed, an offer of v0.5.16 compares as -1 and ends here with an empty optional.
    if (*order <= 0) co_return std::optional<Release>();

    const auto platforms = feed.find("platforms");
    const nlohmann::json* entry = nullptr;
    std::string target;
    if (platforms != feed.end() && platforms->is_object()) {
      // The order of targets, not the feed's, decides which package wins. With the defaults, a
      // "-bin" entry is taken over the plain one when the feed has both. Entries that aren't
      // objects are passed over.
      for (const std::string& t : settings.targets) {
        if (const auto it = platforms->find(t); it != platforms->end() && it->is_object()) {
          entry = &*it;
          target = t;
          break;
        }
      }
    }
    if (entry == nullptr) {
      co_return std::unexpected(
          Error::of(fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                                nlohmann::json(settings.targets).dump()),
                    "TargetsNotFound"));
    }
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
      co_return std::unexpected(
          Error::of(where, debug)
              .caused_by(Error::of(fmt::format("the feed's entry for {} lacks its url or signature", target),
                                   "IncompletePlatform")));
    }
    // build checks the feed addresses only. The package address comes from the feed's content, so
    // it needs its own check.
    if (!url->get_ref<const std::string&>().starts_with("https://")) {
      co_return std::unexpected(
          Error::of(where, debug)
              .caused_by(Error::of("the package address is not an https address", "InsecureTransport")));
    }
    Release release;
    release.current_version = settings.current_version;
    release.version = offered;
    if (const auto notes = feed.find("notes"); notes != feed.end() && notes->is_string())
      release.body = notes->get<std::string>();
    if (const auto date = feed.find("pub_date"); date != feed.end() && date->is_string())
      release.date = date->get<std::string>();
    // url and signature still point into the parsed feed here. Moving a JSON object hands over its
    // heap storage without relocating the elements, so both iterators stay usable below.
    release.raw_json = std::move(feed);
    release.target = target;
    release.download_url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    release.shared = shared_;
    co_return std::optional<Release>(std::move(release));
  }
  // last is set by now: build refuses an empty endpoint list, and a pass through the loop that
  // doesn't return stores an error before continuing. The caller sees the last endpoint's failure.
  co_return std::unexpected(std::move(*last));
}

// Reads this object's fields after the await, so the Release must stay alive until the coroutine
// ends. The whole package is held in memory, since the signature is checked over the complete
// bytes.
boost::asio::awaitable<std::expected<VerifiedPackage, Error>> Release::download(DownloadEvents events) const {
  net::BodyObserver observer;
  observer.started = events.started;
  observer.chunk = events.progress;
  net::HttpRequest request = net::HttpRequest::get(download_url);
  request.header("Accept", "application/octet-stream");
  auto reply = co_await shared->client.send(std::move(request), std::move(observer));
  const std::string where = fmt::format("failed to download the update {}", version);
  const std::string debug = fmt::format("Download {{ url: {} }}", json_quoted(download_url));
  if (!reply) co_return std::unexpected(Error::of(where, debug).caused_by(http_error(reply.error())));
  if (!reply->is_success()) {
    co_return std::unexpected(
        Error::of(where, debug)
            .caused_by(Error::of(fmt::format("the server answered with status {}", reply->status()),
                                 fmt::format("Status({})", reply->status()))));
  }
  // Signals the end of the transfer, not acceptance: the signature is checked afterwards and the
  // download can still be refused.
  if (events.finished) events.finished();
  std::string bytes = std::move(*reply).take_body();
  const std::string refused =
      fmt::format("the update {} is not signed with the trusted key; it was not installed", version);
  auto signature_file = base64_decode(signature);
  if (!signature_file) {
    co_return std::unexpected(
        Error::of(refused, "Signature").caused_by(Error::of("malformed signature: not Base64", "Base64")));
  }
  // The bytes verified here are the same ones moved into the VerifiedPackage, with no second read
  // from disk or network in between.
  if (auto verified = verify_signature(shared->key, bytes, *signature_file); !verified) {
    co_return std::unexpected(Error::of(refused, "Signature").caused_by(Error::of(verified.error(), "Minisign")));
  }
  co_return VerifiedPackage(std::move(bytes));
}

std::expected<void, Error> Release::install(const VerifiedPackage& package) const {
  auto installed = installed_program(shared->settings);
  if (!installed) return std::unexpected(installed.error());
  const std::filesystem::path path(*installed);
  // Written beside the program, so that the rename is one step on one file system.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX")).string();
  // mkstemp replaces the X characters inside temp itself, so from here on temp holds the real name
  // used by the later calls and errors.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(io_error("create", temp, errno));
  // Cleanup for failures while fd is still open. errno is saved first because close and unlink may
  // change it.
  const auto fail = [&](const char* step) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(io_error(step, temp, err));
  };
  std::size_t done = 0;
  const std::string& bytes = package.bytes_;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so done advances by what was taken and the loop
    // continues from there. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // mkstemp creates the file readable and writable by its owner only; without this the new program
  // couldn't be executed.
  if (::fchmod(fd, 0755) != 0) return fail("set the mode of");
  // Flushed before the rename, so that a crash soon after can't leave the program's name on a file
  // whose contents never reached the disk.
  if (::fsync(fd) != 0) return fail("flush");
  // Doesn't go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error("close", temp, err));
  }
  // Until this call succeeds the old program is untouched. A process already running it keeps the
  // old file open and goes on with the old code.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error("replace", path.string(), err));
  }
  return {};
}

}  // namespace tavrin::updater
