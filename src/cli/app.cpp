/*
 * Builds the command tree, parses the arguments into it, and answers the exit status. CLI11 runs a
 * command's callback inside parse, so the command groups work there with the shared io and status,
 * and status is returned afterwards. Serving waits until parse has returned.
 */
#include <iostream>

#include "cli/cli.hpp"
#include "cli/commands.hpp"

namespace kivaro::cli {

CLI::Option* AddAgeOption(CLI::App* cmd, const std::string& name, std::string& value,
                          const std::string& help) {
  static const CLI::Validator age(
      [](std::string& s) -> std::string {
        // CLI11 takes an empty string as accepted and other text as the error, so "soon" ends in
        // Run's status 2.
        return ParseAge(s) ? std::string() : "expected a number and a unit (s, m, h, d, w), such as 7d";
      },
      "AGE");
  return cmd->add_option(name, value, help)->check(age)->capture_default_str();
}

int Run(int argc, char** argv, const std::function<int()>& serve) {
  CLI::App app("Kivaro: who may see a private web site. Without a command it serves.", "kivaro");
  app.require_subcommand(0, 1);
  Output io{std::cout, std::cerr};
  int status = 0;
  bool serving = false;
  app.add_subcommand("serve", "Run the service (the default)")->callback([&] { serving = true; });
  AddInviteCommands(app, io, status);
  AddAccountCommands(app, io, status);
  AddTrailCommands(app, io, status);
  AddDatabaseCommands(app, io, status);
  // Sub-commands that only group others must name one of them. `audit` lists the trail when it
  // names none.
  for (auto* sub : app.get_subcommands({}))
    if (!sub->get_subcommands({}).empty() && sub->get_name() != "audit") sub->require_subcommand(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, std::cout, std::cerr);
    // CLI11's own codes are replaced by 2; the help exceptions derive from ParseError, so their
    // handlers come first.
    return 2;
  }
  if (serving || app.get_subcommands().empty()) return serve();
  return status;
}

}  // namespace kivaro::cli
