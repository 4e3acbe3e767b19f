#pragma once

// A Git call refused because a lock file is in the way. A process stopped while it held one leaves
// it behind, and nothing tells it from one a running Git process holds: only the user can, so the
// failure names the file and says what to check and do, and a caller that would record the failure
// as the end of its work can tell it from every other failure and leave its own state as it was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::git {

// `GitCommandFailed` "failed to lock file '{lock}' for writing; ...": the form libgit2 gives a ref
// lock, with what to do. The error carries the file, for `held_lock_path`.
[[nodiscard]] model::ModelError held_lock_error(const std::string& lock_path);

// The lock file an error of a call refused by a held lock file carries; none for any other error.
// The message names the file too, but a path may hold any text, so it is never read back from there.
[[nodiscard]] std::optional<std::string> held_lock_path(const model::ModelError& error);

// Whether `message` (an error's message, with or without a member prefix) is that of a call refused
// by a held lock file.
[[nodiscard]] bool is_held_lock_failure(std::string_view message);

// Such a failure told by a caller that knows what comes after: `message` as it is up to the advice,
// then, in place of "remove that file and run the command again", the command that removes `lock`
// (the file the failure's error carried) and `then` (the commands that go on, "…, then " before
// it). Without a lock file, or for any other message, `message` is returned as it is.
[[nodiscard]] std::string held_lock_instruction(std::string_view message, const std::optional<std::string>& lock,
                                                std::string_view then);

// The lock files in the Git directory of the checkout at `repository`: at its top (`index.lock`,
// `HEAD.lock`, …) and under `refs/` and `logs/` (a ref's or a reflog's), as absolute paths in
// name order; the engine's own advisory lock files there are not Git's. A checkout without a
// `.git` directory has none.
[[nodiscard]] model::Result<std::vector<std::filesystem::path>> lock_files_in(const filesystem::FileSystem& fs,
                                                                            const std::filesystem::path& repository);

// `text` quoted for a POSIX shell: a command built with it runs as written whatever the text holds.
[[nodiscard]] std::string shell_quoted(std::string_view text);

// Whether `text` can stand as it is inside a command a text quotes between backquotes: valid
// UTF-8 without a backquote or a control character (a newline, a tab, DEL, a C1 control, …).
[[nodiscard]] bool carried_in_quoted_command(std::string_view text);

// `text` as one word of a command a text quotes: quoted for a POSIX shell where it can be carried,
// else as `"$(printf '…')"`, the format writing each byte the text cannot carry as an octal escape,
// so that the command holds only printable UTF-8. A shell drops the newlines a command substitution
// ends with: this is for a word that cannot end in one (a ref name); any other goes through
// `command_on_arguments`.
[[nodiscard]] std::string shell_word(std::string_view text);

// `command` ("mv --", "git config --global --add safe.directory") run on `arguments`, each taken
// exactly as it is: quoted for a POSIX shell after the command where the text can carry them all,
// else handed to it by `xargs -0` from a `printf` that writes them NUL-separated, its format
// escaping each byte the text cannot carry, so the command holds only printable UTF-8.
[[nodiscard]] std::string command_on_arguments(std::string_view command, const std::vector<std::string>& arguments);

// Why this user may not create entries in the directory `shown` (`access` its bits and owner), what
// the directory is for (`what`), and the command that lets the user in, run in the place `shown` is
// named from: the owner's bits for its owner, the group's for one of its group, everyone's for any
// other ("permission denied: this user (uid 1002) may not write in '.qvt/merge' (mode 2755, owner
// uid 1001, group gid 1001), ...; `chmod g+rwx '.qvt/merge'` run by its owner (uid 1001) lets this
// user in, then run the command again").
[[nodiscard]] std::string unwritable_directory_text(const std::string& shown, const filesystem::FsWriteAccess& access,
                                                    std::string_view what);

// How a quoted command takes the paths it acts on.
enum class PathsTaken : std::uint8_t {
    Pathspecs,   // a Git command reading pathspecs: each taken literally, never as a glob
    IndexPaths,  // `git update-index`, which reads paths as they are
    Removal,     // `rm -f`
};

// The one rule for every command a text quotes that names paths: `command` ("stash push
// --include-untracked", "update-index --no-skip-worktree"; for `Removal` nothing) acting on exactly
// `paths`, which nothing in the command runs or reads as a pattern. Paths a text can carry are
// quoted for a POSIX shell after "--"; when one cannot be carried, every path is handed to the
// command on its standard input, NUL-separated, by a `printf` whose format writes each byte the
// text cannot carry as an octal escape, so the command holds only printable UTF-8 (a removal by
// `command_on_arguments`).
[[nodiscard]] std::string command_on_paths(std::string_view command, const std::vector<std::string>& paths,
                                           PathsTaken taken = PathsTaken::Pathspecs);

// The way of a path where the user put what is neither a file, a link nor a directory (a FIFO, a
// socket, a device), which Git can neither stash, stage nor read: "'<path>' is neither …; remove it
// and take the tracked file back from the index: `rm -- '<path>'` then `git checkout -- '<path>'`".
// `stages` holds bit n where the index holds the path at stage n: stage 0 is taken back as it is
// staged; a path in conflict as its conflict (both sides merged again with conflict markers, or the
// one side the index holds); a path the index holds at no stage, or only as the base of a conflict
// both sides deleted, is removed alone. The caller says what comes after.
[[nodiscard]] std::string unkept_kind_way(const std::string& path, unsigned stages);

// The command that removes `locks`, by the same rule.
[[nodiscard]] std::string lock_removal_command(const std::vector<std::filesystem::path>& locks);

// The lock files of a checkout (`shown` names it as the user knows it) and the command that
// removes them once no Git process runs there. Empty without lock files.
[[nodiscard]] std::string left_locks_notice(const std::vector<std::filesystem::path>& locks, std::string_view shown);

// The same as the first step of an instruction whose next command is a Git command in that
// checkout, which would fail on the files: "…; then ". Empty without lock files.
[[nodiscard]] std::string lock_removal_step(const std::vector<std::filesystem::path>& locks, std::string_view shown);

}  // namespace qvt::git
