/*
 * Fetches the text-to-speech event list and mints stream tickets, turning the JSON replies into
 * typed records. Both calls hand a request builder to send_authenticated, then deal in order with
 * a failed call, a failed status, an undecodable body and an unacceptable record. The list is read
 * leniently: a bad entry or field is dropped and the rest survives. The ticket is read strictly
 * and then compared with the request, so one wrong field fails the whole call. The readers keep no
 * state and need no session, so they can run on plain JSON.
 */
#include "auth/auth_manager.h"
#include "auth/service_records.h"
#include "json/value.h"

#include "audio/graph/language.h"
#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tavrin::auth {

namespace asio = boost::asio;

namespace {

// The value under the first of two keys that is present (the second only when the first is
// absent); null when neither is.
const json::Value* first_present(const json::Value& object, std::string_view a, std::string_view b = {}) {
  // List entries can be any JSON value. A string or number counts as an object without keys, so
  // callers need no type check of their own.
  if (!object.is_object()) return nullptr;
  // Presence alone decides, whatever the value's type: {"id":7,"eventId":"x"} yields the 7, and
  // eventId is not tried. The pointer refers into `object` and is valid only while that value is
  // left unchanged.
  if (auto it = object.find(a); it != object.end()) return &*it;
  if (!b.empty())
    if (auto it = object.find(b); it != object.end()) return &*it;
  return nullptr;
}

// Absent, not a string and blank all become none, so a caller has a single test for unusable text.
std::optional<std::string> trimmed_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = audio::graph::trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Ignores case for ASCII letters only, independent of the locale. Nothing is trimmed: " live" has
// five bytes and fails on length.
bool ascii_equal_live(std::string_view s) {
  if (s.size() != 4) return false;
  constexpr std::string_view live = "live";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    // 'L' is 76, and 76 - 65 + 97 gives 108, 'l'. Bytes outside A to Z are compared as they stand.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != live[i]) return false;
  }
  return true;
}

// Strings and objects may be mixed in one list. A missing list or one that is no array gives an
// empty result, not an error.
std::vector<TtsLanguageOption> read_languages(const json::Value* list) {
  std::vector<TtsLanguageOption> out;
  if (list == nullptr || !list->is_array()) return out;
  // Holds normalised codes, so different spellings of one language collide: after "EN_us", "en-US"
  // is dropped and the first entry keeps its label.
  std::set<std::string> seen;
  for (const auto& entry : *list) {
    std::optional<std::string> candidate, label;
    if (entry.is_string()) {
      candidate = entry.get<std::string>();
    } else if (entry.is_object()) {
      const json::Value* code = first_present(entry, "code", "value");
      // Reached only when both `code` and `value` are absent. A `code` of the wrong type drops the
      // entry instead of falling through to `language`.
      if (code == nullptr) code = first_present(entry, "language");
      if (code == nullptr || !code->is_string()) continue;
      candidate = code->get<std::string>();
      // A label of the wrong type counts as absent and does not cost the entry.
      if (const json::Value* l = first_present(entry, "label", "name"); l != nullptr && l->is_string())
        label = l->get<std::string>();
    } else {
      continue;
    }
    auto normalized = audio::graph::normalize_language(*candidate);
    if (!normalized || !seen.insert(*normalized).second) continue;
    out.push_back({*normalized, label ? *label : *normalized});
  }
  // Labels are compared by bytes, so "French" comes before "en-us" ('F' is 70, 'e' is 101). The
  // order is more than display: default_language falls back to the first element.
  std::stable_sort(out.begin(), out.end(), [](const TtsLanguageOption& x, const TtsLanguageOption& y) {
    if (x.label != y.label) return x.label < y.label;
    return x.code < y.code;
  });
  return out;
}

// Tries the languages the event names, then "en", then the first in label order. It needs the
// finished, sorted output of read_languages. The result is one of `langs`, or none when that is
// empty.
std::optional<std::string> default_language(const json::Value& element, const std::vector<TtsLanguageOption>& langs) {
  auto offered = [&](std::string_view code) {
    return std::any_of(langs.begin(), langs.end(), [&](const TtsLanguageOption& l) { return l.code == code; });
  };
  // One lookup per key, so an unusable or unoffered audienceLanguage still lets defaultLanguage be
  // tried. A single first_present call with both keys would stop at the first one present.
  for (std::string_view key : {"audienceLanguage", "defaultLanguage"}) {
    const json::Value* v = first_present(element, key);
    if (v == nullptr || !v->is_string()) continue;
    // Offered codes are normalised, so the wanted one must be too: "IT" matches an offered "it"
    // only after this step.
    if (auto n = audio::graph::normalize_language(v->get_ref<const std::string&>()); n && offered(*n)) return n;
  }
  // An exact match: an offered "en-us" does not count as "en".
  if (offered("en")) return std::string("en");
  if (!langs.empty()) return langs.front().code;
  return std::nullopt;
}

// None means unknown, which is distinct from false. A boolean flag wins over the status text.
std::optional<bool> live_state(const json::Value& element) {
  // With "isLive":"yes" and "live":true the lookup stops at "yes". That is no boolean, so the
  // status text below decides and `live` is not consulted.
  if (const json::Value* v = first_present(element, "isLive", "live"); v != nullptr && v->is_boolean())
    return v->get<bool>();
  if (const json::Value* v = first_present(element, "status", "liveState")) {
    // Any string other than "live" is a definite false, "ended" for example; a value of another
    // type stays unknown.
    if (v->is_string()) return ascii_equal_live(v->get_ref<const std::string&>());
    return std::nullopt;
  }
  return std::nullopt;
}

bool blank(std::string_view s) { return audio::graph::trim_white_space(s).empty(); }

// One field of the ticket under any of its names; "duplicate field" when two are present.
std::expected<const json::Value*, std::string> ticket_field(const json::Value& object,
                                                           std::initializer_list<std::string_view> names,
                                                           bool required) {
  const json::Value* found = nullptr;
  // The loop goes on after a match, since only a full pass can find a second alias. Errors name
  // the first entry of `names`, whichever alias the reply used.
  for (std::string_view n : names) {
    auto it = object.find(n);
    if (it == object.end()) continue;
    if (found != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", *names.begin()));
    found = &*it;
  }
  // With `required` set, a successful result is never a null pointer; ticket_text and ticket_u32
  // dereference it on that ground. A JSON null counts as present and fails their type tests.
  if (found == nullptr && required) return std::unexpected(fmt::format("missing field `{}`", *names.begin()));
  return found;
}

std::expected<std::string, std::string> ticket_text(const json::Value& object,
                                                   std::initializer_list<std::string_view> names) {
  auto v = ticket_field(object, names, true);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_string())
    return std::unexpected(fmt::format("invalid type for `{}`, expected a string", *names.begin()));
  return (*v)->get<std::string>();
}

std::expected<std::uint32_t, std::string> ticket_u32(const json::Value& object, std::string_view name) {
  auto v = ticket_field(object, {name}, true);
  if (!v) return std::unexpected(std::move(v.error()));
  // The type test comes first and refuses -1 and 1.0, so the conversion sees only unsigned
  // integers. 4294967295 passes and 4294967296 fails, so the cast below loses no bits.
  if (!(*v)->is_number_unsigned() || (*v)->get<std::uint64_t>() > 0xFFFF'FFFFull)
    return std::unexpected(fmt::format("invalid value for `{}`, expected u32", name));
  return static_cast<std::uint32_t>((*v)->get<std::uint64_t>());
}

}  // namespace

std::expected<std::vector<TtsEventOption>, error::AppError> parse_tts_events(json::Value reply) {
  json::Value list;
  // An object without `events` is moved whole, and {"events":null} moves a null; both then fail
  // the array test. An empty array passes and gives an empty list.
  if (reply.is_object() && reply.contains("events")) list = std::move(reply["events"]);
  else list = std::move(reply);
  if (!list.is_array()) return std::unexpected(error::AppError::stream("Invalid TTS event list."));
  std::vector<TtsEventOption> events;
  for (const auto& element : list) {
    // The id is the one field an entry cannot do without. Its trimmed form is what gets stored.
    auto id = trimmed_text(first_present(element, "id", "eventId"));
    if (!id) continue;
    TtsEventOption event;
    event.id = *id;
    // The id stands in for a name that is missing, blank or not a string. `title` is read only
    // when there is no `name` key.
    event.name = trimmed_text(first_present(element, "name", "title")).value_or(*id);
    event.languages = read_languages(first_present(element, "languages", "supportedLanguages"));
    // Must follow the line that fills `languages`, because the choice is made among those.
    event.default_language = default_language(element, event.languages);
    if (const json::Value* p = first_present(element, "provider", "ttsProvider"); p != nullptr && p->is_string())
      event.provider = p->get<std::string>();
    event.is_live = live_state(element);
    if (const json::Value* r = first_present(element, "ready"); r != nullptr && r->is_boolean()) event.ready = r->get<bool>();
    if (const json::Value* m = first_present(element, "readinessMessage"); m != nullptr && m->is_string())
      event.readiness_message = m->get<std::string>();
    events.push_back(std::move(event));
  }
  // Byte order puts "Alpha" before "alpha", and ids break ties. Entries equal in both keep the
  // order of the reply; repeated ids are not merged.
  std::stable_sort(events.begin(), events.end(), [](const TtsEventOption& a, const TtsEventOption& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return events;
}

// The order of the assignments is the order of the keys in the output, since ordered_json keeps
// insertion order.
nlohmann::ordered_json tts_events_json(const std::vector<TtsEventOption>& events) {
  // Tests presence, not content: an empty provider is written as "" and only an absent one as
  // null.
  auto or_null = [](const auto& opt) { return opt ? nlohmann::ordered_json(*opt) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : events) {
    // Starting from an explicit array makes an event without languages write [] instead of null.
    nlohmann::ordered_json langs = nlohmann::ordered_json::array();
    for (const auto& l : e.languages) {
      nlohmann::ordered_json one;
      one["code"] = l.code;
      one["label"] = l.label;
      langs.push_back(std::move(one));
    }
    nlohmann::ordered_json o;
    o["id"] = e.id;
    o["name"] = e.name;
    o["languages"] = std::move(langs);
    o["provider"] = or_null(e.provider);
    o["isLive"] = or_null(e.is_live);
    o["ready"] = or_null(e.ready);
    o["readinessMessage"] = or_null(e.readiness_message);
    o["defaultLanguage"] = or_null(e.default_language);
    out.push_back(std::move(o));
  }
  return out;
}

// Fields are read in a fixed order and the first bad one ends the reading, so the error names just
// that one. Unknown keys are ignored. What the values mean is left to check_tts_ticket.
std::expected<TtsStreamTicket, std::string> read_tts_ticket(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a ticket object"));
  TtsStreamTicket t;
  struct Text {
    std::string TtsStreamTicket::*member;
    std::initializer_list<std::string_view> names;
  };
  const Text texts[] = {
      {&TtsStreamTicket::ws_url, {"wsUrl", "url", "wssUrl", "websocketUrl"}},
      {&TtsStreamTicket::ticket, {"ticket", "token"}},
      {&TtsStreamTicket::demand_ws_url, {"demandWsUrl"}},
      {&TtsStreamTicket::demand_event_id, {"demandEventId"}},
      {&TtsStreamTicket::demand_ticket, {"demandTicket"}},
      {&TtsStreamTicket::demand_client_id, {"demandClientId"}},
      {&TtsStreamTicket::event_id, {"eventId"}},
      {&TtsStreamTicket::language, {"language"}},
  };
  for (const auto& f : texts) {
    auto text = ticket_text(value, f.names);
    if (!text) return std::unexpected(std::move(text.error()));
    t.*f.member = std::move(*text);
  }
  // The one optional field: absent and null both mean none, while a null in any of the texts above
  // is a type error.
  if (auto it = value.find("provider"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `provider`, expected a string"));
    t.provider = it->get<std::string>();
  }
  auto format = ticket_field(value, {"format"}, true);
  if (!format) return std::unexpected(std::move(format.error()));
  const json::Value& f = **format;
  if (!f.is_object()) return std::unexpected(std::string("invalid type for `format`, expected an object"));
  auto encoding = ticket_text(f, {"encoding"});
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  auto channels = ticket_u32(f, "channels");
  if (!channels) return std::unexpected(std::move(channels.error()));
  auto rate = ticket_u32(f, "sampleRate");
  if (!rate) return std::unexpected(std::move(rate.error()));
  // Positional: channels comes before sample rate. Both are 32-bit integers, so swapping them
  // would still compile.
  t.format = {std::move(*encoding), *channels, *rate};
  return t;
}

// The first failed test picks the message. `language` must already be normalised, because only the
// ticket's side is normalised here: "EN_us" in the ticket matches "en-us" but not a requested
// "EN_us".
std::expected<void, TtsTicketFailure> check_tts_ticket(const TtsStreamTicket& t, std::string_view event_id,
                                                       std::string_view language) {
  // Each failure found here is final: the retry flag is false.
  auto fail = [](const char* text) { return std::unexpected(TtsTicketFailure{text, false}); };
  const auto media = net::browser_url_scheme(t.ws_url);
  if (!media) return fail("The TTS ticket has an invalid WebSocket URL.");
  if (*media != "wss" || blank(t.ticket)) return fail("The TTS ticket is missing a secure WebSocket URL or token.");
  const auto demand = net::browser_url_scheme(t.demand_ws_url);
  if (!demand) return fail("The TTS ticket has an invalid demand WebSocket URL.");
  const auto lang = audio::graph::normalize_language(t.language);
  // `lang` is tested before it is dereferenced, and `demand` is known to hold a value by now. A
  // demand address that parses but is not wss ends up here, with the mismatch message.
  const bool matches = *demand == "wss" && t.event_id == event_id && lang && *lang == language &&
                       !blank(t.demand_event_id) && !blank(t.demand_ticket) && !blank(t.demand_client_id) &&
                       t.format.encoding == "pcm_s16le" && t.format.sample_rate == 24000 && t.format.channels == 1;
  if (!matches) return fail("The TTS ticket does not match the requested mono 24 kHz stream.");
  return {};
}

asio::awaitable<std::expected<std::vector<TtsEventOption>, error::AppError>> AuthManager::list_tts_events() {
  // Arguments as locals: g++ 12 mishandles temporaries inside a co_await expression.
  CallTexts texts{"Sign in to load TTS events.", "Could not load TTS events: {}"};
  std::function<net::HttpRequest(const RequestContext&)> make = [this](const RequestContext& ctx) {
    // Encoding keeps an `&` or `=` inside an id from being read as query syntax.
    return net::HttpRequest::get(service_url("/api/desktop/tavrin/tts-events") + "?organizationId=" +
                                 net::percent_encode_query_value(ctx.organization_id) +
                                 "&teamId=" + net::percent_encode_query_value(ctx.team_id));
  };
  auto reply = co_await send_authenticated(std::move(texts), std::move(make));
  if (!reply) co_return std::unexpected(std::move(reply.error().error));
  // The status is tested before the body is decoded, so an error page is reported by its status
  // and not as invalid JSON.
  if (!reply->is_success()) co_return std::unexpected(api_response_error(*reply, "Could not load TTS events."));
  // Read leniently, like the list itself: a repeated key keeps its last value.
  auto value = reply->json(json::DuplicateKeys::KeepLast);
  if (!value)
    co_return std::unexpected(error::AppError::stream(fmt::format("Invalid TTS event response: {}", value.error().display())));
  co_return parse_tts_events(std::move(*value));
}

asio::awaitable<std::expected<TtsStreamTicket, TtsTicketFailure>> AuthManager::mint_tts_ticket(std::string event_id,
                                                                                               std::string language) {
  CallTexts texts{"Sign in to start the TTS stream.", "Could not start the TTS stream: {}"};
  // Capturing by reference works because the by-value parameters live in the coroutine frame
  // across the suspension. They must not be moved into the body: the check at the end needs them
  // again.
  std::function<net::HttpRequest(const RequestContext&)> make = [this, &event_id, &language](const RequestContext& ctx) {
        nlohmann::ordered_json body;
        body["eventId"] = event_id;
        body["language"] = language;
        body["organizationId"] = ctx.organization_id;
        body["teamId"] = ctx.team_id;
        // The `replace` handler writes invalid UTF-8 as U+FFFD, where the default handler would
        // throw out of the builder.
        return net::HttpRequest::post(service_url("/api/desktop/tavrin/tts-ticket"))
            .json_body(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  auto reply = co_await send_authenticated(std::move(texts), std::move(make));
  if (!reply) {
    const auto& failure = reply.error();
    // The stage decides the retry flag. The stages that only break share the non-retryable return
    // after the switch.
    switch (failure.stage) {
      // A transport failure is the session's own sentence, without the error prefix.
      case CallFailure::Stage::Send: co_return std::unexpected(TtsTicketFailure{failure.error.text(), true});
      // Worth another try: the renewal after a 401. Not: a context that cannot be taken (signed
      // out, no team, the renewal of its expiring token refused).
      case CallFailure::Stage::ForcedRefresh:
        co_return std::unexpected(TtsTicketFailure{failure.error.display(), true});
      case CallFailure::Stage::Refresh:
      case CallFailure::Stage::Context: break;
    }
    co_return std::unexpected(TtsTicketFailure{failure.error.display(), false});
  }
  if (!reply->is_success()) co_return std::unexpected(tts_http_failure(*reply, "Could not start the TTS stream."));
  auto value = reply->json();
  if (!value)
    co_return std::unexpected(
        TtsTicketFailure{fmt::format("Invalid TTS ticket response: {}", value.error().display()), false});
  auto ticket = read_tts_ticket(*value);
  if (!ticket)
    co_return std::unexpected(TtsTicketFailure{fmt::format("Invalid TTS ticket response: {}", ticket.error()), false});
  // Compared with the caller's arguments. An accepted ticket is returned as received, so its
  // language may still read "EN_us".
  if (auto checked = check_tts_ticket(*ticket, event_id, language); !checked)
    co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*ticket);
}

}  // namespace tavrin::auth
