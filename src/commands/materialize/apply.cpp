#include "commands/materialize/apply.hpp"

#include <utility>

#include "commands/framework/workspace_boundary.hpp"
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

struct Materialized {
    std::string member_id;
    records::ResolvedMemberArtifact live;
    protocol::MemberResponse response;
};

// A member's outcome: its error, skipped (nothing), or what it became.
using MemberOutcome = model::Result<std::optional<Materialized>>;

struct ApplyRun {
    const filesystem::FileSystem& fs;
    const git::GitRepository& git;
    const fs::path& root;
    const records::ManifestArtifact& manifest;
    const MaterializeApplyOptions& options;
    operation::EventEmitter& emitter;
};

std::string fetch_remote_name(const records::ManifestMember& member) {
    for (const records::RemoteArtifact& remote : member.remotes) {
        if (remote.fetch) {
            return remote.name;
        }
    }
    return "origin";
}

// Checks the member out at its target: its branch (at the remote-tracking tip when asked and
// resolvable) or, when that branch is elsewhere locally, detached at the commit; else the commit.
model::Result<void> check_out(const ApplyRun& run, const records::ManifestMember& member,
                              const records::ResolvedMemberArtifact& target, const std::string& checkout) {
    if (target.branch && !target.detached.value_or(false)) {
        std::optional<std::string> commit;
        if (run.options.follow_remote_branch) {
            commit = QVT_TRY(run.git.read_ref(checkout, fetch_remote_name(member) + "/" + *target.branch));
        }
        if (!commit) {
            commit = target.commit;
        }
        if (!commit) {
            return {};
        }
        auto switched = run.git.checkout_branch(checkout, *target.branch, *commit);
        if (!switched && switched.error().code() == ErrorCode::DivergedMember) {
            QVT_TRY(run.git.checkout_commit(checkout, *commit));
            return {};
        }
        QVT_TRY(std::move(switched));
        return {};
    }
    if (target.commit) {
        QVT_TRY(run.git.checkout_commit(checkout, *target.commit));
    }
    return {};
}

MemberOutcome materialize_member_unnamed(const ApplyRun& run, const MaterializePlan& plan, const fs::path& checkout,
                                         const std::optional<membership::CheckoutClaim>& claim);

// Whatever fails inside one member's work (a checkout, an unusable repository left at its path)
// says which member it was.
MemberOutcome materialize_member(const ApplyRun& run, const MaterializePlan& plan, const fs::path& checkout,
                                 const std::optional<membership::CheckoutClaim>& claim) {
    MemberOutcome outcome = materialize_member_unnamed(run, plan, checkout, claim);
    if (!outcome) {
        return std::unexpected(std::move(outcome).error().with_member(plan.member_id, plan.target.path));
    }
    return outcome;
}

MemberOutcome materialize_member_unnamed(const ApplyRun& run, const MaterializePlan& plan, const fs::path& checkout,
                                         const std::optional<membership::CheckoutClaim>& claim) {
    const records::ManifestMember* member = QVT_TRY(framework::manifest_member(run.manifest, plan.member_id));
    const std::string& id = plan.member_id;
    const std::string& path = plan.target.path;
    const bool private_tolerant = run.options.skip_refused_private && member->private_ && plan.clone_url;
    if (!private_tolerant) {
        run.emitter.member_started(id, path);
    }
    if (plan.clone_url) {
        const records::RemoteArtifact remote = QVT_TRY(materialize_clone_remote(run.manifest, id));
        const git::GitProgressCallback progress = [&](const git::GitTransferProgress& report) {
            if (!private_tolerant) {
                run.emitter.member_progress(id, path, report);
            }
        };
        auto cloned = run.git.clone_repo_named(*plan.clone_url, checkout.string(), remote.name, progress);
        if (!cloned) {
            if (private_tolerant && claim && cloned.error().code() == ErrorCode::RemoteRejected) {
                auto removed = run.fs.remove_tree(checkout);
                if (!removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
                    return std::unexpected(filesystem::io_error(removed.error()));
                }
                run.git.transport_observations().forget_private_clone(checkout.string());
                return std::optional<Materialized>{};
            }
            return std::unexpected(
                with_member_context(std::move(cloned).error(), *member, plan.clone_url, run.options.url_scheme));
        }
        if (private_tolerant) {
            run.emitter.member_started(id, path);
        }
    }
    QVT_TRY(check_out(run, *member, plan.target, checkout.string()));
    run.emitter.member_finished(id, path);
    const git::GitHeadState head = QVT_TRY(run.git.head(checkout.string()));
    const git::GitStatus status = QVT_TRY(run.git.status(checkout.string()));
    Materialized done;
    done.member_id = id;
    done.live = framework::resolved_member(*member, head, status);
    done.response = materialized_response(*member, plan.target, done.live, plan.url_resolution);
    return std::optional<Materialized>{std::move(done)};
}

}  // namespace

model::Result<records::RemoteArtifact> materialize_clone_remote(const records::ManifestArtifact& manifest,
                                                                const std::string& member_id) {
    if (const records::ManifestMember* member = framework::find_manifest_member(manifest, member_id)) {
        for (const records::RemoteArtifact& remote : member->remotes) {
            if (remote.fetch) {
                return remote;
            }
        }
    }
    return model::fail(ErrorCode::MissingRemote, "materialize clone has no declared fetch remote");
}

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
    row.lock_state = live.commit == target.commit ? protocol::LockState::Matches : protocol::LockState::Differs;
    row.target_kind = model::TargetKind::Member;
    row.url_resolution = resolution;
    return row;
}

model::Result<protocol::ResponseEnvelope> apply_materialize_plans(
    const filesystem::FileSystem& fs_service, const git::GitRepository& git, const fs::path& root,
    const records::ManifestArtifact& manifest, std::vector<MaterializePlan> plans,
    const MaterializeApplyOptions& options, const operation::OperationContext& context,
    operation::EventEmitter& emitter) {
    // What is missing now is what the clones create, and only that is removed after a failure;
    // a directory that was there (even an empty one) is left as it is.
    std::vector<std::optional<membership::CheckoutClaim>> claims(plans.size());
    std::vector<fs::path> checkouts;
    checkouts.reserve(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const records::MemberPath path = QVT_TRY(records::MemberPath::parse(plans[i].target.path));
        checkouts.push_back(root / path.as_str());
        if (!plans[i].clone_url) {
            continue;
        }
        membership::CheckoutClaim claim = QVT_TRY(membership::claim_checkout_in(fs_service, root, path));
        if (!claim.target_existed) {
            claims[i] = std::move(claim);
        }
    }
    const std::optional<protocol::OperationPolicy>& policy = options.policy;
    const std::size_t total =
        runtime::limit_or_default(policy ? policy->concurrency : std::nullopt, runtime::default_total_limit);
    const std::size_t per_host = runtime::limit_or_default(
        policy ? policy->max_connections_per_host : std::nullopt, runtime::default_per_host_limit);

    const ApplyRun run{fs_service, git, root, manifest, options, emitter};
    std::vector<std::size_t> indices(plans.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = i;
    }
    auto outcomes = runtime::par_map_per_host(
        std::move(indices), total, per_host,
        [&](std::size_t i) -> std::optional<std::string> {
            return plans[i].clone_url ? git::url_scheme::git_host(*plans[i].clone_url) : std::nullopt;
        },
        [&](std::size_t i) -> MemberOutcome { return materialize_member(run, plans[i], checkouts[i], claims[i]); });

    std::optional<model::ModelError> failure;
    std::vector<Materialized> done;
    if (!outcomes) {
        failure = std::move(outcomes).error();
    } else {
        for (MemberOutcome& outcome : *outcomes) {
            if (!outcome) {
                if (!failure) {
                    failure = std::move(outcome).error();
                }
            } else if (*outcome) {
                done.push_back(std::move(**outcome));
            }
        }
    }
    if (failure) {
        for (const std::optional<membership::CheckoutClaim>& claim : claims) {
            if (claim) {
                membership::release_checkout_in(fs_service, *claim);
            }
        }
        return std::unexpected(std::move(*failure));
    }

    records::LockArtifact written;
    if (options.rewrite_lock) {
        written = QVT_TRY(records::store::read_lock_or_empty_in(fs_service, root, manifest.workspace.id));
        for (const Materialized& member : done) {
            written.members.insert_or_assign(member.member_id, member.live);
        }
        QVT_TRY(records::store::write_lock(root, written));
    } else {
        written = QVT_TRY(records::store::read_lock_in(fs_service, root));
    }
    QVT_TRY(framework::sync_workspace_boundary_in(fs_service, git, root, manifest, written));

    std::vector<protocol::MemberResponse> rows;
    rows.reserve(done.size());
    for (Materialized& member : done) {
        rows.push_back(std::move(member.response));
    }
    return operation::response_envelope(context, protocol::AggregateStatus::Ok, std::move(rows));
}

}  // namespace qvt::commands::materialize
