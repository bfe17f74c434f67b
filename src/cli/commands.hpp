#pragma once
// Each file adds its commands to the application; a command's callback leaves its exit status
// in `status`.
#include <CLI/CLI.hpp>

#include "cli/output.hpp"

namespace kivaro::cli {

void AddInviteCommands(CLI::App& app, Output& io, int& status);
void AddAccountCommands(CLI::App& app, Output& io, int& status);  // user, role, session
void AddRecoverCommand(CLI::App* user, Output& io, int& status);  // user recover
void AddRoleCommands(CLI::App* role, Output& io, int& status);    // role create, delete
void AddTrailCommands(CLI::App& app, Output& io, int& status);    // audit, purge
void AddDatabaseCommands(CLI::App& app, Output& io, int& status); // migrate, check, version

// --json on a command.
inline void AddJSONFlag(CLI::App* cmd, Output& io) {
  cmd->add_flag("--json", io.json, "Print JSON instead of a table");
}

// An age option such as "7d"; a malformed one is a usage error.
CLI::Option* AddAgeOption(CLI::App* cmd, const std::string& name, std::string& value,
                          const std::string& help);

}  // namespace kivaro::cli
