/*
 * Turns one member or the workspace root into a response row, running its checks in order so that
 * the first refusal becomes the row. The remote and the refspec are resolved before the identity
 * and destination checks, which take them as inputs, and planning comes last. The root goes
 * further than a member: it freezes the request, derives its publication dependencies and checks
 * the identity of each one's read URL. Once a transfer has run, its outcome is folded into the
 * same row, and the rows together give one aggregate status. No state is kept between calls.
 */
#include "commands/publish/push_plan.hpp"

#include <algorithm>

#include "commands/framework/membership_checks.hpp"
#include "commands/publish/publication.hpp"
#include "git/url/url.hpp"

namespace qvt::commands::publish {

namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using protocol::MemberStatus;

constexpr std::string_view heads_prefix = "refs/heads/";
// Marks a change that needs a transfer; a target with nothing to push carries NoChange instead.
constexpr auto push_kind = protocol::PlannedChangeKind::Reserved11;

// Policy and remote are both optional, so the policy is tested before it is read. An empty result
// sends the resolvers on to their own fallback.
std::optional<std::string> policy_remote(const protocol::PushRequest& request) {
    if (request.meta.policy && request.meta.policy->remote) {
        return request.meta.policy->remote;
    }
    return std::nullopt;
}

protocol::MemberResponse member_error(const records::ManifestMember& member, protocol::SourceKind kind,
                                      const model::ModelError& error, MemberStatus status) {
    return framework::repo_sync_member_error(member, kind, error, status);
}

// For refusals the policy may soften: Skipped when it says Skip, Rejected otherwise, also when
// there is no policy. The choice shows in the aggregate: if nothing was pushed or failed, Skipped
// rows alone give Noop, while one Rejected row gives Rejected.
protocol::MemberResponse push_policy_member_error(const records::ManifestMember& member, protocol::SourceKind kind,
                                                  const protocol::PushRequest& request,
                                                  const model::ModelError& error) {
    const bool skip = request.meta.policy && request.meta.policy->unsupported_member &&
                      *request.meta.policy->unsupported_member == protocol::UnsupportedMemberBehavior::Skip;
    return member_error(member, kind, error, skip ? MemberStatus::Skipped : MemberStatus::Rejected);
}

// The plan for a branch the remote-tracking ref says needs no push, or none.
std::optional<PlannedPush> tracked_state(const git::GitReader& git, const std::string& path,
                                         const protocol::PushRequest& request, const std::string& remote,
                                         std::string_view refspec) {
    // Tracking refs are only a local memory of the remote, so a request to check the remotes skips
    // this shortcut and a push is planned.
    if (request.remote_check && *request.remote_check == protocol::RemoteCheck::Check) {
        return std::nullopt;
    }
    // A forced update may move the remote branch back to an older commit, so being behind would
    // not mean there is nothing to do.
    if (refspec.starts_with('+')) {
        return std::nullopt;
    }
    // For "refs/heads/main:refs/heads/main" the source and the destination are both
    // "refs/heads/main" and the branch below is "main". Without a colon there is no explicit
    // destination to look up.
    const std::size_t colon = refspec.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string source(refspec.substr(0, colon));
    const std::string destination(refspec.substr(colon + 1));
    // The size test refuses a bare "refs/heads/", which would leave an empty branch name. An empty
    // source asks git to delete the destination, which must not pass for "nothing to push".
    if (destination.size() <= heads_prefix.size() || !destination.starts_with(heads_prefix) || source.empty()) {
        return std::nullopt;
    }
    const std::string branch = destination.substr(heads_prefix.size());
    // A pattern can cover many refs, and comparing one pair of commits cannot settle them all.
    if (source.find('*') != std::string::npos || branch.find('*') != std::string::npos) {
        return std::nullopt;
    }
    // Two layers are tested here and for the last known ref: the read itself may fail, or it may
    // succeed and find no such ref. Either way a push is planned.
    auto local = git.read_ref(path, source);
    if (!local || !*local) {
        return std::nullopt;
    }
    // The tracking ref records what fetches saw. If pushes go to a different repository, it says
    // nothing about that one, and trusting it would hold back a push that is needed.
    auto remotes = git.remotes(path);
    if (!remotes || !push_url_reaches_fetch_repository(*remotes, remote)) {
        return std::nullopt;
    }
    auto last = git.last_known_ref(path, remote, destination);
    if (!last || !*last) {
        return std::nullopt;
    }
    // Gives a summary such as "up to date with origin/main as of the last fetch or push". The
    // commit and branch are left for planned_push to fill in.
    const auto nothing = [&](std::string_view relation) {
        PlannedPush plan;
        plan.status = MemberStatus::Noop;
        plan.change.kind = protocol::PlannedChangeKind::NoChange;
        plan.change.summary = std::string(relation) + " " + remote + "/" + branch + " as of the last fetch or push";
        return plan;
    };
    if (**last == **local) {
        return nothing("up to date with");
    }
    // Equal commits are already handled. If the last known commit is A and local is its child B,
    // ahead is true and a push is planned. If the last known is B and local is A, only behind is
    // true and the result is Noop. Diverged histories make both false and still plan a push, as
    // does a failed ancestry check.
    auto ahead = git.is_ancestor(path, **last, **local);
    auto behind = git.is_ancestor(path, **local, **last);
    if (!ahead || !behind || *ahead || !*behind) {
        return std::nullopt;
    }
    return nothing("behind");
}

}  // namespace

// A remote named by the request or policy is returned without checking that it exists. Only the
// fallback reads the manifest, where list order decides: with "a" not marked for push and "b" and
// "c" marked, the result is "b".
model::Result<std::string> resolve_push_remote(const records::ManifestMember& member,
                                               const protocol::PushRequest& request) {
    if (request.remote) {
        return *request.remote;
    }
    if (std::optional<std::string> remote = policy_remote(request)) {
        return *remote;
    }
    for (const records::RemoteArtifact& remote : member.remotes) {
        if (remote.push) {
            return remote.name;
        }
    }
    return model::fail(ErrorCode::MissingRemote, "member has no push remote");
}

// The fallback reads the remotes configured in git rather than a manifest entry, and only when
// neither the request nor the policy names one. A failure to list them is returned as it is.
model::Result<std::string> resolve_root_push_remote(const git::GitReader& git, const fs::path& root,
                                                    const protocol::PushRequest& request) {
    if (request.remote) {
        return *request.remote;
    }
    if (std::optional<std::string> remote = policy_remote(request)) {
        return *remote;
    }
    // "origin" first, as the root's pull reads it; else the first listed remote with a URL.
    const std::vector<git::GitRemote> remotes = QVT_TRY(git.remotes(root.string()));
    // A remote with only a push URL counts too, since it can still be pushed to.
    const auto has_url = [](const git::GitRemote& remote) { return remote.url || remote.push_url; };
    // Needs its own pass so that list order cannot beat "origin": for "upstream" then "origin",
    // both with URLs, a single pass would return "upstream".
    for (const git::GitRemote& remote : remotes) {
        if (remote.name == "origin" && has_url(remote)) {
            return remote.name;
        }
    }
    for (const git::GitRemote& remote : remotes) {
        if (has_url(remote)) {
            return remote.name;
        }
    }
    return model::fail(ErrorCode::MissingRemote, "workspace root has no push remote");
}

// An explicit refspec is returned before HEAD is looked at, so it also works on a detached HEAD or
// a branch without commits.
model::Result<std::string> resolve_push_refspec(const git::GitHeadState& head, const protocol::PushRequest& request) {
    if (request.refspec) {
        return *request.refspec;
    }
    if (head.detached) {
        return model::fail(ErrorCode::InvalidRequest, "push refspec is required for detached members");
    }
    // A new branch can have a name before its first commit; there is then nothing to send.
    if (!head.commit || !head.branch) {
        return model::fail(ErrorCode::InvalidRequest, "cannot push a branch without commits");
    }
    return std::string(heads_prefix) + *head.branch + ":" + std::string(heads_prefix) + *head.branch;
}

bool push_url_reaches_fetch_repository(const std::vector<git::GitRemote>& remotes, const std::string& remote) {
    const auto found = std::find_if(remotes.begin(), remotes.end(),
                                    [&remote](const git::GitRemote& candidate) { return candidate.name == remote; });
    // An unknown remote, or one with no fetch URL, has no fetch repository to compare with, so its
    // tracking refs are not relied on.
    if (found == remotes.end() || !found->url) {
        return false;
    }
    // Without a separate push URL, git pushes to the fetch URL.
    if (!found->push_url) {
        return true;
    }
    // Tried both ways round, so a match in either argument order is enough.
    return git::url_scheme::same_repository(*found->url, *found->push_url) ||
           git::url_scheme::same_repository(*found->push_url, *found->url);
}

PlannedPush planned_push(const git::GitReader& git, const std::string& path, const protocol::PushRequest& request,
                         const std::string& remote, const git::GitHeadState& head, const std::string& refspec) {
    PlannedPush plan;
    if (std::optional<PlannedPush> tracked = tracked_state(git, path, request, remote, refspec)) {
        plan = std::move(*tracked);
    } else {
        plan.status = MemberStatus::Planned;
        plan.change.kind = push_kind;
        plan.change.summary = "push to " + remote;
    }
    // Set for both outcomes, because tracked_state fills in neither. The commit is the one at
    // HEAD, and the branch field carries the whole refspec, not a short name.
    plan.change.commit = head.commit;
    plan.change.branch = refspec;
    return plan;
}

protocol::MemberResponse push_member(const git::GitReader& git, const git::GitPeerReader& peer, const fs::path& root,
                                     const records::ManifestMember& member, const protocol::PushRequest& request) {
    if (member.type != records::ArtifactSourceKind::Git) {
        // The cast carries the numeric value across, so the two enums must keep the same values
        // for the same kinds.
        return push_policy_member_error(member, static_cast<protocol::SourceKind>(member.type), request,
                                        model::ModelError(ErrorCode::UnsupportedSourceKind,
                                                          "push supports git members only"));
    }
    constexpr auto git_kind = protocol::SourceKind::Git;
    // Resolved before the disk is touched, so a member without a push remote is reported as such
    // even when it is not materialized.
    auto remote = resolve_push_remote(member, request);
    if (!remote) {
        return push_policy_member_error(member, git_kind, request, remote.error());
    }
    const std::string path = (root / member.path).string();
    auto is_repository = git.is_repository(path);
    // A failed read is Failed, while a clear "not a repository" is Rejected. Neither consults the
    // skip policy.
    if (!is_repository) {
        return member_error(member, git_kind, is_repository.error(), MemberStatus::Failed);
    }
    if (!*is_repository) {
        return member_error(member, git_kind,
                            model::ModelError(ErrorCode::MemberNotFound, "member is not materialized"),
                            MemberStatus::Rejected);
    }
    auto head = git.head(path);
    if (!head) {
        return member_error(member, git_kind, head.error(), MemberStatus::Failed);
    }
    auto refspec = resolve_push_refspec(*head, request);
    if (!refspec) {
        return push_policy_member_error(member, git_kind, request, refspec.error());
    }
    // Identity and destinations are checked before planning, so a refused target is never reported
    // as Noop, even when its tracking ref is up to date.
    if (auto identity = peer.validate_remote_identity(path, *remote, true); !identity) {
        return push_policy_member_error(member, git_kind, request, identity.error());
    }
    if (auto destinations = peer.check_push_destinations(path, *remote, *refspec); !destinations) {
        return push_policy_member_error(member, git_kind, request, destinations.error());
    }
    PlannedPush plan = planned_push(git, path, request, *remote, *head, *refspec);
    protocol::MemberResponse row;
    row.member_id = member.id;
    row.member_path = member.path;
    row.source_kind = git_kind;
    row.status = plan.status;
    row.planned = std::move(plan.change);
    row.target_kind = model::TargetKind::Member;
    return row;
}

// The id "@root" is also what finish_prepared_push compares with to pick the target kind, so both
// places must use the same text.
protocol::MemberResponse push_root_error(const model::ModelError& error, MemberStatus status) {
    protocol::MemberResponse row;
    row.member_id = "@root";
    row.member_path = ".";
    row.status = status;
    row.target_kind = model::TargetKind::Root;
    protocol::QvtError wire;
    wire.code = error.code();
    wire.message = error.message();
    wire.member_id = "@root";
    wire.member_path = ".";
    wire.target_kind = model::TargetKind::Root;
    row.error = std::move(wire);
    return row;
}

// The skip policy is not applied here: failed reads of the repository or its HEAD give Failed and
// other refusals give Rejected. The repository check comes first because the remote fallback reads
// git's configuration.
protocol::MemberResponse push_root(const filesystem::FileSystem& file_system, const git::GitReader& git,
                                   const git::GitPeerReader& peer, const fs::path& root,
                                   const protocol::PushRequest& request) {
    const std::string path = root.string();
    auto is_repository = git.is_repository(path);
    if (!is_repository) {
        return push_root_error(is_repository.error(), MemberStatus::Failed);
    }
    if (!*is_repository) {
        return push_root_error(model::ModelError(ErrorCode::MemberNotFound, "workspace root is not a git repository"),
                               MemberStatus::Rejected);
    }
    auto remote = resolve_root_push_remote(git, root, request);
    if (!remote) {
        return push_root_error(remote.error(), MemberStatus::Rejected);
    }
    auto head = git.head(path);
    if (!head) {
        return push_root_error(head.error(), MemberStatus::Failed);
    }
    auto refspec = resolve_push_refspec(*head, request);
    if (!refspec) {
        return push_root_error(refspec.error(), MemberStatus::Rejected);
    }
    if (auto identity = peer.validate_remote_identity(path, *remote, true); !identity) {
        return push_root_error(identity.error(), MemberStatus::Rejected);
    }
    if (auto destinations = peer.check_push_destinations(path, *remote, *refspec); !destinations) {
        return push_root_error(destinations.error(), MemberStatus::Rejected);
    }
    // The frozen copy serves only to find the dependencies; the row is planned from the original
    // request and the refspec resolved above.
    auto frozen = freeze_root_request(git, root, request);
    if (!frozen) {
        return push_root_error(frozen.error(), MemberStatus::Rejected);
    }
    auto dependencies = root_dependencies(file_system, git, root, *frozen);
    if (!dependencies) {
        return push_root_error(dependencies.error(), MemberStatus::Rejected);
    }
    // One dependency whose read URL fails the identity check refuses the whole root, and the first
    // failure is the one reported.
    for (const PublicationDependency& dependency : *dependencies) {
        if (auto identity = peer.validate_url_identity(dependency.local_repository(), dependency.remote,
                                                       dependency.read_url);
            !identity) {
            return push_root_error(identity.error(), MemberStatus::Rejected);
        }
    }
    PlannedPush plan = planned_push(git, path, request, *remote, *head, *refspec);
    protocol::MemberResponse row;
    row.member_id = "@root";
    row.member_path = ".";
    row.status = plan.status;
    row.planned = std::move(plan.change);
    row.target_kind = model::TargetKind::Root;
    return row;
}

void finish_prepared_push(const model::Result<git::GitPushResult>& outcome, protocol::MemberResponse& row) {
    // The row now reports an outcome, so the planned change is dropped on success and failure
    // alike.
    row.planned.reset();
    if (outcome) {
        row.status = MemberStatus::Ok;
        return;
    }
    row.status = MemberStatus::Failed;
    const model::ModelError& failure = outcome.error();
    const ErrorCode code = failure.code() == ErrorCode::MissingRemote ? ErrorCode::MissingRemote
                                                                      : ErrorCode::RemoteRejected;
    // Takes the id and path from the row, so the row must already have been filled in by planning.
    const model::ModelError prefixed =
        model::ModelError(code, failure.message()).with_member(row.member_id, row.member_path);
    protocol::QvtError wire = protocol::QvtError::from(prefixed);
    // A target kind set by the conversion is kept; the row's id decides only when there is none.
    if (!wire.target_kind) {
        wire.target_kind = row.member_id == "@root" ? model::TargetKind::Root : model::TargetKind::Member;
    }
    row.error = std::move(wire);
}

// Trouble is weighed first. Ok with Skipped gives Partial, Planned with Failed gives Failed, and
// Failed outranks Rejected. Without trouble, Noop with Planned gives Ok.
protocol::AggregateStatus push_aggregate_status(const std::vector<protocol::MemberResponse>& rows) {
    const auto any = [&rows](std::initializer_list<MemberStatus> statuses) {
        return std::any_of(rows.begin(), rows.end(), [&statuses](const protocol::MemberResponse& row) {
            return std::find(statuses.begin(), statuses.end(), row.status) != statuses.end();
        });
    };
    const bool troubled = any({MemberStatus::Skipped, MemberStatus::Rejected, MemberStatus::Failed});
    if (any({MemberStatus::Ok}) && troubled) {
        return protocol::AggregateStatus::Partial;
    }
    if (troubled) {
        if (any({MemberStatus::Failed})) {
            return protocol::AggregateStatus::Failed;
        }
        if (any({MemberStatus::Rejected})) {
            return protocol::AggregateStatus::Rejected;
        }
        return protocol::AggregateStatus::Noop;
    }
    // With no rows this is true, so an empty push reports Noop.
    const bool all_unchanged = std::all_of(rows.begin(), rows.end(), [](const protocol::MemberResponse& row) {
        return row.status == MemberStatus::Noop;
    });
    return all_unchanged ? protocol::AggregateStatus::Noop : protocol::AggregateStatus::Ok;
}

}  // namespace qvt::commands::publish
