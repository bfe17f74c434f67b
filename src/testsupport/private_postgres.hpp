#pragma once
// A throwaway PostgreSQL 15 server of the test binary's own, on a free loopback port, for tests
// that stop and start the database under a running service. Superuser "postgres" with a random
// password over TCP; trust over its private socket directory only.
//
//   auto pg = testsupport::PrivatePostgres::New();   // ~0.5 s after the first run on a machine
//   ASSERT_TRUE(pg) << pg.error().message();
//   auto pool = postgres::Pool::New({}, (*pg)->DSN());
//   (*pg)->Stop();  ...  (*pg)->Start();              // same port, same data
//
// The server is a child of the thread that started it and the kernel stops it if that thread's
// process dies, so start it from the test's main thread.
#include <memory>
#include <string>

#include "common/error.hpp"
#include "testsupport/private_server.hpp"

namespace kivaro::testsupport {

class PrivatePostgres : public PrivateServer {
 public:
  // A fresh cluster (copied from a cached, once-initialised template) started on a free port.
  [[nodiscard]] static Result<std::unique_ptr<PrivatePostgres>> New();

  // After Stop: the same data on the same port. Stop is a fast shutdown: open connections are
  // closed by the server.
  [[nodiscard]] Status Start() override;

  // URL form, superuser, over TCP with the password.
  std::string DSN(std::string_view database = "postgres") const;
  // Creates `name` (if missing) and loads db/schema.sql into it.
  [[nodiscard]] Status CreateDatabaseWithSchema(std::string_view name);

 private:
  PrivatePostgres() = default;
};

// Runs a script of one or more statements over a fresh connection (simple protocol, so several
// statements separated by ";" are fine). Notices are dropped.
[[nodiscard]] Status RunScript(std::string_view dsn, std::string_view sql);
// The text of db/schema.sql from this source tree.
[[nodiscard]] Result<std::string> SchemaSQL();

}  // namespace kivaro::testsupport
