#pragma once

// The record of a commit run in progress, `.qvt/commit-in-progress.yml`: written before the
// run's first commit and removed once its last step is done. A run stopped in between (killed,
// or failed at a commit) leaves it, and the next commit finishes that run first, with its own
// message and identity, so the members' commits, the lock, the marker and the root end up as one
// finished workspace commit.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/member_git/commit_identity.hpp"
#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::commands::member_git {

inline constexpr std::string_view commit_journal_relative_path = ".qvt/commit-in-progress.yml";

struct CommitJournal {
    std::string message;  // every commit of the run uses it as it is
    bool all = false;
    bool root_selected = false;
    bool commit_root = false;
    std::vector<std::string> selected;  // the selected members' identifiers, in selection order
    // The members with changes, in commit order, each with its HEAD commit before the run.
    std::vector<std::pair<std::string, std::optional<std::string>>> changed;
    std::optional<std::string> root_before;  // the root's HEAD commit before the run
    std::optional<CommitMarkerContext> marker;

    friend bool operator==(const CommitJournal&, const CommitJournal&) = default;
};

[[nodiscard]] model::Result<std::string> render_commit_journal(const CommitJournal& journal);
// InvalidRequest naming what is wrong with the text.
[[nodiscard]] model::Result<CommitJournal> parse_commit_journal(std::string_view text);

// Durable: a later run finds the journal whatever happens after this returns.
[[nodiscard]] model::Result<void> write_commit_journal_in(const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& root,
                                                          const CommitJournal& journal);
// None when there is no journal; a journal that cannot be read is an error naming its path.
[[nodiscard]] model::Result<std::optional<CommitJournal>> read_commit_journal_in(const filesystem::FileSystem& fs,
                                                                                 const std::filesystem::path& root);
[[nodiscard]] model::Result<void> remove_commit_journal_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& root);

}  // namespace qvt::commands::member_git
