#pragma once

// The files a workspace root carries for coding agents: the managed instruction file
// `AGENTS_QVT.md` (with a header holding the SHA-256 of its body, so that an unedited copy of
// any build can be told from a hand edit), the user's `AGENTS.md` (which only has to point at
// it), and `.claude/settings.json` (whose deny list must forbid edits under `qvt.conf/`).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "model/error.hpp"

namespace qvt::commands::membership {

inline constexpr std::string_view agents_qvt_file = "AGENTS_QVT.md";
inline constexpr std::string_view agents_file = "AGENTS.md";
inline constexpr std::string_view claude_settings_file = ".claude/settings.json";
inline constexpr std::string_view agents_reference_sentence =
    "Read and follow `AGENTS_QVT.md` before doing any work in this workspace.";
inline constexpr std::string_view managed_header_prefix = "<!-- qvt-managed-file: sha256=";
inline constexpr std::string_view managed_header_suffix = " -->";

// The built-in body of `AGENTS_QVT.md`.
[[nodiscard]] std::string_view managed_agents_qvt_body();
// Header line with the body's digest, an empty line, the body.
[[nodiscard]] model::Result<std::string> managed_agents_qvt_contents();
// Whether a text is an unedited managed file of some build: trusted header, matching digest.
[[nodiscard]] model::Result<bool> is_trusted_managed_file(std::string_view text);

// The new text of `AGENTS.md`, or none when a line of it already is the reference sentence.
[[nodiscard]] std::optional<std::string> agents_with_qvt_reference(const std::optional<std::string>& existing);

// PermissionDenied for an `AGENTS_QVT.md` that the system did not write (unless forced), and
// read errors of both files. Writes nothing.
[[nodiscard]] model::Result<void> preflight_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& root,
                                                                         bool force);

// ---- .claude/settings.json -----------------------------------------------------------------

inline constexpr std::string_view required_deny_rule = "Edit(/qvt.conf/**)";

struct ClaudeSettingsUpdate {
    enum class Kind : std::uint8_t { Created = 0, Updated = 1, AlreadyPresent = 2, LeftUntouched = 3 };
    Kind kind = Kind::AlreadyPresent;
    std::string reason;  // LeftUntouched only

    // "left .claude/settings.json untouched ({reason}); add Edit(/qvt.conf/**) to its
    // permissions.deny by hand" for LeftUntouched; none otherwise.
    [[nodiscard]] std::optional<std::string> warning() const;
};

// Makes sure the settings file denies edits under `qvt.conf/`, keeping everything else in it;
// a file that cannot be amended safely is left alone. With `no_write` nothing is written.
[[nodiscard]] model::Result<ClaudeSettingsUpdate> ensure_claude_settings_in(const filesystem::FileSystem& fs,
                                                                            const std::filesystem::path& root,
                                                                            bool no_write);

// ---- the bootstrap as a whole ----------------------------------------------------------------

struct BootstrapOutcome {
    std::vector<std::string> warnings;
};

// Writes and stages the three files and adopts the conf-integrity marker; nothing is committed.
[[nodiscard]] model::Result<BootstrapOutcome> ensure_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                                                  const git::GitLocalWork& work,
                                                                                  const std::filesystem::path& root,
                                                                                  bool force);

// Writes a marker when there is none, stages it when it exists; a warning when it is unreadable.
[[nodiscard]] model::Result<std::optional<std::string>> adopt_conf_integrity_in(const filesystem::FileSystem& fs,
                                                                                const git::GitLocalWork& work,
                                                                                const std::filesystem::path& root);

}  // namespace qvt::commands::membership
