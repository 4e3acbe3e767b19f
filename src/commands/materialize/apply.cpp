/*
 * Brings the members of a workspace to their planned targets, by cloning missing ones and checking
 * out existing ones, then brings the lock and the workspace boundary in line. All plans are first
 * checked for moves that must be refused, then places for clones are claimed and staged, and only
 * then do the member jobs run in parallel. The jobs share one `ApplyRun` and return their outcomes
 * instead of recording them. After the last job the outcomes are folded in plan order into a full,
 * partial or failed answer, and the records are written in one place.
 */
#include "commands/materialize/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "commands/framework/workspace_boundary.hpp"
#include "commands/framework/member_rows.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/membership/clone_support.hpp"
#include "commands/framework/response.hpp"
#include "git/url/url.hpp"
#include "records/member_path.hpp"
#include "records/store.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commands::materialize {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;

// What one finished member hands back. `live` is the state read after the checkout and becomes the
// member's lock entry when the lock is rewritten; `response` is its row in the answer.
struct Materialized {
    std::string member_id;
    records::ResolvedMemberArtifact live;
    protocol::MemberResponse response;
    bool moved = false;  // its checkout is not where it was before this run
};

// A member's outcome: its error, skipped (nothing), or what it became.
using MemberOutcome = model::Result<std::optional<Materialized>>;

// References shared by all member jobs. The objects behind them must outlive the parallel run,
// which holds because `apply_materialize_plans` keeps its own on the stack until the jobs are
// done.
struct ApplyRun {
    const filesystem::FileSystem& fs;
    const git::GitReader& git;
    const git::GitLocalWork& work;
    const git::GitPeerReader& peer;
    const git::GitTransport& transport;
    const fs::path& root;
    const records::ManifestArtifact& manifest;
    const framework::ManifestMembersById& members;
    const MaterializeApplyOptions& options;
    operation::EventEmitter& emitter;
};

// The first remote marked for fetching wins. Without one this falls back to `origin`, whereas
// `materialize_clone_remote` answers an error in that case.
std::string fetch_remote_name(const records::ManifestMember& member) {
    for (const records::RemoteArtifact& remote : member.remotes) {
        if (remote.fetch) {
            return remote.name;
        }
    }
    return "origin";
}

// The commit a member is checked out at: on a branch, its remote-tracking tip when asked and
// resolvable, else the target's commit; none leaves the checkout as it is.
model::Result<std::optional<std::string>> checkout_commit_of(const ApplyRun& run,
                                                             const records::ManifestMember& member,
                                                             const records::ResolvedMemberArtifact& target,
                                                             const std::string& checkout) {
    std::optional<std::string> commit;
    if (target.branch && !target.detached.value_or(false) && run.options.follow_remote_branch) {
        // With remote `origin` and branch `main` this reads `origin/main`. A ref that does not
        // exist leaves `commit` empty and the target's commit is used below; a failing read is
        // returned as an error.
        commit = QVT_TRY(run.git.read_ref(checkout, fetch_remote_name(member) + "/" + *target.branch));
    }
    if (!commit) {
        commit = target.commit;
    }
    return commit;
}

// Checks the member out at its target: its branch or, when that branch is elsewhere locally,
// detached at the commit; else the commit. Local edits the plan found are carried over. Answers
// whether the plan's clean reading of the work tree is its status after the checkout.
model::Result<bool> check_out(const ApplyRun& run, const records::ManifestMember& member, const MaterializePlan& plan,
                              const std::string& checkout) {
    const records::ResolvedMemberArtifact& target = plan.target;
    const std::optional<std::string> commit = QVT_TRY(checkout_commit_of(run, member, target, checkout));
    // Without a commit the work tree is not touched, so a clean reading from the plan, if there is
    // one, still describes it.
    if (!commit) {
        return plan.clean_status.has_value();
    }
    const bool carry = !plan.local_edits.empty();
    // Null when the plan has no clean reading. Only the checkouts that carry no edits receive it.
    const git::GitStatus* read_before = plan.clean_status ? &*plan.clean_status : nullptr;
    // A lambda, so that the detached checkout runs only when one of the two returns below asks for
    // it. Both ways must use the same choice between carrying edits and a plain checkout.
    auto detached = [&]() -> model::Result<git::GitHeadUpdate> {
        return carry ? run.work.checkout_carrying_edits(checkout, std::nullopt, *commit, plan.local_edits)
                     : run.work.checkout_commit(checkout, *commit, read_before);
    };
    if (target.branch && !target.detached.value_or(false)) {
        auto switched = carry ? run.work.checkout_carrying_edits(checkout, target.branch, *commit, plan.local_edits)
                              : run.work.checkout_branch(checkout, *target.branch, *commit, read_before);
        // Only a diverged branch falls back to a detached checkout, which leaves the local branch
        // where it stands. Any other error is returned by the line after this block.
        if (!switched && switched.error().code() == ErrorCode::DivergedMember) {
            return QVT_TRY(detached()).reading_kept;
        }
        return QVT_TRY(std::move(switched)).reading_kept;
    }
    return QVT_TRY(detached()).reading_kept;
}

// A member with local edits moves only when none of them lies on a path the move changes, as
// `git checkout` allows; otherwise it is refused, naming it and the paths, before any member
// moves.
model::Result<void> refuse_unmovable_edits(const ApplyRun& run, const MaterializePlan& plan, const fs::path& path) {
    // A member still to be cloned has no checkout to inspect, and without local edits there is
    // nothing to overwrite.
    if (plan.clone_url || plan.local_edits.empty()) {
        return {};
    }
    const std::string checkout = path.string();
    const records::ManifestMember* member = QVT_TRY(run.members.member(plan.member_id));
    const std::optional<std::string> commit = QVT_TRY(checkout_commit_of(run, *member, plan.target, checkout));
    const std::optional<std::string> head = QVT_TRY(run.git.head(checkout)).commit;
    // When the head already is the target commit no path changes, so the edits cannot be in the
    // way.
    if (!commit || !head || *commit == *head) {
        return {};
    }
    // The comparison below needs both commits in the repository. A missing one is refused here,
    // while no member has been moved yet.
    if (!QVT_TRY(run.git.commit_exists(checkout, *commit))) {
        return model::fail(ErrorCode::GitCommandFailed,
                           "commit " + *commit + " is not in the member's repository; nothing was moved");
    }
    const std::vector<std::string> moved = QVT_TRY(run.git.changed_paths_between(checkout, *head, *commit));
    std::set<std::string> blocked;
    for (const std::string& edited : plan.local_edits) {
        // The binary search relies on `changed_paths_between` answering its paths in `std::string`
        // order; in another order a blocked path could be missed and its edit overwritten. With
        // edits `a.txt` and `b.txt` and changes `b.txt` and `c.txt`, only `b.txt` is blocked.
        if (std::binary_search(moved.begin(), moved.end(), edited)) {
            blocked.insert(edited);
        }
    }
    if (blocked.empty()) {
        return {};
    }
    std::string paths;
    // The set has put the paths in order and removed duplicates, so the message is stable: two of
    // them read `'a.txt', 'b.txt'`.
    for (const std::string& edited : blocked) {
        paths += (paths.empty() ? "'" : ", '") + edited + "'";
    }
    return model::fail(ErrorCode::DirtyMember, "local edits of " + paths + " would be overwritten by the move to " +
                                                   *commit + "; nothing was moved");
}

// The git command that moves the member as `check_out` will: its branch, made at the commit where
// it is missing, or detached where the branch stands elsewhere.
model::Result<std::vector<std::string>> checkout_way(const ApplyRun& run, const records::ResolvedMemberArtifact& target,
                                                     const std::string& checkout, const std::string& commit) {
    if (target.branch && !target.detached.value_or(false)) {
        // Three cases: no local branch gives `checkout -b` at the commit, a branch already at the
        // commit gives a plain `checkout`, and a branch elsewhere falls through to `--detach`.
        // This must stay in step with `check_out`, or the refusal would suggest a different move.
        const std::optional<std::string> tip = QVT_TRY(run.git.read_ref(checkout, "refs/heads/" + *target.branch));
        if (!tip) {
            return std::vector<std::string>{"checkout", "-b", *target.branch, commit};
        }
        if (*tip == commit) {
            return std::vector<std::string>{"checkout", *target.branch};
        }
    }
    return std::vector<std::string>{"checkout", "--detach", commit};
}

// A move that renames a tracked path in letter case alone, where the member's work tree folds
// case, is refused before any member moves (the checkout itself would refuse only once others
// had moved), with the git command that makes it.
model::Result<void> refuse_case_only_moves(const ApplyRun& run, const MaterializePlan& plan, const fs::path& path) {
    if (plan.clone_url) {
        return {};
    }
    const std::string checkout = path.string();
    const records::ManifestMember* member = QVT_TRY(run.members.member(plan.member_id));
    const std::optional<std::string> commit = QVT_TRY(checkout_commit_of(run, *member, plan.target, checkout));
    // A commit that is not in the repository cannot be compared, so this check passes it without a
    // verdict.
    if (!commit || !QVT_TRY(run.git.commit_exists(checkout, *commit))) {
        return {};
    }
    return run.git.refuse_case_only_renames(checkout, *commit, QVT_TRY(checkout_way(run, plan.target, checkout, *commit)));
}

// Kept apart from its wrapper because the `QVT_TRY` lines in it return early from many places; the
// wrapper is the one point where all those errors receive the member's id and path.
MemberOutcome materialize_member_unnamed(const ApplyRun& run, const MaterializePlan& plan, const fs::path& checkout,
                                         const std::optional<membership::StagedClone>& slot);

// Whatever fails inside one member's work (a checkout, an unusable repository left at its path)
// says which member it was.
MemberOutcome materialize_member(const ApplyRun& run, const MaterializePlan& plan, const fs::path& checkout,
                                 const std::optional<membership::StagedClone>& slot) {
    MemberOutcome outcome = materialize_member_unnamed(run, plan, checkout, slot);
    if (!outcome) {
        return std::unexpected(std::move(outcome).error().with_member(plan.member_id, plan.target.path));
    }
    return outcome;
}

MemberOutcome materialize_member_unnamed(const ApplyRun& run, const MaterializePlan& plan, const fs::path& checkout,
                                         const std::optional<membership::StagedClone>& slot) {
    const records::ManifestMember* member = QVT_TRY(run.members.member(plan.member_id));
    const std::string& id = plan.member_id;
    const std::string& path = plan.target.path;
    // All three must hold: the option, a private member and a clone. For such a member the started
    // and progress events are held back, so one that ends up skipped leaves no trace in the event
    // stream.
    const bool private_tolerant = run.options.skip_refused_private && member->private_ && plan.clone_url;
    if (!private_tolerant) {
        run.emitter.member_started(id, path);
    }
    if (plan.clone_url && slot) {
        const records::RemoteArtifact remote = QVT_TRY(materialize_clone_remote(member));
        const git::GitProgressCallback progress = [&](const git::GitTransferProgress& report) {
            if (!private_tolerant) {
                run.emitter.member_progress(id, path, report);
            }
        };
        auto cloned = membership::clone_into_place_in(run.fs, run.peer, run.transport, *slot, *plan.clone_url,
                                                      remote.name, progress);
        if (!cloned) {
            // A refusal is tolerated only when the clone's target did not exist before and the
            // remote itself rejected it. Any other failure, such as a broken transfer, is an error
            // for private members too.
            if (private_tolerant && !slot->claim.target_existed &&
                cloned.error().code() == ErrorCode::RemoteRejected) {
                run.peer.transport_observations().forget_private_clone(checkout.string());
                // The empty value means skipped: the member counts neither as failed nor as done
                // and gets no row and no new lock entry.
                return std::optional<Materialized>{};
            }
            return std::unexpected(
                with_member_context(std::move(cloned).error(), *member, plan.clone_url, run.options.url_scheme));
        }
        // The started event held back above is sent now that the clone has succeeded, so it still
        // precedes the finished event.
        if (private_tolerant) {
            run.emitter.member_started(id, path);
        }
    }
    // Stays empty for a clone, which makes `moved` true below without any comparison.
    std::optional<git::GitHeadState> before;
    if (!plan.clone_url) {
        before = QVT_TRY(run.git.head(checkout.string()));
    }
    // Leftovers have to go before the checkout starts; if clearing them fails, the member's work
    // ends with its head not yet moved.
    if (plan.checkout_leftovers.any()) {
        QVT_TRY(member_git::clear_checkout_leftovers(run.fs, run.work, checkout, path, plan.checkout_leftovers,
                                                     "materialize"));
    }
    const bool reading_kept = QVT_TRY(check_out(run, *member, plan, checkout.string()));
    run.emitter.member_finished(id, path);
    // The head is read again instead of being copied from the target, because following a remote
    // branch or falling back to a detached checkout can end somewhere else.
    const git::GitHeadState head = QVT_TRY(run.git.head(checkout.string()));
    // A checkout judged by the plan's clean reading wrote only the paths it moved, each read back
    // against the target; every other path is as that reading found it, which is then the status.
    const git::GitStatus status =
        reading_kept ? *plan.clean_status : QVT_TRY(run.git.status(checkout.string()));
    Materialized done;
    done.member_id = id;
    done.live = framework::resolved_member(*member, head, status);
    done.response = materialized_response(*member, plan.target, done.live, plan.url_resolution);
    // A change of commit, branch or detached state each counts as a move. Switching from a branch
    // to a detached head at the same commit is therefore a move as well.
    done.moved = !before || before->commit != head.commit || before->branch != head.branch ||
                 before->detached != head.detached;
    return std::optional<Materialized>{std::move(done)};
}

}  // namespace

model::Result<records::RemoteArtifact> materialize_clone_remote(const records::ManifestArtifact& manifest,
                                                                const std::string& member_id) {
    return materialize_clone_remote(framework::find_manifest_member(manifest, member_id));
}

// A null member, meaning that the lookup found none, gives the same error as a member without a
// fetch remote.
model::Result<records::RemoteArtifact> materialize_clone_remote(const records::ManifestMember* member) {
    if (member != nullptr) {
        for (const records::RemoteArtifact& remote : member->remotes) {
            if (remote.fetch) {
                return remote;
            }
        }
    }
    return model::fail(ErrorCode::MissingRemote, "materialize clone has no declared fetch remote");
}

// An id or path already on the error is kept, and the member's own values only fill the gaps. The
// hint about the URL scheme is added only when a URL is given.
model::ModelError with_member_context(model::ModelError error, const records::ManifestMember& member,
                                      const std::optional<std::string>& url, framework::UrlScheme scheme) {
    std::optional<std::string> id = error.member_id() ? error.member_id() : std::optional<std::string>(member.id);
    std::optional<std::string> path =
        error.member_path() ? error.member_path() : std::optional<std::string>(member.path);
    error = std::move(error).with_member_fields(std::move(id), std::move(path));
    if (url) {
        std::string message = framework::append_url_scheme_hint(error.message(), *url, scheme);
        error = std::move(error).with_message(std::move(message));
    }
    return error;
}

protocol::MemberResponse materialized_response(const records::ManifestMember& member,
                                               const records::ResolvedMemberArtifact& target,
                                               const records::ResolvedMemberArtifact& live,
                                               const std::optional<protocol::MemberUrlResolution>& resolution) {
    protocol::MemberResponse row;
    row.member_id = member.id;
    row.member_path = live.path;
    row.source_kind = protocol::SourceKind::Git;
    row.status = protocol::MemberStatus::Ok;
    row.resolved = framework::protocol_state(member, live);
    // Only the commits are compared. A member that is detached at the target's commit instead of
    // on its branch still matches, and so do two states that both lack a commit.
    row.lock_state = live.commit == target.commit ? protocol::LockState::Matches : protocol::LockState::Differs;
    row.target_kind = model::TargetKind::Member;
    row.url_resolution = resolution;
    return row;
}

model::Result<protocol::ResponseEnvelope> apply_materialize_plans(
    const filesystem::FileSystem& fs_service, const git::GitReader& git, const git::GitLocalWork& work,
    const git::GitPeerReader& peer, const git::GitTransport& transport, const fs::path& root,
    const records::ManifestArtifact& manifest, std::vector<MaterializePlan> plans,
    const MaterializeApplyOptions& options, const operation::OperationContext& context,
    operation::EventEmitter& emitter) {
    const framework::ManifestMembersById members(manifest);
    const ApplyRun run{fs_service, git, work, peer, transport, root, manifest, members, options, emitter};
    std::vector<fs::path> checkouts;
    checkouts.reserve(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // The path is parsed as a member path before it is joined to the root, so a malformed one
        // fails the run here. `checkouts[i]` belongs to `plans[i]`, a pairing the jobs depend on.
        checkouts.push_back(root / QVT_TRY(records::MemberPath::parse(plans[i].target.path)).as_str());
        if (auto movable = refuse_unmovable_edits(run, plans[i], checkouts[i]); !movable) {
            return std::unexpected(std::move(movable).error().with_member(plans[i].member_id, plans[i].target.path));
        }
        if (auto movable = refuse_case_only_moves(run, plans[i], checkouts[i]); !movable) {
            return std::unexpected(std::move(movable).error().with_member(plans[i].member_id, plans[i].target.path));
        }
    }
    // What is missing now is what the clones create, and only that is removed after a failure;
    // a directory that was there (an empty one) stays, emptied again.
    std::vector<std::optional<membership::StagedClone>> slots(plans.size());
    // `cloned[k]` is the plan index of `claims[k]`, so the two must grow together. With three
    // plans of which the first and third clone, `cloned` is 0, 2, and the second staged clone goes
    // to `slots[2]`. The plan in between keeps an empty slot.
    std::vector<std::size_t> cloned;
    std::vector<membership::CheckoutClaim> claims;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!plans[i].clone_url) {
            continue;
        }
        const records::MemberPath path = QVT_TRY(records::MemberPath::parse(plans[i].target.path));
        claims.push_back(QVT_TRY(membership::claim_checkout_in(fs_service, root, path)));
        cloned.push_back(i);
    }
    std::vector<membership::StagedClone> staged = QVT_TRY(membership::stage_clones_in(fs_service, std::move(claims)));
    for (std::size_t k = 0; k < cloned.size(); ++k) {
        slots[cloned[k]] = std::move(staged[k]);
    }
    const std::optional<protocol::OperationPolicy>& policy = options.policy;
    // Both limits fall back to their defaults when there is no policy or when the policy leaves
    // the value unset.
    const std::size_t total =
        runtime::limit_or_default(policy ? policy->concurrency : std::nullopt, runtime::default_total_limit);
    const std::size_t per_host = runtime::limit_or_default(
        policy ? policy->max_connections_per_host : std::nullopt, runtime::default_per_host_limit);

    // The jobs receive indices rather than plans, so that one number leads to the plan, its
    // checkout path and its slot.
    std::vector<std::size_t> indices(plans.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = i;
    }
    auto outcomes = runtime::par_map_per_host(
        std::move(indices), total, per_host,
        [&](std::size_t i) -> std::optional<std::string> {
            // Only clones are given a host to be limited by; a member that is already checked out
            // has none.
            return plans[i].clone_url ? git::url_scheme::git_host(*plans[i].clone_url) : std::nullopt;
        },
        [&](std::size_t i) -> MemberOutcome { return materialize_member(run, plans[i], checkouts[i], slots[i]); });

    // This is a failure of the parallel run as a whole, not of one member. There are no outcomes
    // to sort, so all claims are released and the error is the answer.
    if (!outcomes) {
        for (const std::optional<membership::StagedClone>& slot : slots) {
            if (slot) {
                membership::release_checkout_in(fs_service, slot->claim);
            }
        }
        return std::unexpected(std::move(outcomes).error());
    }
    std::optional<model::ModelError> failure;
    std::vector<Materialized> done;
    for (MemberOutcome& outcome : *outcomes) {
        if (!outcome) {
            if (!failure) {
                // The loop follows plan order, so the error kept does not depend on which job
                // finished first.
                failure = outcome.error();
            }
        } else if (*outcome) {
            // Copied and not moved, because the failure branch below reads the same outcomes
            // again.
            done.push_back(**outcome);
        }
    }
    // A failed member leaves the clones of this run taken back. Checkouts that were there and
    // moved stay moved: the lock follows them and the answer is Partial with a row per member;
    // when none moved, the first failure in plan order is the answer.
    std::vector<protocol::MemberResponse> partial_rows;
    if (failure) {
        for (const std::optional<membership::StagedClone>& slot : slots) {
            if (slot) {
                membership::release_checkout_in(fs_service, slot->claim);
            }
        }
        std::vector<Materialized> kept;
        bool moved_any = false;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            const MaterializePlan& plan = plans[i];
            MemberOutcome& outcome = (*outcomes)[i];
            if (!outcome) {
                partial_rows.push_back(
                    framework::failed_member_response(plan.member_id, plan.target.path, outcome.error()));
                continue;
            }
            // A skipped private member has no row in a partial answer either.
            if (!*outcome) {
                continue;
            }
            if (plan.clone_url) {
                // Cloned, then taken back with the other clones of this run.
                protocol::MemberResponse row = (*outcome)->response;
                // The clone itself had succeeded, so its row is reused with the status changed. It
                // is not added to `kept`, which keeps the removed checkout out of the lock.
                row.status = protocol::MemberStatus::Skipped;
                partial_rows.push_back(std::move(row));
                continue;
            }
            // Existing checkouts that did not move are kept as well: their rows belong in the
            // answer and their live state in the lock.
            moved_any = moved_any || (*outcome)->moved;
            partial_rows.push_back((*outcome)->response);
            kept.push_back(std::move(**outcome));
        }
        // Returning here leaves the lock and the boundary untouched, which fits because no
        // existing checkout has changed.
        if (!moved_any) {
            return std::unexpected(std::move(*failure));
        }
        done = std::move(kept);
    }

    records::LockArtifact written;
    if (options.rewrite_lock) {
        // Starts from the lock on disk and replaces only the members in `done`, so the entries of
        // failed, skipped and unplanned members survive.
        written = QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
        for (const Materialized& member : done) {
            written.members.insert_or_assign(member.member_id, member.live);
        }
        QVT_TRY(records::store::write_lock_in(fs_service, root, written));
    } else {
        written = QVT_TRY(records::store::read_lock_in(fs_service, root));
    }
    // Comes after the lock so that the boundary is built from the same member states. A partial
    // result passes through here too, since its moved checkouts are real.
    QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, work, root, manifest, written));

    if (failure) {
        // The envelope's error list carries only the first failure; further ones are found in the
        // rows of their members.
        auto envelope = operation::response_envelope(context, protocol::AggregateStatus::Partial, std::move(partial_rows));
        envelope.errors.push_back(protocol::QvtError::from(*failure));
        return envelope;
    }
    std::vector<protocol::MemberResponse> rows;
    rows.reserve(done.size());
    for (Materialized& member : done) {
        rows.push_back(std::move(member.response));
    }
    return operation::response_envelope(context, protocol::AggregateStatus::Ok, std::move(rows));
}

}  // namespace qvt::commands::materialize
