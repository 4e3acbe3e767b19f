/*
 * Runs the stash command's entry point and supplies the pieces its push, list and restore handlers
 * share. handle_stash finds the root, takes the guard unless the request is a list, reads manifest
 * and lock, and passes on by operation. A workspace stash is a bundle with one id, and each
 * member's native Git stash carries that id in its message as "qvt:<id>:". The lookups here use
 * that prefix to tie a native stash back to its bundle, even when no object id was recorded. The
 * remaining functions turn bundles and errors into response rows.
 */
#include "commands/member_git/stash.hpp"

#include <algorithm>
#include <utility>

#include "base/strings.hpp"
#include "records/store.hpp"
#include "commands/framework/conf_gate.hpp"
#include "commands/framework/guard.hpp"
#include "commands/framework/invocation.hpp"
#include "commands/framework/marker_time.hpp"
#include "commands/framework/membership_checks.hpp"
#include "git/operation_services.hpp"
#include "commands/framework/selection.hpp"
#include "protocol/errors.hpp"

namespace qvt::commands::member_git {

namespace fs = std::filesystem;
using model::ErrorCode;
namespace st = records::stash;

namespace {

// substr clamps at the end of the text, so a text shorter than the prefix compares unequal and
// gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Turns a stored enumerator name into its snake_case name by trying each code from 0 up to the
// count. A name that matches none is passed on unchanged, so a bundle with an unknown code can
// still be shown.
std::string snake_code(const std::string& enumerator) {
    for (std::size_t i = 0; i < model::error_code_count; ++i) {
        const auto code = static_cast<ErrorCode>(i);
        if (model::error_code_name(code) == enumerator) {
            return std::string(model::error_code_yaml_name(code));
        }
    }
    return enumerator;
}

// The three state fields are cast by number, so the record's enums and the protocol's must list
// their values in the same order. A value added to one side alone would show up as a wrong state,
// with no error from the compiler.
protocol::StashBundleMember project_member(const st::StashBundleMember& m) {
    protocol::StashBundleMember out;
    out.member_id = m.member_id;
    out.path = m.path;
    out.participation = static_cast<protocol::StashParticipation>(m.participation);
    out.push_lifecycle = static_cast<protocol::StashPushLifecycle>(m.push_lifecycle);
    out.restore_state = static_cast<protocol::StashRestoreState>(m.restore_state);
    out.branch_before = m.branch_before;
    out.head_before = m.head_before;
    out.full_stash_message = m.full_stash_message;
    // Filled by position: staged, unstaged, untracked, ignored. A new order in the protocol type
    // would swap the counts silently.
    out.dirty_summary = {m.dirty_summary.staged, m.dirty_summary.unstaged, m.dirty_summary.untracked,
                         m.dirty_summary.ignored};
    out.native_stash_object_id = m.native_stash_object_id;
    out.native_stash_display_ref = m.native_stash_display_ref;
    if (m.error) {
        // Inside the bundle the enumerator's spelling; on the wire the snake_case name.
        out.error = protocol::StashErrorDetail{snake_code(m.error->code), m.error->message};
    }
    return out;
}

}  // namespace

// Builds the id from the time alone, so two calls that get the same time text get the same id.
// Colons have to go because native_qvt_stash_id ends the id at the first one. A text like 10:20-30
// becomes stash_10_20_30.
std::string generate_stash_id(std::int64_t unix_ms) {
    std::string id = framework::marker_time(unix_ms);
    std::replace(id.begin(), id.end(), '-', '_');
    std::replace(id.begin(), id.end(), ':', '_');
    return "stash_" + id;
}

// "stash_" is 6 characters long, so the size test demands at least one more: "stash_" is refused
// and "stash_a" is accepted. The id comes back unchanged.
model::Result<std::string> validate_stash_id(std::string_view id) {
    if (id.size() <= 6 || !starts_with(id, "stash_") || !std::all_of(id.begin(), id.end(), base::is_portable_char)) {
        return model::fail(ErrorCode::InvalidRequest, std::string(stash_id_rule_message));
    }
    return std::string(id);
}

// The closing colon keeps ids apart that begin alike: "qvt:stash_1:" is no prefix of a message
// starting "qvt:stash_10:".
std::string stash_prefix(std::string_view id) {
    return "qvt:" + std::string(id) + ":";
}

// The reverse of stash_prefix. It searches the whole message, since Git puts the branch in front.
// In "On main: qvt:stash_1:wip" the mark is found at 9, the rest is "stash_1:wip", its colon is at
// 7, and the result is "stash_1". Without a closing colon, or with an id that does not begin with
// "stash_", the message counts as foreign and gives none.
std::optional<std::string> native_qvt_stash_id(std::string_view message) {
    const std::size_t start = message.find("qvt:");
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = message.substr(start + 4);
    const std::size_t end = rest.find(':');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view candidate = rest.substr(0, end);
    if (candidate.empty() || !starts_with(candidate, "stash_")) {
        return std::nullopt;
    }
    return std::string(candidate);
}

// Carries both ways to find the stash. The object id may be absent when the push was cut short,
// and then the prefix is what remains.
git::GitStashTarget stash_target(std::string_view stash_id, const st::StashBundleMember& member) {
    return git::GitStashTarget{member.native_stash_object_id, stash_prefix(stash_id)};
}

// Returns the first listed entry that has the object id or whose message begins with the prefix.
// No match is an error here and not an empty result, for callers that expect the stash to be
// there.
model::Result<git::GitStashEntry> find_native_stash(const git::GitReader& git, const fs::path& dir,
                                                    const std::string& oid, std::string_view prefix) {
    for (git::GitStashEntry& entry : QVT_TRY(git.stash_list(dir.string()))) {
        if (entry.oid == oid || starts_with(entry.message, prefix)) {
            return std::move(entry);
        }
    }
    return model::fail(ErrorCode::StashIncomplete, "saved stash was not listed");
}

// True if an entry has the target's object id or bears its prefix. The prefix may stand at the
// start of the message or right after Git's own "On <branch>: ". A target with neither value
// matches nothing.
bool native_stash_exists_in(const std::vector<git::GitStashEntry>& entries, const git::GitStashTarget& target) {
    for (const git::GitStashEntry& entry : entries) {
        if (target.oid && *target.oid == entry.oid) {
            return true;
        }
        if (!target.message_prefix) {
            continue;
        }
        const std::string& prefix = *target.message_prefix;
        if (starts_with(entry.message, prefix)) {
            return true;
        }
        // Git does not allow a colon in a branch name, so the first ": " ends Git's part of the
        // message. In "On main: qvt:stash_1:wip" it is at 7, and the comparison starts at 9.
        const std::size_t colon = entry.message.find(": ");
        if (colon != std::string::npos && starts_with(std::string_view(entry.message).substr(colon + 2), prefix)) {
            return true;
        }
    }
    return false;
}

model::Result<bool> native_stash_exists(const git::GitReader& git, const fs::path& dir,
                                        const git::GitStashTarget& target) {
    return native_stash_exists_in(QVT_TRY(git.stash_list(dir.string())), target);
}

// Tests the entries one at a time through native_stash_exists_in, so both share one rule for what
// carries the prefix. The first match in the list's order wins.
std::optional<git::GitStashEntry> prefixed_native_stash(const std::vector<git::GitStashEntry>& entries,
                                                        std::string_view prefix) {
    const git::GitStashTarget target{std::nullopt, std::string(prefix)};
    for (const git::GitStashEntry& entry : entries) {
        if (native_stash_exists_in({entry}, target)) {
            return entry;
        }
    }
    return std::nullopt;
}

// Builds a message only and inspects no repository, so the caller must already know whether the
// work is still in the work tree. The object id is named because it stays valid while positions in
// the stash list shift.
std::string native_stash_way_back(std::string_view stash_id, std::string_view member_id, std::string_view path,
                                  std::string_view oid, bool still_in_work_tree) {
    const std::string where = "the work of member '" + std::string(member_id) + "' at '" + std::string(path) +
                              "' is in its native stash " + std::string(oid) + " of stash '" + std::string(stash_id) +
                              "'";
    if (still_in_work_tree) {
        // Git's own apply refuses the work tree that holds the work already; the pop takes what the
        // stash holds back out of it first.
        return where + " and still in its work tree: a stash pop of '" + std::string(stash_id) + "' settles the two";
    }
    return where + ": a stash pop of '" + std::string(stash_id) + "' gives it back, as does `git stash apply " +
           std::string(oid) + "` in '" + std::string(path) + "'";
}

// Brings a bundle whose push was cut short in line with what the repositories really hold. It
// edits the bundle in memory and returns whether anything changed; saving it is up to the caller.
// Settled members are skipped, so a second run changes nothing more. If Git fails part-way, the
// members handled before keep their new state.
model::Result<bool> settle_interrupted_push(const StashServices& services, const fs::path& root,
                                            const records::ManifestArtifact& manifest, st::StashBundle& bundle) {
    bool changed = false;
    for (st::StashBundleMember& member : bundle.members) {
        // Just these two states leave the outcome open: the push had not reached the member, or
        // stopped while saving it.
        if (member.push_lifecycle != st::StashPushLifecycle::Unattempted &&
            member.push_lifecycle != st::StashPushLifecycle::Saving) {
            continue;
        }
        fs::path dir = root;
        if (member.member_id != framework::root_target_key) {
            auto entry = framework::manifest_member(manifest, member.member_id);
            // A member no longer in the manifest has no known directory, and one without a
            // repository cannot be asked. Both keep their state, so a later run can still settle
            // them.
            if (!entry) {
                continue;
            }
            dir = root / (*entry)->path;
        }
        if (!QVT_TRY(services.git.is_repository(dir.string()))) {
            continue;
        }
        // Searched by prefix, because the interruption may have come after Git saved the stash but
        // before its object id was written to the bundle.
        const std::optional<git::GitStashEntry> found =
            prefixed_native_stash(QVT_TRY(services.git.stash_list(dir.string())), stash_prefix(bundle.stash_id));
        if (found) {
            member.participation = st::StashParticipation::Stashed;
            member.push_lifecycle = st::StashPushLifecycle::Saved;
            member.restore_state = st::StashRestoreState::Pending;
            member.native_stash_object_id = found->oid;
            // The position at this moment, for display. It shifts when stashes are pushed or
            // dropped, while the object id above stays the same.
            member.native_stash_display_ref = "stash@{" + std::to_string(found->index) + "}";
        } else {
            // No native stash carries this bundle's prefix, so nothing was saved for the member,
            // and a restore has nothing to do for it.
            member.participation = st::StashParticipation::Empty;
            member.push_lifecycle = st::StashPushLifecycle::Empty;
            member.restore_state = st::StashRestoreState::Noop;
        }
        changed = true;
    }
    return changed;
}

// Names the member in the error, so one that is not git can be picked out of a larger selection.
model::Result<void> ensure_git_member(const records::ManifestMember& member) {
    if (member.type != records::ArtifactSourceKind::Git) {
        return model::fail(ErrorCode::UnsupportedSourceKind,
                           "stash supports only git members; '" + member.id + "' is not git");
    }
    return {};
}

model::Result<std::vector<std::string>> resolve_stash_selection(const records::ManifestArtifact& manifest,
                                                                const records::LockArtifact& lock,
                                                                const std::optional<protocol::Selection>& selection) {
    return framework::resolve_locked_action_selection(manifest, lock, selection, protocol::ActionKind::Stash);
}

// Copies the record into the protocol's type, with members, warnings and drift in the order they
// have in the bundle. Member rows go through project_member, which also translates their error
// codes.
protocol::StashBundle project_bundle(const st::StashBundle& bundle) {
    protocol::StashBundle out;
    out.schema = bundle.schema;
    out.workspace_id = bundle.workspace_id;
    out.stash_id = bundle.stash_id;
    out.created_at = bundle.created_at;
    out.message_suffix = bundle.message_suffix;
    out.include_untracked = bundle.include_untracked;
    out.include_ignored = bundle.include_ignored;
    for (const st::StashBundleMember& member : bundle.members) {
        out.members.push_back(project_member(member));
    }
    for (const st::StashWarning& warning : bundle.warnings) {
        // Filled by position, as are the drift rows below: code, message, member id.
        out.warnings.push_back({warning.code, warning.message, warning.member_id});
    }
    for (const st::StashDrift& drift : bundle.drift) {
        out.drift.push_back({drift.code, drift.message, drift.member_id});
    }
    out.selected_members = bundle.selected_members;
    return out;
}

// One response row for a member or the root, told apart by `kind`. The caller passes status and
// error separately and has to keep them in agreement; nothing here derives one from the other.
protocol::MemberResponse stash_target_response(const std::string& member_id, const std::string& path,
                                               model::TargetKind kind, protocol::AggregateStatus status,
                                               const std::optional<model::ModelError>& error) {
    protocol::MemberResponse row;
    row.member_id = member_id;
    row.member_path = path;
    row.source_kind = protocol::SourceKind::Git;
    // The member statuses share the aggregate's values for Accepted, Ok, Noop and Failed.
    row.status = static_cast<protocol::MemberStatus>(status);
    if (error) {
        row.error = protocol::QvtError::from(*error);
    }
    row.target_kind = kind;
    return row;
}

// Ok and Failed rows together give Partial. Failed beside nothing but Noop gives Failed, since no
// member succeeded. Without a failure the answer is Ok, also for rows that are all Noop or for no
// rows at all.
protocol::AggregateStatus aggregate_from_members(const std::vector<protocol::MemberResponse>& rows) {
    const auto has = [&](protocol::MemberStatus status) {
        return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.status == status; });
    };
    if (has(protocol::MemberStatus::Failed)) {
        return has(protocol::MemberStatus::Ok) ? protocol::AggregateStatus::Partial : protocol::AggregateStatus::Failed;
    }
    return protocol::AggregateStatus::Ok;
}

protocol::StashResponse stash_response(const operation::OperationContext& context,
                                       protocol::AggregateStatus aggregate, std::vector<protocol::MemberResponse> rows,
                                       const std::vector<st::StashBundle>& bundles) {
    protocol::StashResponse response;
    response.envelope = operation::response_envelope(context, aggregate, std::move(rows));
    std::vector<protocol::StashBundle> projected;
    for (const st::StashBundle& bundle : bundles) {
        projected.push_back(project_bundle(bundle));
    }
    // Set even when there are no bundles, so the response then has an empty list and not an absent
    // one.
    response.bundles = std::move(projected);
    return response;
}

// Stores the enumerator's own name. snake_code looks up that same name when the bundle is
// projected, so both must go on using error_code_name.
st::StashErrorDetail stash_error_detail(const model::ModelError& error) {
    return st::StashErrorDetail{std::string(model::error_code_name(error.code())), error.message()};
}

model::Result<protocol::StashResponse> handle_stash(const git::OperationServices& services, const fs::path& caller_cwd,
                                                       const protocol::StashRequest& request,
                                                       const std::string& operation_id) {
    const filesystem::FileSystemPtr& fs_service = services.file_system;
    const std::shared_ptr<git::GitRepository>& git = services.repository;
    const protocol::RequestMeta& meta = request.meta;
    const fs::path base = QVT_TRY(framework::invocation_start(caller_cwd, meta));
    const operation::OperationContext context =
        QVT_TRY(operation::OperationRequest::of(protocol::ActionKind::Stash, meta).context(operation_id));
    const bool dry_run = meta.is_dry_run();

    // The guard (and with it the workspace mutator lock) lives until the answer is built.
    std::optional<framework::GuardedWorkspaceRoot> guarded;
    fs::path root;
    // Listing takes no guard, so it does not have to wait for a running change. The other
    // operations take it before they read anything from the workspace.
    if (request.op == protocol::StashOp::List) {
        root = QVT_TRY(framework::resolve_request_workspace_root(base, meta));
        // A bundle the root's commit brought is no stash of this workspace.
        QVT_TRY(framework::refuse_committed_local_state(*git, root));
    } else {
        guarded = QVT_TRY(framework::guarded_workspace_root_for_request_in(services, base, meta,
                                                                framework::GatedCommand::Stash, dry_run));
        root = guarded->root;
        // Null when no guard was handed out. Otherwise it points into `guarded`, which must stay
        // unchanged while this pointer is in use.
        const framework::WorkspaceMutationGuard* held = guarded->guard ? &*guarded->guard : nullptr;
        QVT_TRY(framework::assert_conf_unmodified_for(*fs_service, *git, *git, root, framework::GatedCommand::Stash, framework::reconcile_authority(held, dry_run)));
    }
    // Read after the guard is taken, so a push or restore works from the manifest and lock as they
    // stand under it.
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(*fs_service, root));
    QVT_TRY(framework::assert_workspace_id(manifest, meta.workspace));
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(*fs_service, root));
    const StashServices stash_services{*fs_service, *git, *git, services.now_ms};
    switch (request.op) {
        case protocol::StashOp::Push:
            return handle_stash_push(stash_services, root, manifest, request, context);
        case protocol::StashOp::List:
            return handle_stash_list(stash_services, root, manifest, lock, request, context);
        // Apply, pop and drop share one handler, which tells them apart by the request's
        // operation.
        case protocol::StashOp::Apply:
        case protocol::StashOp::Pop:
        case protocol::StashOp::Drop:
            return handle_stash_restore(stash_services, root, manifest, lock, request, context);
    }
    // Reached only by a number outside the enum. There is no default case, so the compiler can
    // warn when a new operation is not handled.
    return model::fail(ErrorCode::InternalError, "unreachable stash operation");
}


}  // namespace qvt::commands::member_git
