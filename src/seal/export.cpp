/*
 * Writes a trail as JSON lines, each an object holding one seal or one event, and reads it back.
 * Both directions share Line: Read rebuilds a value from each line, writes it again and accepts
 * the line only if the bytes agree. That comparison is what lets the field readers fall back to
 * defaults instead of reporting errors.
 */
#include "seal/export.hpp"

#include <boost/json.hpp>

#include "common/encoding.hpp"

namespace kivaro::seal {
namespace {

namespace json = boost::json;

json::value sealJSON(const Seal& s) {
  return json::object{{"seal", json::object{{"id", s.ID},
                                            {"first_id", s.FirstID},
                                            {"last_id", s.LastID},
                                            {"events", s.Events},
                                            {"prev_hash", encoding::HexEncode(s.PrevHash)},
                                            {"hash", encoding::HexEncode(s.Hash)},
                                            {"sealed_at", timefmt::RFC3339NanoUTC(s.SealedAt)},
                                            {"digests", encoding::Base64Encode(s.Digests)},
                                            {"signature", encoding::Base64Encode(s.Signature)}}}};
}

json::value eventJSON(const Event& e) {
  return json::object{
      {"event", json::object{{"id", e.ID},
                             {"user_id", e.UserID ? json::value(*e.UserID) : json::value(nullptr)},
                             {"type", e.Type},
                             {"ip", e.IP},
                             {"user_agent", e.UserAgent},
                             {"ok", e.OK},
                             {"detail", e.Detail},
                             {"created_at", timefmt::RFC3339NanoUTC(e.CreatedAt)}}}};
}

// Reading is lenient where writing is exact: the line is compared with its rewrite afterwards.
std::int64_t num(const json::object& o, std::string_view k) {
  // A missing field, a fraction or a number too large for int64 becomes 0. The rewrite then shows
  // 0 where the line did not, and Read refuses it.
  const auto* v = o.if_contains(k);
  return v && v->is_int64() ? v->as_int64() : 0;
}
std::string str(const json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
timefmt::Time when(const json::object& o, std::string_view k) {
  return timefmt::ParseTimestamp(str(o, k)).value_or(timefmt::Time{});
}

}  // namespace

std::string Line(const Seal& s) { return json::serialize(sealJSON(s)) + "\n"; }
std::string Line(const Event& e) { return json::serialize(eventJSON(e)) + "\n"; }

Result<Trail> Read(std::string_view text) {
  Trail t;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const auto nl = text.find('\n');
    // The newline stays part of the line because Line ends with one. A last line cut off before
    // its newline therefore fails the comparison.
    const auto line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    const std::string bad = "line " + std::to_string(lineNo) + ": not as written by kivaro audit export";
    json::error_code ec;
    const auto v = json::parse(line, ec);
    if (ec || !v.is_object()) return Fail(bad);
    const auto& top = v.as_object();
    // An object with both keys is taken as a seal, and fails below because its rewrite has no
    // "event".
    if (const auto* s = top.if_contains("seal"); s && s->is_object()) {
      const auto& o = s->as_object();
      Seal seal{num(o, "id"), num(o, "first_id"), num(o, "last_id"), num(o, "events"),
                encoding::HexDecode(str(o, "prev_hash")).value_or(""),
                encoding::HexDecode(str(o, "hash")).value_or(""), when(o, "sealed_at"),
                encoding::Base64Decode(str(o, "digests")).value_or(""),
                encoding::Base64Decode(str(o, "signature")).value_or("")};
      // Also refuses extra spaces, reordered keys and unknown fields, none of which the rewrite
      // would reproduce.
      if (Line(seal) != line) return Fail(bad);
      t.Seals.push_back(std::move(seal));
    } else if (const auto* e = top.if_contains("event"); e && e->is_object()) {
      const auto& o = e->as_object();
      Event ev{num(o, "id"), std::nullopt, str(o, "type"), str(o, "ip"), str(o, "user_agent"),
               false, str(o, "detail"), when(o, "created_at")};
      // Null leaves the user unset and is written as null again; a value of another type would
      // also turn into null and so be refused.
      if (const auto* u = o.if_contains("user_id"); u && u->is_int64()) ev.UserID = u->as_int64();
      if (const auto* ok = o.if_contains("ok"); ok && ok->is_bool()) ev.OK = ok->as_bool();
      if (Line(ev) != line) return Fail(bad);
      t.Events.push_back(std::move(ev));
    } else {
      return Fail(bad);
    }
  }
  return t;
}

void Write(std::ostream& out, const Trail& trail) {
  // The index carries on from seal to seal, which needs seals in chain order and events in id
  // order. With seals ending at 2 and 5 and events 1, 2, 3, 5 and 6, the output is first seal, 1,
  // 2, second seal, 3, 5, then 6.
  std::size_t e = 0;
  for (const auto& s : trail.Seals) {
    out << Line(s);
    for (; e < trail.Events.size() && trail.Events[e].ID <= s.LastID; ++e) out << Line(trail.Events[e]);
  }
  // Events past the last seal's range, or all of them when there are no seals.
  for (; e < trail.Events.size(); ++e) out << Line(trail.Events[e]);
}

}  // namespace kivaro::seal
