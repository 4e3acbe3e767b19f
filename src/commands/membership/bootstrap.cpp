/*
 * Brings a workspace root's bootstrap files up to date and stages them.
 * `ensure_workspace_bootstrap_files_in` keeps a fixed order: the preflight, which may refuse; the
 * removal of temporaries a stopped creation left; the reads; then the writes, with the integrity
 * marker last. Problems that need not stop the run come back as warnings in the outcome, the
 * others as errors, and an error does not undo the writes before it.
 */
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/conf_integrity.hpp"
#include "records/durable_write.hpp"
#include "records/text_files.hpp"
#include "commands/membership/workspace_bootstrap.hpp"
#include "commands/membership/detail/creation_journal.hpp"

namespace qvt::commands::membership {

// A missing marker is written, and an unreadable one is left alone and reported as a warning; on
// another verdict the marker on disk is not changed. Whatever the verdict, a marker that exists is
// then staged.
model::Result<std::optional<std::string>> adopt_conf_integrity_in(const filesystem::FileSystem& fs,
                                                                  const git::GitLocalWork& work,
                                                                  const std::filesystem::path& root) {
    std::optional<std::string> warning;
    const records::ConfIntegrityVerdict verdict = records::conf_integrity::inspect_conf_integrity_in(fs, root);
    if (std::holds_alternative<records::ConfIntegrityVerdict::Missing>(verdict.value)) {
        QVT_TRY(records::conf_integrity::refresh_conf_integrity_marker_in(fs, root));
    } else if (std::holds_alternative<records::ConfIntegrityVerdict::Unreadable>(verdict.value)) {
        warning = verdict.warning();
    }
    // Asked after the refresh, so a marker made just now is staged too and no absent path is
    // handed to the staging.
    if (QVT_TRY(records::path_exists_in(fs, root / records::conf_integrity_path))) {
        QVT_TRY(work.stage_paths_forced(root.string(), {std::string(records::conf_integrity_path)}));
    }
    return warning;
}

namespace {

// Listing is best effort: a directory that is missing or cannot be listed counts as having nothing
// to remove. A file that was found and cannot be removed is an error.
model::Result<void> remove_entries_in(const filesystem::FileSystem& fs, const std::filesystem::path& directory,
                                      const std::function<bool(std::string_view)>& stopped_write) {
    auto handle = fs.open_directory(directory);
    if (!handle) {
        return {};
    }
    auto names = fs.directory_names(*handle);
    if (!names) {
        return {};
    }
    std::vector<std::string> stopped;
    while (auto name = (*names)->next()) {
        // A listing that breaks off ends the search, but the names collected so far are still
        // removed.
        if (!*name) {
            break;
        }
        if (stopped_write(**name)) {
            stopped.push_back(std::move(**name));
        }
    }
    // Removal waits until the listing is done, so the directory is not changed while it is being
    // read. A file already gone counts as removed.
    for (const std::string& name : stopped) {
        auto removed = fs.remove_file(directory / name);
        if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
    }
    return {};
}

// What stopped runs of the creation left in the root, as its journal names them: the temporaries
// of a bootstrap file's writes and the probe of the root repository's making. The callers hold the
// workspace, and the repository exists: no running write owns one. Without a journal (a bootstrap
// outside a creation) nothing is taken for a leftover.
model::Result<void> remove_stopped_temporaries_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::optional<detail::CreationRuns> runs = QVT_TRY(detail::read_creation_journal_in(fs, root));
    if (!runs) {
        return {};
    }
    QVT_TRY(remove_entries_in(fs, root, [&](std::string_view entry) { return runs->left_probe(entry); }));
    for (std::string_view file : {agents_qvt_file, agents_file, claude_settings_file}) {
        const std::filesystem::path target = root / file;
        const std::string name = target.filename().string();
        // Temporaries are looked for in the target's own directory and matched with its file name,
        // so targets that share a directory are told apart. A directory not made yet gives no
        // entries and no error.
        QVT_TRY(remove_entries_in(fs, target.parent_path(),
                                  [&](std::string_view entry) { return runs->left_temporary(entry, name); }));
    }
    return {};
}

}  // namespace

// `force` goes only to the preflight; once that has passed, a managed file that differs is
// overwritten without a further question.
model::Result<BootstrapOutcome> ensure_workspace_bootstrap_files_in(const filesystem::FileSystem& fs,
                                                                    const git::GitLocalWork& work,
                                                                    const std::filesystem::path& root, bool force) {
    QVT_TRY(preflight_workspace_bootstrap_files_in(fs, root, force));
    QVT_TRY(remove_stopped_temporaries_in(fs, root));
    const std::string managed = QVT_TRY(managed_agents_qvt_contents());
    // Both files are read before the first of the writes below, so a failed read leaves the
    // bootstrap files as they were.
    const std::optional<std::string> current_managed = QVT_TRY(records::read_optional_text_in(fs, root / agents_qvt_file));
    const std::optional<std::string> current_agents = QVT_TRY(records::read_optional_text_in(fs, root / agents_file));
    const std::optional<std::string> new_agents = agents_with_qvt_reference(current_agents);

    BootstrapOutcome outcome;
    const ClaudeSettingsUpdate settings = QVT_TRY(ensure_claude_settings_in(fs, root, false));
    if (auto warning = settings.warning()) {
        outcome.warnings.push_back(std::move(*warning));
    }

    // An empty optional is unequal to a string, so a missing file is written as well; an equal
    // text is not rewritten.
    if (current_managed != managed) {
        QVT_TRY(records::write_atomic_in(fs, root / agents_qvt_file, managed));
    }
    // Staged even when nothing was rewritten, so a copy that is on disk but not yet in the index
    // is picked up.
    if (QVT_TRY(records::path_exists_in(fs, root / agents_qvt_file))) {
        QVT_TRY(work.stage_paths_forced(root.string(), {std::string(agents_qvt_file)}));
    }
    // Unlike the managed file, this one is staged only when the sentence was just added.
    if (new_agents) {
        QVT_TRY(records::write_atomic_in(fs, root / agents_file, *new_agents));
        QVT_TRY(work.stage_paths_forced(root.string(), {std::string(agents_file)}));
    }
    // Settings that already held the rule or were left untouched are not staged, so the user's own
    // changes there stay out of the index.
    const bool settings_written = settings.kind == ClaudeSettingsUpdate::Kind::Created ||
                                  settings.kind == ClaudeSettingsUpdate::Kind::Updated;
    if (settings_written && QVT_TRY(records::path_exists_in(fs, root / claude_settings_file))) {
        QVT_TRY(work.stage_paths_forced(root.string(), {std::string(claude_settings_file)}));
    }
    if (auto warning = QVT_TRY(adopt_conf_integrity_in(fs, work, root))) {
        outcome.warnings.push_back(std::move(*warning));
    }
    return outcome;
}

}  // namespace qvt::commands::membership
