/*
 * Switches member checkouts to an existing local branch in two passes. The first reads lock,
 * references and status of each member and collects what it learned in a BranchSwitch; a dry run
 * answers from the previews in that list. The second clears leftovers, switches, and reads back
 * where each checkout ended up, keeping a failed switch as a row while it goes on with the next
 * member. The lock is written once after the loop, and the workspace boundary is then synced from
 * that same lock.
 */
#include "commands/materialize/to_branch.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/framework/workspace_boundary.hpp"
#include "commands/materialize/apply.hpp"
#include "commands/member_git/branch.hpp"
#include "commands/member_git/checkout_leftovers.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/response.hpp"
#include "commands/framework/selection.hpp"
#include "records/member_path.hpp"
#include "records/store.hpp"

namespace qvt::commands::materialize {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// Carries the findings of the check to the switch. The member pointer is borrowed, so the manifest
// and the lookup made from it must stay alive as long as the list is used.
struct BranchSwitch {
    const records::ManifestMember* member = nullptr;
    std::string id;
    fs::path checkout;
    protocol::MemberResponse preview;
    // What a stopped switch to the branch left, taken away before the switch is made anew.
    member_git::CheckoutLeftovers leftovers;
    // The member's status as the check read it: the switch's own judgement of the work tree
    // where nothing is written before it.
    git::GitStatus status;
};

// Adds the member's identifier and path to an error and hands a success through unchanged, so that
// a bare Git failure tells which checkout it came from.
template <typename T>
model::Result<T> in_member(model::Result<T> result, const std::string& id, const std::string& path) {
    if (!result) {
        return std::unexpected(std::move(result).error().with_member(id, path));
    }
    return result;
}

// Changes nothing and returns either a complete BranchSwitch or the first refusal. The lock record
// and the confinement of the path are settled before the checkout is touched by any read, and the
// branch tip is known before the status is judged, because the judgement depends on it.
model::Result<BranchSwitch> check_member(const filesystem::FileSystem& fs_service, const git::GitReader& git,
                                         const fs::path& root, const framework::ManifestMembersById& by_id,
                                         const framework::RecordedCheckouts& checkouts,
                                         const records::LockArtifact& lock, const std::string& id,
                                         const std::string& branch) {
    const records::ManifestMember* member = QVT_TRY(by_id.member(id));
    const auto locked = lock.members.find(id);
    if (locked == lock.members.end()) {
        return model::fail(ErrorCode::LockNotFound, "lock record missing for member '" + id + "'");
    }
    const records::ResolvedMemberArtifact& row = locked->second;
    const records::MemberPath path = QVT_TRY(records::MemberPath::parse(member->path));
    // A manifest from a remote can put a member below a link committed in the root
    // (`ext -> ../outside`): switching that checkout would move a repository outside the workspace.
    QVT_TRY(framework::ensure_member_parents_confined_in(fs_service, root, checkouts, path));
    // The checkout is located by the manifest's path, while errors and the preview name the path
    // of the lock row.
    const fs::path checkout = root / path.as_str();
    std::error_code ignored;
    if (!fs::exists(fs::status(checkout, ignored)) || !QVT_TRY(git.is_repository(checkout.string()))) {
        return model::fail(ErrorCode::MemberNotFound, "member '" + id + "' is not materialized");
    }
    // A failed read is an error of its own; an empty result means that the reference does not
    // exist, which is refused just below.
    const std::optional<std::string> tip =
        QVT_TRY(in_member(git.read_ref(checkout.string(), "refs/heads/" + branch), id, row.path));
    if (!tip) {
        model::ModelError missing(ErrorCode::GitCommandFailed, "branch '" + branch + "' not found");
        return std::unexpected(std::move(missing).with_member(id, row.path));
    }
    git::GitStatus status = QVT_TRY(in_member(git.status(checkout.string()), id, row.path));
    // Files of the branch a stopped switch already wrote are its own, not the user's changes.
    member_git::CheckoutLeftovers leftovers;
    // Leftovers can only exist where a switch had files to move: a dirty tree whose HEAD has a
    // commit other than the tip. Say HEAD is at A, the branch at B, and a stopped switch wrote two
    // files of B. If these are all that is dirty, they are taken out of the status, and the
    // preflight below sees a clean tree.
    if (status.dirty) {
        const git::GitHeadState head = QVT_TRY(in_member(git.head(checkout.string()), id, row.path));
        if (head.commit && *head.commit != *tip) {
            leftovers = QVT_TRY(in_member(
                member_git::find_checkout_leftovers(fs_service, git, checkout, *head.commit, *tip, status), id, row.path));
            if (leftovers.only_written && leftovers.any()) {
                QVT_TRY(in_member(member_git::refuse_beside_locks(row.path, leftovers, "materialize"), id, row.path));
                status = member_git::without_written(std::move(status), leftovers);
            } else {
                // Any other result is dropped whole, so nothing is cleared later. The status stays
                // dirty with HEAD away from the tip, which the preflight refuses.
                leftovers = {};
            }
        }
    }
    // Gets the status without the leftovers; with the raw one, files that the second pass is going
    // to clear would refuse the member.
    QVT_TRY(member_git::preflight_branch_switch(git, checkout, id, row.path, *tip, status));

    records::ResolvedMemberArtifact planned = row;
    planned.commit = *tip;
    planned.branch = branch;
    planned.detached = false;
    // Can still be true here: a checkout with edits passes the preflight when HEAD is already at
    // the tip commit.
    planned.dirty = status.dirty;
    planned.materialized = true;

    BranchSwitch checked;
    checked.leftovers = std::move(leftovers);
    // Moved only now, since the planned row above still had to read it.
    checked.status = std::move(status);
    checked.member = member;
    checked.id = id;
    checked.checkout = checkout;
    protocol::MemberResponse& preview = checked.preview;
    preview.member_id = id;
    preview.member_path = row.path;
    preview.source_kind = protocol::SourceKind::Git;
    preview.status = protocol::MemberStatus::Planned;
    protocol::PlannedChange change;
    change.kind = protocol::PlannedChangeKind::Reserved4;
    change.commit = row.branch;  // the lock's branch as the old value
    change.branch = branch;
    preview.planned = std::move(change);
    preview.resolved = framework::protocol_state(*member, planned);
    preview.lock_state = protocol::LockState::Differs;
    preview.target_kind = model::TargetKind::Member;
    return checked;
}

}  // namespace

model::Result<protocol::ResponseEnvelope> handle_materialize_branch(const filesystem::FileSystem& fs_service,
                                                                    const git::GitReader& git,
                                                                    const git::GitLocalWork& work,
                                                                    const fs::path& root,
                                                                    const records::ManifestArtifact& manifest,
                                                                    const protocol::MaterializeRequest& request,
                                                                    const operation::OperationContext& context) {
    if (!request.target.name) {
        return model::fail(ErrorCode::InvalidRequest, "branch target requires a name");
    }
    const std::string& branch = *request.target.name;
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(fs_service, root));
    const std::vector<std::string> ids = QVT_TRY(
        framework::resolve_locked_action_selection(manifest, lock, request.meta.selection, protocol::ActionKind::Materialize));
    std::vector<BranchSwitch> switches;
    // Filled completely before the loop that switches, so a refusal for the last member finds the
    // first one still untouched.
    switches.reserve(ids.size());
    const framework::RecordedCheckouts checkouts = QVT_TRY(framework::recorded_checkouts(manifest));
    const framework::ManifestMembersById by_id(manifest);
    for (const std::string& id : ids) {
        switches.push_back(QVT_TRY(check_member(fs_service, git, root, by_id, checkouts, lock, id, branch)));
    }
    if (context.dry_run) {
        std::vector<protocol::MemberResponse> previews;
        previews.reserve(switches.size());
        for (BranchSwitch& planned : switches) {
            // The previews can be moved out because a dry run ends here and uses the list no
            // further.
            previews.push_back(std::move(planned.preview));
        }
        return operation::response_envelope(context, protocol::AggregateStatus::Accepted, std::move(previews));
    }

    // A member that fails to switch leaves the others switched: the lock follows every member that
    // moved and the answer has a row per member, the failed ones naming member, path and cause.
    std::vector<std::pair<std::string, records::ResolvedMemberArtifact>> rows;
    std::vector<protocol::MemberResponse> responses;
    std::optional<model::ModelError> first_failure;
    bool moved_any = false;
    for (const BranchSwitch& planned : switches) {
        const std::string& path = planned.preview.member_path;
        // Read before leftovers are cleared and the branch is switched, as the point of comparison
        // for whether this member moved.
        const git::GitHeadState before = QVT_TRY(in_member(git.head(planned.checkout.string()), planned.id, path));
        auto cleared = member_git::clear_checkout_leftovers(fs_service, work, planned.checkout, path, planned.leftovers,
                                                            "materialize");
        // Clearing leftovers writes the work tree, which the switch then reads afresh.
        const git::GitStatus* read_before = planned.leftovers.any() ? nullptr : &planned.status;
        // A failed clearing is turned into a failed switch, so switch_branch is not run on that
        // checkout and one branch below handles both.
        auto switched = cleared ? work.switch_branch(planned.checkout.string(), branch, read_before)
                                : model::Result<git::GitHeadUpdate>(std::unexpected(std::move(cleared).error()));
        if (!switched) {
            model::ModelError failure = std::move(switched).error().with_member(planned.id, path);
            responses.push_back(framework::failed_member_response(planned.id, path, failure));
            // The row is built from the error before the error is moved away. Later failures show
            // up in their rows only.
            if (!first_failure) {
                first_failure = std::move(failure);
            }
            continue;
        }
        const git::GitHeadState head = QVT_TRY(in_member(git.head(planned.checkout.string()), planned.id, path));
        // A switch judged by the check's reading wrote only the paths it moved, each read back against
        // the branch; every other path is as that reading found it, which is then the member's status.
        const git::GitStatus status = switched->reading_kept
                                          ? planned.status
                                          : QVT_TRY(in_member(git.status(planned.checkout.string()), planned.id, path));
        // A member that was already on the branch does not count as moved. If it is the only
        // success and another member fails, the answer is that failure; had it come over from
        // another branch, the answer would be Partial.
        moved_any = moved_any || head.commit != before.commit || head.branch != before.branch ||
                    head.detached != before.detached;
        // The row is made from HEAD and status as they are after the switch, not from the planned
        // row.
        records::ResolvedMemberArtifact live = framework::resolved_member(*planned.member, head, status);
        responses.push_back(materialized_response(*planned.member, live, live, std::nullopt));
        rows.emplace_back(planned.id, std::move(live));
    }
    // With no checkout moved, the lock has nothing to follow and is left unwritten.
    if (first_failure && !moved_any) {
        return std::unexpected(std::move(*first_failure));
    }
    // Read again as the base to merge into: only the rows of switched members are replaced, while
    // failed and unselected members keep what the lock holds for them.
    records::LockArtifact updated =
        QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
    for (auto& [id, row] : rows) {
        updated.members.insert_or_assign(id, std::move(row));
    }
    QVT_TRY(records::store::write_lock_in(fs_service, root, updated));
    QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, work, root, manifest, updated));
    auto envelope = operation::response_envelope(
        context, first_failure ? protocol::AggregateStatus::Partial : protocol::AggregateStatus::Ok, std::move(responses));
    // The envelope names the first failure, next to the failed rows that each hold their own.
    if (first_failure) {
        envelope.errors.push_back(protocol::QvtError::from(*first_failure));
    }
    return envelope;
}

}  // namespace qvt::commands::materialize
