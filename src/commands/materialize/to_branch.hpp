#pragma once

// Materialize to a branch: every selected member checkout is switched to a local branch it
// already has. Every member is checked before the first switch, so one member without the
// branch (or with work in the way) refuses the whole command untouched. Never clones or fetches.

#include <filesystem>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/envelope.hpp"
#include "protocol/messages_materialize.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::materialize {

// The caller holds the mutation guard and has passed the conf gate and the identity check.
[[nodiscard]] model::Result<protocol::ResponseEnvelope> handle_materialize_branch(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const std::filesystem::path& root, const records::ManifestArtifact& manifest, const protocol::MaterializeRequest& request,
    const operation::OperationContext& context);

}  // namespace qvt::commands::materialize
