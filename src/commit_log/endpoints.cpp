/*
 * Turns the operands of a log request into the commits one repository's walk includes and
 * excludes. open_history drives the work: it opens the repository, reads its shallow commits, then
 * sends each endpoint through resolve_endpoint_oid. A snapshot endpoint first passes through
 * recorded_commit, which finds the id stored for the member in the lock or a snapshot; a plain
 * revision goes straight to the repository. Failures travel up as CommitLogDegradation values
 * inside std::expected, and the first one replaces the whole plan. The lookups in the lock and the
 * snapshots need no repository.
 */
#include "commit_log/endpoints.hpp"

#include <algorithm>

#include "commit_log/detail/git_history.hpp"
#include "git/repository_support.hpp"
#include "git/shallow.hpp"

namespace qvt::commit_log {

namespace {

using Reason = CommitLogDegradationReason;

// Gives "+lock", the same text endpoint_label yields for that operand, so a lock failure names the
// endpoint as it was written.
std::string lock_label() {
    return "+" + std::string(lock_endpoint_id);
}

}  // namespace

// The initializer runs target, message, endpoint, reason, which is not the order of the
// parameters.
CommitLogDegradation record(const CommitLogTarget& target, CommitLogDegradationReason reason,
                            std::optional<std::string> endpoint, std::string message) {
    return CommitLogDegradation{target, std::move(message), std::move(endpoint), reason};
}

std::string endpoint_label(const diff::Endpoint& endpoint) {
    return endpoint.is_snapshot() ? "+" + endpoint.text : endpoint.text;
}

// The root is refused before the lock is looked at, so it gets its own message even when lock is
// null. A null lock and a lock without the member both fall through to the last return and read
// the same to the user.
std::expected<std::string, CommitLogDegradation> lock_commit(const CommitLogTarget& target,
                                                             const records::LockArtifact* lock) {
    if (target.id == root_target_id) {
        return std::unexpected(record(target, Reason::LockEndpoint, lock_label(),
                                      "the workspace lock does not record the workspace root"));
    }
    if (lock != nullptr) {
        const auto row = lock->members.find(target.id);
        if (row != lock->members.end()) {
            // A row alone is not enough: it must be of Git kind and carry a commit. Failing here
            // is reported differently from a missing row, so the user can tell an unrecorded
            // member from one recorded without Git.
            if (row->second.commit && row->second.source_kind == records::ArtifactSourceKind::Git) {
                return *row->second.commit;
            }
            return std::unexpected(record(target, Reason::LockEndpoint, lock_label(),
                                          "member '" + target.id + "' has no Git commit in the workspace lock"));
        }
    }
    return std::unexpected(record(target, Reason::LockEndpoint, lock_label(),
                                  "member '" + target.id + "' is not recorded in the workspace lock"));
}

// Checks run from the outside in: root, snapshot, member row, commit. Each stage has its own
// message, and the later ones rely on the iterators the earlier ones have proved valid.
std::expected<std::string, CommitLogDegradation> snapshot_commit(
    const CommitLogTarget& target, const std::string& snapshot_id,
    const std::vector<records::SnapshotArtifact>& snapshots) {
    const std::string label = "+" + snapshot_id;
    if (target.id == root_target_id) {
        return std::unexpected(
            record(target, Reason::SnapshotEndpoint, label, "snapshots do not record the workspace root"));
    }
    // A linear search, so if two snapshots carried the same id the first in the vector would win.
    const auto snapshot = std::find_if(snapshots.begin(), snapshots.end(), [&](const records::SnapshotArtifact& s) {
        return s.snapshot_id == snapshot_id;
    });
    if (snapshot == snapshots.end()) {
        return std::unexpected(record(target, Reason::SnapshotEndpoint, label,
                                      "snapshot '" + snapshot_id + "' was unavailable during member resolution"));
    }
    const auto row = snapshot->members.find(target.id);
    if (row == snapshot->members.end()) {
        return std::unexpected(record(target, Reason::SnapshotEndpoint, label,
                                      "member '" + target.id + "' is not recorded in snapshot '" + snapshot_id + "'"));
    }
    if (!row->second.commit || row->second.source_kind != records::ArtifactSourceKind::Git) {
        return std::unexpected(
            record(target, Reason::SnapshotEndpoint, label,
                   "member '" + target.id + "' has no Git commit in snapshot '" + snapshot_id + "'"));
    }
    return *row->second.commit;
}

// Expects a snapshot endpoint and does not check for one: a plain revision spelled "lock" would
// also select the lock here. With lock_allowed false, "+lock" is searched among the snapshots and,
// if none has that id, fails as snapshot 'lock' being unavailable.
std::expected<std::string, CommitLogDegradation> recorded_commit(
    const CommitLogTarget& target, const diff::Endpoint& endpoint,
    const std::vector<records::SnapshotArtifact>& snapshots, const records::LockArtifact* lock, bool lock_allowed) {
    return lock_allowed && endpoint.text == lock_endpoint_id ? lock_commit(target, lock)
                                                             : snapshot_commit(target, endpoint.text, snapshots);
}

namespace {

std::expected<git_oid, CommitLogDegradation> resolve_endpoint_oid(git_repository* repository,
                                                                  const CommitLogTarget& target,
                                                                  const diff::Endpoint& endpoint,
                                                                  const std::vector<records::SnapshotArtifact>& snapshots,
                                                                  const records::LockArtifact* lock, bool lock_allowed) {
    // Taken from the endpoint before revision is replaced, so an error shows "+id" as typed and
    // not the recorded hash behind it.
    const std::string label = endpoint_label(endpoint);
    std::string revision = endpoint.text;
    if (endpoint.is_snapshot()) {
        auto commit = recorded_commit(target, endpoint, snapshots, lock, lock_allowed);
        if (!commit) {
            return std::unexpected(std::move(commit).error());
        }
        revision = std::move(*commit);
    }
    // A recorded commit id is resolved like any revision, because a lock or snapshot can name a
    // commit this clone does not have.
    auto oid = git::resolve_commit_oid(repository, revision);
    if (!oid) {
        return std::unexpected(record(target, Reason::UnresolvedRevision, label,
                                      "revision '" + label + "' does not resolve locally: " + oid.error().message()));
    }
    return *oid;
}

}  // namespace

// Target, pathspecs and filters are kept beside the degradation, so a failed repository still says
// what was asked of it. The state holds the degradation in the place where a successful history
// holds its Ready value.
RepositoryHistory degraded_history(const CommitLogTarget& target, std::vector<std::string> pathspecs,
                                   CommitLogDegradation degradation, CommitLogFilters filters) {
    RepositoryHistory history;
    history.filters = std::move(filters);
    history.target = target;
    history.pathspecs = std::move(pathspecs);
    history.state = std::move(degradation);
    return history;
}

RepositoryHistory open_history(const TargetPlan& plan, const std::vector<diff::ParsedRevisionArg>& operands,
                               const std::vector<records::SnapshotArtifact>& snapshots,
                               const records::LockArtifact* lock, const CommitLogFilters& filters) {
    const CommitLogTarget& target = plan.target;
    // The plan is const and only borrowed, so each degraded return copies its target and
    // pathspecs; only the degradation itself is moved.
    const auto degraded = [&](CommitLogDegradation degradation) {
        return degraded_history(target, plan.pathspecs, std::move(degradation), filters);
    };
    // A degradation already set in the plan wins before the disk is touched.
    if (plan.degradation) {
        return degraded(*plan.degradation);
    }
    if (target.kind != records::ArtifactSourceKind::Git) {
        return degraded(record(target, Reason::NotGitMember, std::nullopt, "commit history supports Git members only"));
    }
    auto opened = git::open_repo(plan.directory.string());
    if (!opened) {
        return degraded(record(target, Reason::RepositoryUnavailable, std::nullopt,
                               "could not open repository: " + opened.error().message()));
    }
    // Git keeps the shallow list in the common directory, which differs from the repository's own
    // directory in a linked worktree. The handle must be read here, since it is moved away below.
    auto shallow = git::shallow_commits_in(git_repository_commondir(opened->get()));
    if (!shallow) {
        return degraded(record(target, Reason::RepositoryUnavailable, std::nullopt,
                               "could not read the repository's shallow commits: " + shallow.error().message()));
    }
    RepositoryHistory::Ready ready;
    // From here the shared HistoryRepository owns the handle. The raw pointer taken next stays
    // valid because ready, and later the returned history, keeps that object alive.
    ready.repository = std::make_shared<const HistoryRepository>(std::move(*opened), std::move(*shallow));
    git_repository* repository = ready.repository->get();
    WalkPlan& walk = ready.plan;
    for (const diff::ParsedRevisionArg& operand : operands) {
        if (const auto* single = std::get_if<diff::Endpoint>(&operand)) {
            // A lone endpoint may not name the lock, hence the false; both ends of a range may.
            auto oid = resolve_endpoint_oid(repository, target, *single, snapshots, lock, false);
            if (!oid) return degraded(std::move(oid).error());
            WalkPlan::add(walk.include, git::oid_hex(*oid));
            continue;
        }
        const auto& range = std::get<diff::RangeArg>(operand);
        auto left = resolve_endpoint_oid(repository, target, range.from, snapshots, lock, true);
        if (!left) return degraded(std::move(left).error());
        auto right = resolve_endpoint_oid(repository, target, range.to, snapshots, lock, true);
        if (!right) return degraded(std::move(right).error());
        // For "A..B" the right end is included and the left excluded, which leaves the commits
        // reachable from B but not from A.
        WalkPlan::add(walk.include, git::oid_hex(*right));
        if (!range.symmetric) {
            WalkPlan::add(walk.exclude, git::oid_hex(*left));
            continue;
        }
        // For "A...B" both ends are included and their merge bases excluded, so shared history
        // drops out and each side's own commits remain.
        WalkPlan::add(walk.include, git::oid_hex(*left));
        // In a shallow repository the bases are computed with the list of cut commits, since those
        // are treated as having no parents. The ids come back as strings here, not as git_oid
        // values.
        if (!ready.repository->shallow().empty()) {
            auto bases = git::merge_bases_within_cut(repository, *left, *right, ready.repository->shallow());
            if (!bases) {
                return degraded(record(target, Reason::HistoryFailure,
                                       endpoint_label(range.from) + "..." + endpoint_label(range.to),
                                       "could not resolve merge bases: " + bases.error().message()));
            }
            for (std::string& base : *bases) {
                WalkPlan::add(walk.exclude, std::move(base));
            }
            continue;
        }
        git_oidarray bases{};
        const int code = git_merge_bases(&bases, repository, &*left, &*right);
        // No common ancestor is a valid answer for unrelated histories: nothing is excluded, and
        // both sides are walked in full.
        if (code == GIT_ENOTFOUND) {
            continue;
        }
        if (code != 0) {
            return degraded(record(target, Reason::HistoryFailure,
                                   endpoint_label(range.from) + "..." + endpoint_label(range.to),
                                   "could not resolve merge bases: " + git::git_error().message()));
        }
        // Criss-cross merges can give more than one base, and each has to be excluded or history
        // shared by both sides would show up.
        for (std::size_t index = 0; index < bases.count; ++index) {
            WalkPlan::add(walk.exclude, git::oid_hex(bases.ids[index]));
        }
        // The library allocated the ids, so they are released only after the loop has copied them
        // to hex.
        git_oidarray_dispose(&bases);
    }
    // HEAD is consulted only without operands, so explicit revisions also work while the current
    // branch has no commit.
    if (operands.empty()) {
        git_reference* head = nullptr;
        const int code = git_repository_head(&head, repository);
        // A branch with no commits yet gets its own reason, apart from a HEAD that could not be
        // read.
        if (code == GIT_EUNBORNBRANCH) {
            return degraded(record(target, Reason::UnbornHead, std::nullopt, "repository HEAD is unborn"));
        }
        if (code != 0) {
            return degraded(record(target, Reason::HistoryFailure, std::nullopt,
                                   "could not resolve HEAD locally: " + git::git_error().message()));
        }
        // Ownership is taken before peeling, so the failure return below releases the reference
        // too.
        const git::ReferencePtr owned(head);
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, owned.get(), GIT_OBJECT_COMMIT) != 0) {
            return degraded(record(target, Reason::HistoryFailure, std::nullopt,
                                   "could not resolve HEAD locally: " + git::git_error().message()));
        }
        const git::ObjectPtr commit(peeled);
        // git_object_id points into the peeled object, so the id is turned into hex while commit
        // still owns it.
        WalkPlan::add(walk.include, git::oid_hex(*git_object_id(commit.get())));
    }
    RepositoryHistory history;
    history.filters = filters;
    history.target = target;
    history.pathspecs = plan.pathspecs;
    history.state = std::move(ready);
    return history;
}

}  // namespace qvt::commit_log
