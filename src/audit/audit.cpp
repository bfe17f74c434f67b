#include "audit/audit.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/utf8.hpp"

namespace kivaro::audit {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO auth_events (user_id, type, ip, user_agent, ok, detail) ";
const std::string kRecord = std::string(kInsert) + "VALUES ($1, $2, $3, $4, $5, $6)";
// The same for the account an address names, whose id is not known before the batch runs.
const std::string kRecordByEmail =
    std::string(kInsert) + "SELECT id, $2, $3, $4, $5, $6 FROM users WHERE email = $1";

// The event's values as parameters; without its detail when the statement counts it.
std::vector<postgres::Param> values(const Event& ev, bool withDetail) {
  using postgres::Param;
  // Headers may carry bytes that are not UTF-8; the database would refuse the whole row for
  // them, and a client could keep its steps out of the trail just by sending such a header.
  std::vector<Param> out{ev.UserID == 0 ? Param::Null() : Param::Int(ev.UserID),
                         Param::Text(utf8::ScrubText(ev.Type)), Param::Text(utf8::ScrubText(ev.IP)),
                         Param::Text(utf8::ScrubText(ev.UserAgent)), Param::Bool(ev.OK)};
  if (withDetail) out.push_back(Param::Text(utf8::ScrubText(ev.Detail)));
  return out;
}

// How the details with values begin, whatever the values.
constexpr std::string_view kTOTPVerified = "totp verified";
constexpr std::string_view kRateLimited = "rate-limited";
constexpr std::string_view kAccount = "account ";

}  // namespace

std::string DetailCredentialStored(std::int64_t enrolled, std::string_view status) {
  return "credential stored; enrolled=" + std::to_string(enrolled) +
         " status=" + std::string(status);
}

std::string DetailTOTPVerified(std::int64_t enrolled, std::string_view status) {
  return std::string(kTOTPVerified) + "; enrolled=" + std::to_string(enrolled) +
         " status=" + std::string(status);
}

bool IsTOTPVerified(std::string_view detail) { return detail.starts_with(kTOTPVerified); }

std::string formatDuration(std::chrono::seconds d) {
  auto s = d.count();
  if (s <= 0) return "0s";
  const auto h = s / 3600;
  const auto m = s / 60 % 60;
  s %= 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::string DetailRateLimited(std::chrono::seconds retryAfter) {
  return std::string(kRateLimited) + "; retry after " + formatDuration(retryAfter);
}

std::string DetailAccountRateLimited(std::chrono::seconds retryAfter) {
  return std::string(kAccount) + DetailRateLimited(retryAfter);
}

bool IsRateLimited(std::string_view detail) {
  if (detail.starts_with(kAccount)) detail.remove_prefix(kAccount.size());
  return detail.starts_with(kRateLimited);
}

std::string DetailCounterWentBack(std::string_view detail, std::uint32_t stored,
                                  std::uint32_t got) {
  return std::string(detail) + "; counter went back: stored " + std::to_string(stored) +
         ", got " + std::to_string(got);
}

// Under a burst of sign-ins every begin records an event of its own; a transaction each would
// cost the database more than the rest of the step. Whoever finds no write under way writes
// everything queued so far, its own event included; the others wait for it or take the next turn.
struct Logger::Queue {
  std::mutex mu;
  std::condition_variable turn;
  std::vector<Waiter*> queued;
  bool writing = false;
};

struct Logger::Waiter {
  const Event* ev;
  Context::Clock::time_point deadline;
  bool done = false;
  std::optional<Error> failed{};
};

Logger::Logger(const postgres::Pool& pool, const logging::Logger& log, metrics::Counter lost)
    : pool_(&pool), log_(&log), lost_(lost), queue_(std::make_shared<Queue>()) {}

void Logger::Record(const Event& ev) const {
  // A fresh deadline rather than the request's: the row must be written even when the client
  // has already gone, and released when the database is too slow to matter.
  Waiter me{.ev = &ev, .deadline = Context::Clock::now() + writeTimeout};
  Queue& q = *queue_;
  std::unique_lock lock(q.mu);
  q.queued.push_back(&me);
  while (!me.done) {
    if (!q.writing) {
      q.writing = true;
      std::vector<Waiter*> group;
      group.swap(q.queued);
      lock.unlock();
      write(group);
      lock.lock();
      q.writing = false;
      q.turn.notify_all();
      continue;
    }
    if (q.turn.wait_until(lock, me.deadline) == std::cv_status::timeout && !me.done) {
      // Still queued behind a write that outlived this event's deadline: given up here. Once
      // taken, the write it is in ends by the earliest deadline among its events.
      if (auto it = std::find(q.queued.begin(), q.queued.end(), &me); it != q.queued.end()) {
        q.queued.erase(it);
        me.failed = Error(ErrDeadlineExceeded);
        me.done = true;
      }
    }
  }
  lock.unlock();
  if (me.failed) Failed(ev, *me.failed);
}

void Logger::write(const std::vector<Waiter*>& group) const {
  Context ctx;
  std::vector<postgres::Statement> inserts;
  for (const Waiter* w : group) {
    ctx.deadline = ctx.deadline ? std::min(*ctx.deadline, w->deadline) : w->deadline;
    inserts.push_back(Statement(*w->ev));
  }
  std::vector<std::optional<Error>> outcome(group.size());
  const auto answers = pool_->QueryBatch(inserts, ctx);
  const auto refused = std::find_if(answers.begin(), answers.end(), [](auto& a) { return !a; });
  if (refused != answers.end() && group.size() > 1 && !ctx.Done()) {
    // Nothing of the batch was stored; one refused event must not take the others with it.
    for (std::size_t i = 0; i < group.size(); ++i)
      if (auto n = pool_->Exec(inserts[i].sql, inserts[i].params, ctx); !n) outcome[i] = n.error();
  } else if (refused != answers.end()) {
    // The first failure is the cause; the rest of the batch only says it did not run.
    for (auto& o : outcome) o = refused->error();
  }
  std::lock_guard lock(queue_->mu);
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->failed = std::move(outcome[i]);
    group[i]->done = true;
  }
}

postgres::Statement Logger::Statement(const Event& ev) {
  return {kRecord, values(ev, true)};
}

Logger::Composed Logger::Along(const postgres::Statement& change, const Event& ev, When when) {
  const bool counting = when == When::Counting;
  Composed out{.sql = {}, .params = change.params};
  auto params = values(ev, !counting);
  // The event's parameters follow the change's own, which keep their numbers.
  // Typed here rather than left to be inferred through the SELECT.
  constexpr std::string_view types[] = {"bigint", "text", "text", "text", "boolean", "text"};
  std::string list;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) list += ", ";
    list += "$" + std::to_string(change.params.size() + i + 1) + "::" + std::string(types[i]);
  }
  if (counting) list += ", (SELECT count(*) FROM changed)::text";
  out.sql = "WITH changed AS (" + std::string(change.sql) + "), event AS (" +
            std::string(kInsert) + "SELECT " + list +
            (counting ? "" : " WHERE EXISTS (SELECT 1 FROM changed)") +
            ") SELECT * FROM changed";
  for (auto& p : params) out.params.push_back(std::move(p));
  return out;
}

postgres::Statement Logger::StatementByEmail(const Event& ev, std::string_view emailKey) {
  auto st = Statement(ev);
  st.sql = kRecordByEmail;
  st.params.front() = postgres::Param::Text(emailKey);
  return st;
}

void Logger::Failed(const Event& ev, const Error& e) const {
  lost_.Inc();
  log_->Warn("audit: write failed",
             {{"error", e}, {"type", ev.Type}, {"user_id", ev.UserID}, {"ip", ev.IP}});
}

}  // namespace kivaro::audit
