#pragma once

// The configuration an opened repository answers with, read from the sources git reads and in
// git's order, so that every value the core reads (and every rule libgit2 takes from the
// configuration: line endings, attribute and ignore files) is the one the `git` programs it runs
// see under the same environment:
//   system     the file `GIT_CONFIG_SYSTEM` names, else libgit2's; none under `GIT_CONFIG_NOSYSTEM`
//   global     the file `GIT_CONFIG_GLOBAL` names (and no XDG file), else libgit2's HOME and XDG
//              files
//   local      the repository's own `config`
//   worktree   the work tree's `config.worktree` where `extensions.worktreeConfig` is on
//   command    `GIT_CONFIG_COUNT`/`GIT_CONFIG_KEY_<n>`/`GIT_CONFIG_VALUE_<n>`, then
//              `GIT_CONFIG_PARAMETERS` (git's quoting), the last value of a key winning
// The worktree and command levels are held in memory and read-only: a value the core writes
// still goes to the repository's own file, as `git config` writes it.
//
//   QVT_TRY(read_configuration_as_git(repository.get()));   // right after opening it

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "git/types.hpp"

namespace qvt::git {

struct ConfigurationSources {
    // The variables that chose the sources, as they stood: an opening made under other values
    // reads other files or values.
    std::string environment;
    // Files read beyond the repository's own and libgit2's search paths (each may be absent).
    std::vector<std::string> files;
};

// The variables that choose the sources, as they stand now (what `ConfigurationSources::environment`
// records).
[[nodiscard]] std::string configuration_environment();

// The value `config` gives `key` (its last, where several levels set it); none where no level does.
[[nodiscard]] Result<std::optional<std::string>> config_text(git_config* config, const std::string& key);

// git's boolean of an environment variable (`git_env_bool`): `when_unset` when it is not set; empty,
// "false", "no", "off" and 0 are false; "true", "yes", "on" and other numbers true; any other text
// is `GitCommandFailed` "bad boolean config value '{}' for '{}'", as git refuses it.
[[nodiscard]] Result<bool> environment_bool(const char* name, bool when_unset);

// Gives `repository`'s configuration git's sources and order. Call it before anything reads the
// configuration. A malformed `GIT_CONFIG_COUNT` or `GIT_CONFIG_PARAMETERS`, which every `git`
// refuses too, is `GitCommandFailed` with git's words.
[[nodiscard]] Result<ConfigurationSources> read_configuration_as_git(git_repository* repository);

// The same for a configuration of no repository (libgit2's default one): no local or worktree
// level.
[[nodiscard]] Result<void> read_default_configuration_as_git(git_config* config);

}  // namespace qvt::git
