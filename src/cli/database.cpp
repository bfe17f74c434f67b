// kivaro migrate; kivaro check; kivaro version
#include "cli/commands.hpp"
#include "config/config.hpp"
#include "redis/client.hpp"
#include "schema/schema.hpp"

namespace kivaro::cli {
namespace {

namespace json = boost::json;

// Opens the pool without the schema check, since that check would refuse the very database this
// command is there to update. An empty change list is a success too: exit status 0, `changes` as
// an empty array, and a sentence in place of the list.
int migrate(const Output& io) {
  auto pool = OpenDatabase(false);
  if (!pool) return io.Failed(pool.error().message());
  auto changes = schema::Migrate(Context::WithTimeout(kCommandTimeout), **pool);
  if (!changes) return io.Failed(changes.error().message() + " (nothing was changed)");
  json::array arr;
  std::string text;
  for (const auto& c : *changes) {
    arr.push_back(json::value(c));
    text += c + "\n";
  }
  if (changes->empty()) text = "the schema is up to date; nothing changed\n";
  return io.Done(json::object{{"changes", arr}}, text);
}

// Tests each part instead of stopping at the first failure. Every path through the PostgreSQL
// branches adds both a postgres and a schema line, so the report has four lines whatever fails.
int check(const Output& io) {
  struct Line {
    std::string name, detail;
    bool ok;
  };
  std::vector<Line> lines;
  auto cfg = config::Load();
  // What the service would warn about at start passes, but is said here too.
  std::string detail = cfg ? "ok" : cfg.error().message();
  if (cfg)
    for (const auto& w : config::Warnings(*cfg)) detail += "; warning: " + w;
  // Warnings lengthen the detail but leave `ok` true: only a failed Load turns this line, and with
  // it the exit status, to failure.
  lines.push_back({"config", detail, cfg.has_value()});
  // The stores are reached with whatever the settings say, even when another setting is wrong.
  const auto read = config::Read();
  // PostgreSQL, the schema query and Redis share this one context, with ten seconds in place of
  // kCommandTimeout.
  const auto ctx = Context::WithTimeout(std::chrono::seconds(10));
  if (read.PostgresDSN.empty()) {
    lines.push_back({"postgres", "KIVARO_POSTGRES_DSN is required", false});
    lines.push_back({"schema", "not checked", false});
  } else if (auto pool = postgres::Pool::New(ctx, read.PostgresDSN, {.max_conns = 1}); !pool) {
    lines.push_back({"postgres", pool.error().message(), false});
    lines.push_back({"schema", "not checked", false});
  } else {
    lines.push_back({"postgres", "ok", true});
    auto missing = schema::Missing(ctx, **pool);
    if (!missing) {
      lines.push_back({"schema", missing.error().message(), false});
    } else if (!missing->empty()) {
      std::string cols;
      for (const auto& m : *missing) cols += (cols.empty() ? "" : ", ") + m;
      lines.push_back({"schema", std::string(schema::ErrOutOfDate.message) + " (missing " + cols + ")", false});
    } else {
      lines.push_back({"schema", "ok", true});
    }
    (*pool)->Close();
  }
  if (auto rc = redis::Client::New(ctx, read.RedisAddr, read.RedisPassword); !rc) {
    lines.push_back({"redis", rc.error().message(), false});
  } else {
    lines.push_back({"redis", "ok", true});
    (*rc)->Close();
  }
  bool all = true;
  json::array arr;
  for (const auto& l : lines) {
    all = all && l.ok;
    arr.push_back(json::object{{"detail", l.detail}, {"name", l.name}, {"ok", l.ok}});
  }
  std::string text;
  for (const auto& l : lines) text += l.name + ": " + l.detail + "\n";
  (void)io.Done(json::object{{"checks", arr}, {"ok", all}}, text);
  // Done prints the report on standard output and returns 0 even when a check failed, so its
  // result is dropped and the status comes from `all`.
  return all ? 0 : 1;
}

}  // namespace

void AddDatabaseCommands(CLI::App& app, Output& io, int& status) {
  auto* m = app.add_subcommand("migrate", "Bring the database up to what this version needs");
  AddJSONFlag(m, io);
  m->callback([&io, &status] { status = migrate(io); });

  auto* c = app.add_subcommand("check", "Check the settings, PostgreSQL, Redis and the schema");
  AddJSONFlag(c, io);
  c->callback([&io, &status] { status = check(io); });

  auto* v = app.add_subcommand("version", "Print the version");
  AddJSONFlag(v, io);
  v->callback([&io, &status] {
    // Needs neither settings nor a database. KIVARO_VERSION has to expand to a string literal,
    // because the text is made by joining adjacent literals.
    status = io.Done(json::object{{"version", KIVARO_VERSION}}, "kivaro " KIVARO_VERSION "\n");
  });
}

}  // namespace kivaro::cli
