#include "commands/member_git/commit.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "git/ref_names.hpp"
#include "records/encoding.hpp"
#include "records/store.hpp"
#include "commands/framework/conf_gate.hpp"
#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/marker_time.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "commands/member_git/commit_identity.hpp"
#include "commands/member_git/commit_journal.hpp"
#include "git/lock_failure.hpp"
#include "git/stage_check.hpp"

namespace qvt::commands::member_git {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// A failure inside one repository says which one it was.
template <typename T>
model::Result<T> in_repository(model::Result<T> result, const std::string& id, const std::string& path) {
    if (!result) {
        return std::unexpected(std::move(result).error().with_member(id, path));
    }
    return result;
}

// Index changes count; with `all`, changes of tracked files in the work tree too. Untracked,
// ignored and conflicted entries never make a commit.
bool has_commit_changes(const git::GitStatus& status, bool all) {
    return status.staged > 0 || (all && status.unstaged > 0);
}

// The steps of a run after its member commits: the lock pins the selected members' heads, the
// marker records them, the root's index takes both and the root is committed; then the journal
// goes. Re-running them for a run a crash stopped writes what that run would have written. The
// marker and the root commit are timed at `now_ms`, the request's clock.
model::Result<protocol::CommitResponse> finish_commit_run(const filesystem::FileSystem& fs_service,
                                                          const git::GitReader& git, const git::GitLocalWork& work,
                                                          operation::RequestClock now_ms,
                                                          const fs::path& root,
                                                          const records::ManifestArtifact& manifest,
                                                          const records::LockArtifact& lock,
                                                          const operation::OperationContext& context,
                                                          const CommitJournal& run,
                                                          const std::vector<std::string>& committed) {
    records::LockArtifact working = lock;
    // The committed members' checkouts are read once: the marker takes their rows as the lock
    // does, nothing having moved since.
    records::ResolvedMembers seen_committed;
    if (!committed.empty()) {
        const records::ResolvedMembers observed =
            QVT_TRY(framework::observed_member_map(fs_service, git, root, manifest, lock, run.selected));
        working = QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
        for (const auto& [id, row] : observed) {
            working.members.insert_or_assign(id, row);
            if (std::find(committed.begin(), committed.end(), id) != committed.end()) {
                seen_committed.insert_or_assign(id, row);
            }
        }
        QVT_TRY(records::store::write_lock_in(fs_service, root, working));
    }

    bool marker_written = false;
    if (run.marker && run.root_selected) {
        records::MarkerArtifact marker;
        marker.schema = std::string(records::marker_schema_v0);
        marker.qvt_commit_id = run.marker->commit_id;
        marker.workspace_id = run.marker->workspace_id;
        marker.origin_url_hash = run.marker->origin_url_hash;
        marker.created_at = framework::marker_time(now_ms());
        marker.created_by.actor_id = framework::created_by(context);
        marker.root.path = ".";
        marker.root.before_commit = run.marker->root_head.commit;
        marker.root.branch = run.marker->root_head.detached ? std::nullopt : run.marker->root_head.branch;
        marker.selected_targets = selected_marker_targets(run.selected, run.root_selected);
        marker.committed_targets = committed;
        marker.committed_targets.emplace_back(framework::root_target_key);
        marker.members = QVT_TRY(
            marker_member_map(git, root, manifest.members, working.members, run.selected, seen_committed));
        QVT_TRY(records::store::write_marker_in(fs_service, root, marker));
        marker_written = true;
    }

    if (!committed.empty() || marker_written) {
        QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, work, root, manifest, working));
    }
    std::optional<std::string> root_commit;
    if (run.commit_root) {
        root_commit = QVT_TRY(in_repository(work.commit(root.string(), run.message, run.all, now_ms()),
                                            std::string(framework::root_target_key), "."));
    }
    QVT_TRY(remove_commit_journal_in(fs_service, root));

    std::vector<protocol::MemberResponse> rows;
    if (!committed.empty()) {
        const records::LockArtifact written = QVT_TRY(records::store::read_lock_in(fs_service, root));
        rows = framework::locked_member_responses(manifest, written.members);
    }
    if (root_commit) {
        rows.push_back(QVT_TRY(root_commit_response(git, root, *root_commit)));
    }
    protocol::CommitResponse response;
    response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, std::move(rows));
    return response;
}

// The commit another process made of a member's changes after this run found them: HEAD moved on
// from where the run found it, and nothing is left to commit. None where the member still holds
// changes or never moved (its commit truly failed).
model::Result<std::optional<std::string>> committed_elsewhere(const git::GitReader& git, const std::string& path,
                                                              const std::optional<std::string>& found_at, bool all) {
    const git::GitHeadState head = QVT_TRY(git.head(path));
    if (!head.commit || head.commit == found_at || has_commit_changes(QVT_TRY(git.status(path)), all)) {
        return std::optional<std::string>{};
    }
    return head.commit;
}

// The lock, the marker and the journal are UTF-8 documents: a branch whose name Git takes but is
// not UTF-8 cannot be recorded in them. Refused before anything moves, naming the repository, the
// branch as Git shows it and a rename that works as written.
model::Result<void> refuse_unrecordable_branch(const git::GitReader& git, const fs::path& repository,
                                               const std::string& id, const std::string& path) {
    const git::GitHeadState head = QVT_TRY(in_repository(git.head(repository.string()), id, path));
    if (!head.branch || base::valid_utf8(*head.branch)) {
        return {};
    }
    std::string renamed = base::escaped_invalid_utf8(*head.branch);
    std::replace(renamed.begin(), renamed.end(), '\\', '-');
    const std::string new_name = git::valid_branch_name(renamed) ? git::shell_word(renamed) : "<new-name>";
    return std::unexpected(
        model::ModelError(ErrorCode::InvalidRequest,
                          "branch " + base::shown_name(*head.branch) +
                              " is not UTF-8, which the workspace lock and commit marker cannot record; rename it "
                              "with `git -C " + git::shell_word(path) + " branch -m " +
                              git::shell_word(*head.branch) + " " + new_name + "` and commit again")
            .with_member(id, path));
}

// A member's own refusal of its commit (a failing hook, signing, no identity) ends the run there
// and is the member's: the commits made before it are pinned in the lock (staged in the root, as
// a run without the root leaves them), no marker and no root commit are made, and the run's
// journal goes, so the next commit, of these members or of others, runs on its own. The answer
// names the member, what the run left and the way on.
// Answers the refusal to give, or the error that kept the run from being settled (its journal
// then stays for the next commit).
model::Result<model::ModelError> settle_refused_commit(const filesystem::FileSystem& fs_service,
                                                       const git::GitReader& git, const git::GitLocalWork& work,
                                                       const fs::path& root,
                                                       const records::ManifestArtifact& manifest,
                                                       const records::LockArtifact& lock,
                                                       const std::vector<std::string>& committed,
                                                       const records::ManifestMember& refused,
                                                       model::ModelError error) {
    if (!committed.empty()) {
        const records::ResolvedMembers observed =
            QVT_TRY(framework::observed_member_map(fs_service, git, root, manifest, lock, committed));
        records::LockArtifact working =
            QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
        for (const auto& [id, row] : observed) {
            working.members.insert_or_assign(id, row);
        }
        QVT_TRY(records::store::write_lock_in(fs_service, root, working));
        QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, work, root, manifest, working));
    }
    QVT_TRY(remove_commit_journal_in(fs_service, root));
    std::string left;
    if (committed.empty()) {
        left = "nothing was committed";
    } else {
        std::string names;
        for (const std::string& id : committed) {
            names += (names.empty() ? "'" : ", '") + id + "'";
        }
        left = names + (committed.size() == 1 ? " was committed and the lock records it"
                                              : " were committed and the lock records them") +
               ", staged in the root; the root was not committed";
    }
    const std::string code_path = git::shell_word(refused.path);
    model::ModelError named = std::move(error).with_member(refused.id, refused.path);
    std::string text = named.message() + "; the commit stopped at member '" + refused.id + "': " + left +
                       "; make `git -C " + code_path +
                       " commit` pass (its hooks, signing and identity) and commit again, or commit without '" +
                       refused.id + "'";
    return std::move(named).with_message(std::move(text));
}

// Finishes the run an earlier, stopped commit recorded in its journal, with that run's message
// and identity: members whose HEAD moved were committed by it, those still holding their changes
// are committed now. A root that moved since the run began was committed by it: only the
// journal's removal was left. Answers that run's response, or nothing without a journal. A member
// that refuses its commit now settles that run as it would have settled it then: `refused` takes
// the refusal and the answer is nothing, so that this commit goes on with what it was asked.
model::Result<std::optional<protocol::CommitResponse>> finish_interrupted_commit(
    const filesystem::FileSystem& fs_service, const git::GitReader& git, const git::GitLocalWork& work,
    operation::RequestClock now_ms, const fs::path& root,
    const records::ManifestArtifact& manifest, const records::LockArtifact& lock,
    const operation::OperationContext& context, std::optional<model::ModelError>& refused) {
    const std::optional<CommitJournal> journal = QVT_TRY(read_commit_journal_in(fs_service, root));
    if (!journal) {
        return std::optional<protocol::CommitResponse>();
    }
    if (journal->commit_root && QVT_TRY(git.head(root.string())).commit != journal->root_before) {
        QVT_TRY(remove_commit_journal_in(fs_service, root));
        return std::optional<protocol::CommitResponse>();
    }
    // A run stopped before its first commit made nothing the next one must finish: no repository
    // moved and, with no member committed, neither the lock nor the root's index was touched
    // unless its marker was written. Its journal goes, and whatever it had staged waits staged.
    bool moved = false;
    for (const auto& [id, before] : journal->changed) {
        const records::ManifestMember* member = framework::find_manifest_member(manifest, id);
        if (member == nullptr || !QVT_TRY(git.is_repository((root / member->path).string()))) {
            continue;
        }
        moved = moved || QVT_TRY(git.head((root / member->path).string())).commit != before;
    }
    const bool marker_written =
        journal->marker && fs_service.metadata(records::encoding::marker_path(root, journal->marker->commit_id));
    if (!moved && !marker_written) {
        QVT_TRY(remove_commit_journal_in(fs_service, root));
        return std::optional<protocol::CommitResponse>();
    }
    std::vector<std::string> committed;
    for (const auto& [id, before] : journal->changed) {
        const records::ManifestMember* member = framework::find_manifest_member(manifest, id);
        if (member == nullptr) {
            continue;
        }
        const std::string path = (root / member->path).string();
        if (!QVT_TRY(git.is_repository(path))) {
            continue;
        }
        if (QVT_TRY(git.head(path)).commit != before) {
            committed.push_back(id);
        } else if (has_commit_changes(QVT_TRY(git.status(path)), journal->all)) {
            auto made = work.commit(path, journal->message, journal->all, now_ms());
            if (!made) {
                refused = QVT_TRY(settle_refused_commit(fs_service, git, work, root, manifest, lock, committed,
                                                        *member, std::move(made).error()));
                return std::optional<protocol::CommitResponse>();
            }
            committed.push_back(id);
        }
    }
    protocol::CommitResponse finished =
        QVT_TRY(finish_commit_run(fs_service, git, work, now_ms, root, manifest, lock, context, *journal, committed));
    // Said in the answer, whichever run's answer it is: this run made commits with another run's message.
    std::string targets;
    for (const std::string& id : committed) {
        targets += (targets.empty() ? "'" : ", '") + id + "'";
    }
    if (journal->commit_root) {
        targets += (targets.empty() ? "'" : ", '") + std::string(framework::root_target_key) + "'";
    }
    finished.envelope.meta.message = "an interrupted commit was finished first, with its own message: " +
                                     (targets.empty() ? std::string("nothing was left to commit") : targets);
    return std::optional<protocol::CommitResponse>(std::move(finished));
}

}  // namespace

model::Result<protocol::MemberResponse> root_commit_response(const git::GitReader& git, const fs::path& root,
                                                             const std::string& commit) {
    const git::GitHeadState head = QVT_TRY(git.head(root.string()));
    protocol::MemberResponse row;
    row.member_id = std::string(framework::root_target_key);
    row.member_path = ".";
    row.source_kind = protocol::SourceKind::Git;
    row.status = protocol::MemberStatus::Ok;
    protocol::ResolvedMemberState state;
    state.member_id = std::string(framework::root_target_key);
    state.path = ".";
    state.source_id = "";
    state.source_kind = protocol::SourceKind::Git;
    state.commit = commit;
    state.branch = head.detached ? std::nullopt : head.branch;
    state.detached = head.detached;
    state.materialized = true;
    row.resolved = std::move(state);
    row.target_kind = model::TargetKind::Root;
    return row;
}

model::Result<protocol::CommitResponse> handle_commit(const git::OperationServices& services, const fs::path& caller_cwd,
                                                         const protocol::CommitRequest& request,
                                                         const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Commit, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();
    const bool all = request.all.value_or(false);
    const bool with_marker = request.marker.value_or(true);

    // Held until the command returns; a dry run holds the lock too.
    const framework::WorkspaceMutationAccess access = QVT_TRY(framework::acquire_workspace_mutation_guard_for_request_in(
        services, base, meta, framework::GatedCommand::Commit, dry_run));
    const fs::path root = access.guard.root();
    QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Commit,
                                       framework::reconcile_authority(&access.guard, access.dry_run())));
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    std::optional<protocol::CommitResponse> finished;
    std::optional<model::ModelError> stopped_refusal;
    if (!dry_run) {
        finished = QVT_TRY(finish_interrupted_commit(*fs_service, *git, *git, services.now_ms, root, manifest, lock,
                                                     context, stopped_refusal));
        if (finished || stopped_refusal) {
            lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
        }
    }
    const std::vector<framework::SelectedTarget> targets =
        QVT_TRY(framework::resolve_action_targets(manifest, meta.selection, protocol::ActionKind::Commit));

    bool root_selected = false;
    std::vector<const records::ManifestMember*> members;
    std::vector<std::string> member_ids;
    for (const framework::SelectedTarget& target : targets) {
        if (target.is_root()) {
            root_selected = true;
            continue;
        }
        if (!lock.members.contains(target.member->id)) {
            return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + target.member->id + "'");
        }
        members.push_back(target.member);
        member_ids.push_back(target.member->id);
    }
    for (const records::ManifestMember* member : members) {
        if (!QVT_TRY(git->is_repository((root / member->path).string()))) {
            return model::fail(ErrorCode::MemberNotFound,
                               "member '" + member->id + "' is not materialized; cannot commit");
        }
    }
    std::vector<const records::ManifestMember*> changed;
    for (const records::ManifestMember* member : members) {
        if (has_commit_changes(
                QVT_TRY(in_repository(git->status((root / member->path).string()), member->id, member->path)), all)) {
            changed.push_back(member);
        }
    }
    const bool root_is_repository = QVT_TRY(git->is_repository(root.string()));
    std::optional<git::GitHeadState> root_head;
    if (root_is_repository) {
        root_head = QVT_TRY(git->head(root.string()));
    }
    const bool root_changed =
        root_selected && root_is_repository &&
        has_commit_changes(QVT_TRY(in_repository(git->status(root.string()), std::string(framework::root_target_key), ".")),
                           all);

    protocol::CommitResponse response;
    if (changed.empty() && !root_changed) {
        if (finished) {
            return std::move(*finished);
        }
        if (stopped_refusal) {
            return std::unexpected(std::move(*stopped_refusal));
        }
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Noop, {});
        response.envelope.meta.message = std::string(nothing_staged_message);
        return response;
    }
    if (all) {
        // `git commit -a` stops at a tracked path holding what Git cannot add (a FIFO the user put
        // there): refused here, naming the repository, before anything is committed.
        for (const records::ManifestMember* member : changed) {
            QVT_TRY(in_repository(git::check_tracked_file_kinds((root / member->path).string(), {"."}, "committed"),
                                  member->id, member->path));
        }
        if (root_changed) {
            QVT_TRY(in_repository(git::check_tracked_file_kinds(root.string(), {"."}, "committed"),
                                  std::string(framework::root_target_key), "."));
        }
    }
    // Every branch the run records: the committed members' in the lock, the root's in the marker
    // and the journal, and, with a marker, every member's the marker lists.
    if (!changed.empty()) {
        for (const records::ManifestMember* member : members) {
            QVT_TRY(refuse_unrecordable_branch(*git, root / member->path, member->id, member->path));
        }
    }
    if (with_marker && root_is_repository) {
        QVT_TRY(refuse_unrecordable_branch(*git, root, std::string(framework::root_target_key), "."));
        if (root_selected) {
            for (const records::ManifestMember& member : manifest.members) {
                const bool listed = member.active || std::find(member_ids.begin(), member_ids.end(), member.id) !=
                                                         member_ids.end();
                const fs::path checkout = root / member.path;
                if (listed && fs_service->metadata(checkout) && QVT_TRY(git->is_repository(checkout.string()))) {
                    QVT_TRY(refuse_unrecordable_branch(*git, checkout, member.id, member.path));
                }
            }
        }
    }
    if (dry_run) {
        response.envelope = operation::response_envelope(context, protocol::AggregateStatus::Ok, {});
        return response;
    }

    std::string message = request.message;
    std::optional<CommitMarkerContext> marker_context;
    bool commit_root = root_changed;
    if (with_marker) {
        if (!root_is_repository) {
            return model::fail(ErrorCode::GitCommandFailed,
                               "workspace root is not a Git repository; cannot persist commit marker");
        }
        CommitMarkerContext identity;
        const std::unique_ptr<operation::IdSource> ids = services.ids_for(context.operation_id);
        identity.commit_id = QVT_TRY(new_uuid_v7(services.now_ms(), *ids));
        identity.workspace_id = manifest.workspace.id;
        identity.origin_url_hash = QVT_TRY(root_origin_url_hash(*git, root));
        identity.root_head = *root_head;
        if (root_selected) {
            QVT_TRY(preflight_marker_path(root, identity.commit_id));
            commit_root = true;
        }
        message = identity.commit_message(request.message);
        marker_context = std::move(identity);
    }

    // Recorded before the first commit, so that a run stopped anywhere after it is finished by
    // the next one.
    CommitJournal journal;
    journal.message = message;
    journal.all = all;
    journal.root_selected = root_selected;
    journal.commit_root = commit_root;
    journal.selected = member_ids;
    for (const records::ManifestMember* member : changed) {
        journal.changed.emplace_back(member->id, QVT_TRY(git->head((root / member->path).string())).commit);
    }
    journal.root_before = root_head ? root_head->commit : std::nullopt;
    journal.marker = marker_context;
    QVT_TRY(write_commit_journal_in(*fs_service, root, journal));

    std::vector<std::string> committed;
    std::string committed_first;
    for (std::size_t at = 0; at < changed.size(); ++at) {
        const records::ManifestMember* member = changed[at];
        const std::string path = (root / member->path).string();
        auto made = git->commit(path, message, all, services.now_ms());
        if (!made) {
            // Another front end (a plain `git commit`) committed the member's changes after this run
            // looked: git finds nothing to commit. The member is committed, by that commit, which the
            // lock pins as it pins this run's own.
            if (const std::optional<std::string> theirs =
                    QVT_TRY(committed_elsewhere(*git, path, journal.changed[at].second, all))) {
                committed.push_back(member->id);
                committed_first += std::string(committed_first.empty() ? "" : "; ") + "member '" + member->id +
                                   "' at '" + member->path + "' was committed by another process first (" +
                                   *theirs + "), which the lock pins: " + made.error().message();
                continue;
            }
            return std::unexpected(QVT_TRY(settle_refused_commit(*fs_service, *git, *git, root, manifest, lock,
                                                                 committed, *member, std::move(made).error())));
        }
        committed.push_back(member->id);
    }
    protocol::CommitResponse made =
        QVT_TRY(finish_commit_run(*fs_service, *git, *git, services.now_ms, root, manifest, lock, context, journal,
                                  committed));
    if (finished) {
        made.envelope.meta.message = finished->envelope.meta.message;
    } else if (stopped_refusal) {
        made.envelope.meta.message = "an interrupted commit was settled first: " + stopped_refusal->message();
    }
    if (!committed_first.empty()) {
        made.envelope.meta.message =
            made.envelope.meta.message ? *made.envelope.meta.message + "; " + committed_first : committed_first;
    }
    return made;
}


}  // namespace qvt::commands::member_git
