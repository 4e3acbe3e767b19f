/*
 * Tracks and repairs member registrations that were interrupted between their steps. A file inside
 * a checkout's own Git directory names the member being registered; while it is present the
 * checkout counts as unfinished. Removal deletes such a checkout only when the manifest has no
 * matching entry, while finishing compares the checkout with the lock, the marker, the exclude
 * block and the root's index, then redoes what is lacking. The marker is cleared last, so a run
 * stopped earlier can be repeated. Small manifest lookups and a check for a held root index lock
 * support the commands that register members.
 */
#include "commands/membership/detail/registration.hpp"

#include <algorithm>

#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"
#include "commands/membership/source_identity.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "git/lock_failure.hpp"
#include "records/durable_write.hpp"
#include "records/exclude_block.hpp"
#include "records/store.hpp"
#include "records/text_files.hpp"

namespace qvt::commands::membership::detail {

namespace fs = std::filesystem;

namespace {

fs::path marker_path(const fs::path& repository) {
    return repository / ".git" / std::string(unregistered_marker);
}

// Whether the root's index holds the manifest as it is on disk: the staging of `qvt.conf` is a
// registration's step too, and one a kill inside it leaves undone (the records all written).
model::Result<bool> manifest_staged_in(const filesystem::FileSystem& fs, const git::GitReader& git, const fs::path& root) {
    // The candidate is the manifest's text as read from disk now, not the parsed artifact the
    // callers hold. With no manifest on disk nothing can be staged, so the answer is false rather
    // than an error.
    const std::optional<std::string> manifest =
        QVT_TRY(records::read_optional_text_in(fs, root / records::manifest_relative_path));
    if (!manifest) {
        return false;
    }
    return git.index_entries_match_candidate_files(
        root.string(), {git::GitCandidateFile{std::string(records::manifest_relative_path), *manifest}}, {});
}

}  // namespace

// Yields the member id from the marker, or nullopt when there is no marker or `.git` is not a
// directory, as in a linked worktree where it is a file. The kind check comes first so that the
// marker is looked up only below a real Git directory.
model::Result<std::optional<std::string>> marked_member_in(const filesystem::FileSystem& fs, const fs::path& repository) {
    auto dot_git = fs.metadata(repository / ".git");
    if (!dot_git || dot_git->kind != filesystem::FsKind::Directory) {
        return std::optional<std::string>();
    }
    std::optional<std::string> text = QVT_TRY(records::read_optional_text_in(fs, marker_path(repository)));
    if (text) {
        // Marking writes the id plus a newline, so "abc\n" on disk comes back as "abc" and
        // compares equal to a manifest id. A marker holding nothing but newlines becomes an empty
        // string, which still counts as marked because the optional has a value.
        while (!text->empty() && text->back() == '\n') {
            text->pop_back();
        }
    }
    return text;
}

model::Result<void> mark_unregistered_in(const filesystem::FileSystem& fs, const fs::path& repository,
                                         const std::string& member_id) {
    // Only a repository whose Git directory is its own `.git` is marked (and so ever removed).
    auto dot_git = fs.metadata(repository / ".git");
    // Success here does not prove that a marker was written: an unsuitable `.git` is skipped
    // without an error.
    if (!dot_git || dot_git->kind != filesystem::FsKind::Directory) {
        return {};
    }
    return records::write_atomic_in(fs, marker_path(repository), member_id + "\n");
}

// Can be repeated: a marker that is already gone, or a `.git` that is a file and so cannot contain
// one, counts as cleared. Other I/O errors are returned, since the marker may then still be there.
model::Result<void> clear_unregistered_in(const filesystem::FileSystem& fs, const fs::path& repository) {
    auto removed = fs.remove_file(marker_path(repository));
    if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound &&
        removed.error().kind() != filesystem::IoErrorKind::NotADirectory) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    return {};
}

// Deletes the whole tree at `target`, but only if it carries a marker and the manifest does not
// list that id at that path. An unmarked directory is left alone and reported as success.
model::Result<void> remove_unregistered_leftover_in(const filesystem::FileSystem& fs, const fs::path& root,
                                                    const records::ManifestArtifact& manifest, const fs::path& target) {
    const std::optional<std::string> marked = QVT_TRY(marked_member_in(fs, target));
    if (!marked) {
        return {};
    }
    // The comparison is textual and resolves no links, so `target` has to be spelled beneath
    // `root` in the same form; otherwise a listed member would not be recognised and its checkout
    // would be removed.
    const std::string path = target.lexically_relative(root).generic_string();
    // Id and path must both match. If the marker says "abc" and the target is `libs/a`, an entry
    // "abc" at `libs/a` keeps the tree, while "abc" at `libs/b` does not. Inactive entries count
    // too.
    const bool listed = std::any_of(manifest.members.begin(), manifest.members.end(),
                                    [&](const records::ManifestMember& m) { return m.id == *marked && m.path == path; });
    if (listed) {
        return {};
    }
    auto removed = fs.remove_tree(target);
    if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
        return std::unexpected(filesystem::io_error(removed.error()));
    }
    return {};
}

// The pointer refers into `manifest.members`, so it is valid only until that vector changes or the
// manifest is destroyed. Null means that no active member has this exact path; an inactive one
// there is ignored.
const records::ManifestMember* active_entry_at(const records::ManifestArtifact& manifest, const std::string& path) {
    for (const records::ManifestMember& member : manifest.members) {
        if (member.active && member.path == path) {
            return &member;
        }
    }
    return nullptr;
}

records::ManifestArtifact without_entry(const records::ManifestArtifact& manifest, const records::ManifestMember& entry) {
    records::ManifestArtifact rest = manifest;
    std::erase_if(rest.members, [&](const records::ManifestMember& m) { return m.id == entry.id; });
    return rest;
}

// Returns nullopt when there is no repository to work with or nothing is left to do, and a value
// only after the remaining steps have succeeded. The manifest is taken as already containing
// `entry` and is not written here.
model::Result<std::optional<FinishedRegistration>> finish_cut_short_registration_in(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work, const fs::path& root,
    const records::ManifestArtifact& manifest, const records::ManifestMember& entry) {
    const fs::path checkout = root / entry.path;
    if (!QVT_TRY(git.is_repository(checkout.string()))) {
        return std::optional<FinishedRegistration>();
    }
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_or_empty_in(fs, root, manifest.workspace.id));
    const auto recorded = lock.members.find(entry.id);
    const bool marked = QVT_TRY(marked_member_in(fs, checkout)).has_value();
    // The boundary is refreshed last: a block without the member's rule is a registration cut short.
    const records::ExcludeCandidate exclude = QVT_TRY(records::workspace_exclude_candidate_in(fs, git, root, manifest, lock));
    // The newlines around the rule make it match a whole line, so a rule that merely begins with
    // the same text, such as one for a longer path, is not taken for this member's.
    const std::string rule = "\n" + QVT_TRY(records::member_exclude_rule(entry.path)) + "\n";
    const bool excluded = exclude.old_text.find(rule) != std::string::npos;
    // The index comparison stands last, so Git is asked about staging only when the cheaper signs
    // all say the registration is complete.
    if (recorded != lock.members.end() && !marked && excluded &&
        QVT_TRY(manifest_staged_in(fs, git, root))) {
        return std::optional<FinishedRegistration>();
    }
    FinishedRegistration finished;
    // Head and status are read before the first write, so a checkout Git cannot read leaves the
    // lock as it was.
    finished.head = QVT_TRY(git.head(checkout.string()));
    finished.status = QVT_TRY(git.status(checkout.string()));
    if (recorded == lock.members.end()) {
        finished.row = framework::resolved_member(entry, finished.head, finished.status);
        lock.members[entry.id] = finished.row;
        QVT_TRY(records::store::write_lock_in(fs, root, lock));
    } else {
        // An existing lock row is kept as recorded, even if the checkout has moved since; only a
        // missing row is built from the present head. `recorded` is still valid because this
        // branch does not modify the lock.
        finished.row = recorded->second;
    }
    QVT_TRY(framework::sync_workspace_boundary_in(fs, git, work, root, manifest, lock));
    // Must stay after the lock and boundary writes: if either fails, the marker remains and the
    // next run still sees an unfinished registration.
    QVT_TRY(clear_unregistered_in(fs, checkout));
    return std::optional<FinishedRegistration>(std::move(finished));
}

// Wraps the finishing step in a response. Nullopt passes through as "nothing to finish", which
// leaves the caller to give its own answer for a member that is already registered.
model::Result<std::optional<protocol::ResponseEnvelope>> finish_same_registration_in(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work, const fs::path& root,
    const records::ManifestArtifact& manifest, const records::ManifestMember& entry,
    const operation::OperationContext& context) {
    const std::optional<FinishedRegistration> finished =
        QVT_TRY(finish_cut_short_registration_in(fs, git, work, root, manifest, entry));
    if (!finished) {
        return std::optional<protocol::ResponseEnvelope>();
    }
    protocol::ResponseEnvelope envelope = operation::response_envelope(
        context, protocol::AggregateStatus::Ok,
        {ok_member(entry, finished->row, finished->head, finished->status, protocol::MemberStatus::Ok)});
    envelope.meta.message =
        "finished registering " + entry.id + " at " + entry.path + ", which a stopped run left unfinished";
    return std::optional<protocol::ResponseEnvelope>(std::move(envelope));
}

model::Result<void> require_root_index_unlocked_in(const filesystem::FileSystem& fs, const fs::path& root) {
    const fs::path lock = root / ".git" / "index.lock";
    // A successful lookup is enough to refuse; the lock file is neither read nor removed.
    if (fs.metadata(lock)) {
        return std::unexpected(git::held_lock_error(lock.string()));
    }
    return {};
}

}  // namespace qvt::commands::membership::detail
