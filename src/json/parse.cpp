#include "json/parse.h"

#include <set>
#include <string>
#include <vector>

#include "json/failure.h"

namespace tavrin::json {

namespace {

struct RepeatedKey {
  std::string key;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says where and why.
std::string parse_failure(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

Result<Value> parse(std::string_view text, DuplicateKeys duplicates) {
  struct TooDeep {};
  try {
    // One set of keys per open array or object (arrays keep none, but keep the levels aligned).
    std::vector<std::set<std::string, std::less<>>> open;
    auto watch = [&](int, Value::parse_event_t event, Value& parsed) {
      switch (event) {
        case Value::parse_event_t::object_start:
        case Value::parse_event_t::array_start:
          if (open.size() == MAX_NESTING) throw TooDeep{};
          open.emplace_back();
          break;
        case Value::parse_event_t::object_end:
        case Value::parse_event_t::array_end:
          open.pop_back();
          break;
        case Value::parse_event_t::key:
          if (duplicates == DuplicateKeys::Refuse) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open.back().insert(key).second) throw RepeatedKey{key};
          }
          break;
        case Value::parse_event_t::value:
          break;
      }
      return true;
    };
    return Value::parse(text, watch);
  } catch (const RepeatedKey& repeated) {
    return std::unexpected(duplicate_field(repeated.key));
  } catch (const TooDeep&) {
    return std::unexpected(std::string("recursion limit exceeded"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_failure(e));
  }
}

}  // namespace tavrin::json
