#pragma once

// `init_from_sources`: a workspace made in one step from a list of Git sources. Everything the
// command decides before it touches the disk is planned first, so a request with any bad source
// changes nothing; the members are then cloned in parallel, bounded per host and in total. In a
// directory that already is a workspace the command only plans.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/membership/clone_support.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "git/operation_services.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "git/transport/git_transport.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_materialize.hpp"
#include "protocol/messages_membership.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/member_path.hpp"

namespace qvt::commands::membership {

// The plan of one source, in source order: where its member goes and which identities it gets.
struct InitSourcePlan {
    std::string url;
    std::optional<std::string> path;
    std::optional<std::string> remote;
    std::optional<std::string> branch;
    records::MemberPath member_path;
    std::string member_id;
    std::string source_id;

    // The dry-run row: "clone {url} as {remote}", the branch when one was asked for.
    [[nodiscard]] protocol::MemberResponse planned_response() const;
};

// New paths may not collide with each other or with an active member's; new identifiers may not
// be taken by any member, active or not.
[[nodiscard]] model::Result<std::vector<InitSourcePlan>> init_source_plans(
    const records::ManifestArtifact& manifest, const std::vector<protocol::SourceUrl>& sources);

// What a fresh init cannot do (a branch, a remote other than "origin"), then every target: its
// parents real directories under the root, itself absent or an empty directory (or, with
// `own_leftovers_pass`, a checkout a stopped init left marked, which the init removes once it
// holds the workspace).
[[nodiscard]] model::Result<void> preflight_init_execution_targets_in(const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& root,
                                                                      const std::vector<InitSourcePlan>& plans,
                                                                      bool own_leftovers_pass = false);

// Only the default target passes: none, or `Head` with neither name nor qualifier.
[[nodiscard]] model::Result<void> assert_init_target_is_head(const std::optional<protocol::MaterializeTarget>& target);

// What one clone body hands back for its member.
struct ClonedMember {
    records::ManifestMember entry;
    records::ResolvedMemberArtifact row;
    protocol::MemberResponse response;
};

// One clone per plan into its staged clone (the same index), renamed onto the member path once
// complete, grouped by the host of its source (local paths and host-less URLs form one group
// bounded by the total limit alone), at most `per_host_limit` per host and `total_limit` over all
// at once. Results come back in plan order; a body's failure is its result, and nothing but its
// own staging directory is removed here.
[[nodiscard]] model::Result<std::vector<model::Result<ClonedMember>>> clone_init_sources(
    const filesystem::FileSystem& fs, const std::vector<InitSourcePlan>& plans, const std::vector<StagedClone>& staged,
    operation::EventEmitter& emitter, const git::GitReader& git, const git::GitPeerReader& peer,
    const git::GitTransport& transport, std::size_t total_limit, std::size_t per_host_limit);

// The whole command. Its Git work runs on a backend made from `backend` for the request's
// transport options, whose attempts are attached to every answer and error from the root on.
[[nodiscard]] model::Result<protocol::InitFromSourcesResponse> handle_init_from_sources(
    const git::OperationServices& services, const std::filesystem::path& caller_cwd,
    const protocol::InitFromSourcesRequest& request, const std::string& operation_id);

}  // namespace qvt::commands::membership
