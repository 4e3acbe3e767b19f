#pragma once

// The push command's root publication proof: a pin is proven by this command's own member push
// (the commit or a descendant of it), by the reads taken before any transfer, or by a fresh read
// of its destination made after the member pushes.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "commands/publish/destination_reads.hpp"
#include "commands/publish/publication.hpp"

namespace qvt::commands::publish {

struct RootProof {
    protocol::PushRequest request;  // frozen
    std::vector<PublicationDependency> pending;

    // `pushed`: the prepared pushes this command made, by member id.
    [[nodiscard]] static model::Result<RootProof> plan(const filesystem::FileSystem& file_system,
                                                       const git::GitReader& git,
                                                       const std::filesystem::path& root,
                                                       const protocol::PushRequest& request,
                                                       const std::map<std::string, git::GitPreparedPush>& pushed,
                                                       const ReadPreflight& preflight);
};

// The remedy of a refusal depends on whether the request asked for the remotes to be checked.
[[nodiscard]] model::Result<protocol::PushRequest> checked_root_request_concurrently(
    const filesystem::FileSystem& file_system, const git::GitReader& git, const git::GitPeerReader& peer,
    const std::filesystem::path& root, const protocol::PushRequest& request,
    const std::map<std::string, git::GitPreparedPush>& pushed, const ReadPreflight& preflight, ReadLimits limits);

}  // namespace qvt::commands::publish
