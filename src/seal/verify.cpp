/*
 * Walks the seals in chain order with the events beside them and stops at the first mismatch. For
 * a seal it tests the signature, the link to its predecessor and the list of digests, then pairs
 * events with list entries and recomputes the chain hash. `next` carries the position in the
 * events from one seal to the following one. Events left over after the last seal are counted as
 * unsealed and do not fail the check.
 */
#include "seal/verify.hpp"

#include "common/encoding.hpp"
#include "seal/key.hpp"

namespace kivaro::seal {

std::string Name(const Seal& s) {
  return "seal " + std::to_string(s.ID) + " (events " + std::to_string(s.FirstID) + "-" +
         std::to_string(s.LastID) + ")";
}

Report Verify(std::string_view publicKey, const std::vector<Seal>& seals,
              const std::vector<Event>& events, const std::optional<std::string>& expect) {
  Report r;
  auto fail = [&r](std::string problem) {
    r.Problem = std::move(problem);
    return r;
  };
  std::size_t next = 0;  // the first event not yet matched
  for (std::size_t i = 0; i < seals.size(); ++i) {
    const Seal& s = seals[i];
    if (!SignatureValid(publicKey, Message(s), s.Signature))
      return fail(Name(s) + ": signature does not match");
    if (i > 0) {
      const Seal& prev = seals[i - 1];
      if (s.ID != prev.ID + 1 || s.FirstID != prev.LastID + 1 || s.PrevHash != prev.Hash)
        return fail(Name(s) + ": does not follow " + Name(prev) + " (a seal missing or added)");
    }
    auto entries = Entries(s.Digests);
    if (!entries || static_cast<std::int64_t>(entries->size()) != s.Events)
      return fail(Name(s) + ": malformed list of events");
    // The events of this seal's range, as present.
    std::size_t end = next;
    while (end < events.size() && events[end].ID <= s.LastID) {
      // Events 5, 12, 6 with seals ending at 10 and 20: the first seal takes 5, the second starts
      // at 12 and refuses 6 here.
      if (end > next && events[end].ID <= events[end - 1].ID)
        return fail("event " + std::to_string(events[end].ID) + " out of order");
      ++end;
    }
    // After the first seal this cannot fire: the loop above left `next` past the previous LastID,
    // and FirstID is that plus one.
    if (next < events.size() && events[next].ID < s.FirstID)
      return fail("event " + std::to_string(events[next].ID) + " below " + Name(s) +
                  " is not sealed");
    ++r.Seals;
    if (i == 0 && end == next) continue;  // the boundary a purge left
    std::string hash = s.PrevHash;
    std::size_t e = next, k = 0;
    // Merges two ascending lists. Entries 1, 2, 3 against events 1, 3 report 2 missing; entries 1,
    // 3 against events 1, 2, 3 report 2 unsealed.
    while (e < end || k < entries->size()) {
      if (k == entries->size() || (e < end && events[e].ID < (*entries)[k].ID))
        return fail("unsealed event " + std::to_string(events[e].ID) + " below " + Name(s) +
                    " (added, or committed after it)");
      if (e == end || events[e].ID > (*entries)[k].ID)
        return fail("event " + std::to_string((*entries)[k].ID) + " missing (" + Name(s) + ")");
      const std::string d = Digest(events[e]);
      if (d.substr(0, 8) != (*entries)[k].Prefix)
        return fail("event " + std::to_string(events[e].ID) + " changed (" + Name(s) + ")");
      // The whole digest goes into the chain, so the final hash also covers what the 8-character
      // prefix leaves out.
      hash = Chain(hash, d);
      ++e, ++k;
    }
    // Every event matched its entry yet the chain differs: only a forged list could do that.
    if (hash != s.Hash) return fail(Name(s) + ": its events do not give its hash");
    r.Events += static_cast<std::int64_t>(end - next);
    next = end;
  }
  for (std::size_t e = next; e < events.size(); ++e) {
    if (e > next && events[e].ID <= events[e - 1].ID)
      return fail("event " + std::to_string(events[e].ID) + " out of order");
    ++r.Unsealed;
  }
  if (expect) {
    bool found = false;
    for (const auto& s : seals) found = found || s.Hash == *expect;
    if (!found)
      return fail("seal " + encoding::HexEncode(*expect) + " missing: the trail ends at " +
                  (seals.empty() ? std::string("no seal") : Name(seals.back())));
  }
  r.OK = true;
  return r;
}

}  // namespace kivaro::seal
