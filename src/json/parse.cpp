#include "json/parse.h"

#include <set>
#include <string>
#include <vector>

#include "json/failure.h"

namespace tavrin::json {

namespace {

struct Refused {
  std::string key;
};
struct TooDeep {};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says where and why.
std::string parse_failure(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// One open array or object: the keys it has met so far (none for an array) and the one whose
// value is being read.
struct Level {
  bool object = false;
  std::set<std::string, std::less<>> keys;
  std::string current;
};

// Parses `text`; on the first repeated key either throws Refused (refuse) or notes it in `first`.
Result<Value> parse_watching(std::string_view text, std::size_t max_nesting, bool refuse,
                             std::optional<RepeatedKey>* first) {
  try {
    std::vector<Level> open;
    auto watch = [&](int, Value::parse_event_t event, Value& parsed) {
      switch (event) {
        case Value::parse_event_t::object_start:
        case Value::parse_event_t::array_start:
          if (open.size() == max_nesting) throw TooDeep{};
          open.push_back({event == Value::parse_event_t::object_start, {}, {}});
          break;
        case Value::parse_event_t::object_end:
        case Value::parse_event_t::array_end:
          open.pop_back();
          break;
        case Value::parse_event_t::key: {
          if (!refuse && (first == nullptr || first->has_value())) break;
          const auto& key = parsed.get_ref<const std::string&>();
          Level& level = open.back();
          if (level.keys.insert(key).second) {
            if (first != nullptr) level.current = key;
            break;
          }
          if (refuse) throw Refused{key};
          RepeatedKey repeated{{}, key};
          for (std::size_t i = 0; i + 1 < open.size(); ++i) {
            if (open[i].object) repeated.path.push_back(open[i].current);
          }
          *first = std::move(repeated);
          break;
        }
        case Value::parse_event_t::value:
          break;
      }
      return true;
    };
    return Value::parse(text, watch);
  } catch (const Refused& repeated) {
    return std::unexpected(duplicate_field(repeated.key));
  } catch (const TooDeep&) {
    return std::unexpected(std::string("recursion limit exceeded"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_failure(e));
  }
}

}  // namespace

Result<Value> parse(std::string_view text, DuplicateKeys duplicates) {
  return parse_watching(text, MAX_NESTING, duplicates == DuplicateKeys::Refuse, nullptr);
}

Result<Value> parse(std::string_view text, std::optional<RepeatedKey>& repeated, std::size_t max_nesting) {
  repeated.reset();
  return parse_watching(text, max_nesting, false, &repeated);
}

}  // namespace tavrin::json
