/*
 * Unpacks a gzip-compressed tar held in memory into three network blobs and a config text, and
 * accepts it only if the config agrees with the dimensions the signal path is compiled for. One
 * pass over the entries collects the members in whatever order they come. Completeness is checked
 * after that pass and the config last, so its text is known to be present. The first fault found
 * ends the load and comes back as text.
 */
#include "audio/effects/noise_suppressor/model_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "audio/effects/noise_suppressor/dfn3.h"

namespace tavrin::audio::effects::noise_suppressor {

namespace {

// The published archive is about 8 MB; anything far larger is not this model.
constexpr std::size_t MAX_MEMBER_BYTES = std::size_t{64} << 20;

// Lets every early return in the loader release the reader.
struct ArchiveCloser {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// Strips '\r' too, so lines ending in CRLF parse like those ending in LF.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// "section.key" -> value, from an INI text; comment lines begin with '#' or ';'.
std::map<std::string, std::string, std::less<>> read_ini(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  std::string section;
  while (!text.empty()) {
    // A last line without a newline gives npos, which takes the rest of the text and then empties
    // it, ending the loop.
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A lone "[" fails the second test, so the line has at least two characters and size() - 2
    // cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "[df]" followed by "sr = 48000" stores "df.sr" -> "48000". Only the first '=' splits the
    // line, a repeated key keeps its last value, and a key ahead of any section is stored with a
    // leading dot.
    values[section + "." + std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return values;
}

// Returns the first mismatch in table order, or nullopt when every listed key fits. Keys outside
// the table are ignored.
std::optional<std::string> check_config(std::string_view text) {
  struct Expected {
    std::string_view key;
    std::size_t value;
  };
  static constexpr std::array<Expected, 8> shape{{
      {"df.sr", MODEL_RATE},
      {"df.fft_size", FFT_SIZE},
      {"df.hop_size", HOP},
      {"df.nb_erb", NB_ERB},
      {"df.nb_df", NB_DF},
      {"df.df_order", DF_ORDER},
      {"df.df_lookahead", DF_LOOKAHEAD},
      {"deepfilternet.conv_lookahead", CONV_LOOKAHEAD},
  }};
  const auto values = read_ini(text);
  for (const auto& want : shape) {
    const auto it = values.find(want.key);
    if (it == values.end()) return fmt::format("config.ini has no {}", want.key);
    std::size_t got = 0;
    const std::string& v = it->second;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), got);
    // from_chars stops at the first character that is not a digit: "960.0" yields 960 with ptr at
    // the dot, so the end test is what refuses it. An empty or negative value fails through ec.
    if (ec != std::errc{} || ptr != v.data() + v.size() || got != want.value) {
      return fmt::format("config.ini: {} is \"{}\", this engine needs {}", want.key, v, want.value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ModelArchive, std::string> load_model_archive(std::span<const std::byte> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("model archive: empty"));
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("model archive: out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(fmt::format("model archive: {}", archive_error_string(reader.get())));
  }
  // libarchive also opens an uncompressed tar, with no filter in the chain, so the compression has
  // to be checked separately once the reader is open.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(std::string("model archive: not gzip-compressed"));
  }
  ModelArchive model;
  std::array<bool, 4> found{};
  archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    // Members match by base name, so "export/enc.onnx" counts as "enc.onnx" whatever its
    // directory. If two entries share a base name, the later one replaces the earlier.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    std::size_t index = 0;
    if (name == "enc.onnx")
      index = 0;
    else if (name == "erb_dec.onnx")
      index = 1;
    else if (name == "df_dec.onnx")
      index = 2;
    else if (name == "config.ini")
      index = 3;
    else
      continue;
    // The size comes from the entry's header, so it is bounded before the buffer is allocated from
    // it.
    const la_int64_t size = archive_entry_size(entry);
    if (size < 0 || static_cast<std::uint64_t>(size) > MAX_MEMBER_BYTES) {
      return std::unexpected(fmt::format("model archive: {} is too large", name));
    }
    std::vector<std::byte> data(static_cast<std::size_t>(size));
    const la_ssize_t got = archive_read_data(reader.get(), data.data(), data.size());
    // A negative count is a libarchive error with its own message; a short count means the data
    // ended before the size the header gave.
    if (got < 0 || static_cast<std::size_t>(got) != data.size()) {
      return std::unexpected(fmt::format("model archive: reading {}: {}", name,
                                         got < 0 ? archive_error_string(reader.get()) : "truncated"));
    }
    found[index] = true;
    switch (index) {
      case 0:
        model.encoder = std::move(data);
        break;
      case 1:
        model.erb_decoder = std::move(data);
        break;
      case 2:
        model.df_decoder = std::move(data);
        break;
      default:
        model.config.assign(reinterpret_cast<const char*>(data.data()), data.size());
        break;
    }
  }
  // The loop stops on any code but ARCHIVE_OK, warnings included; only ARCHIVE_EOF shows that the
  // whole archive was walked.
  if (rc != ARCHIVE_EOF) return std::unexpected(fmt::format("model archive: {}", archive_error_string(reader.get())));
  // Same order as the indices given to the members above, since found[i] is reported under
  // names[i].
  static constexpr std::array<std::string_view, 4> names{"enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!found[i]) return std::unexpected(fmt::format("model archive: {} is missing", names[i]));
  }
  if (auto fault = check_config(model.config)) return std::unexpected(fmt::format("model archive: {}", *fault));
  return model;
}

}  // namespace tavrin::audio::effects::noise_suppressor
