#pragma once

// The plan of every member a materialize moves, made before anything changes: its target row,
// whether its checkout has to be cloned and from which URL, and the row a dry run reports.
// Planning only reads; it does no network work.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/framework/url_scheme_preference.hpp"
#include "commands/member_git/checkout_leftovers.hpp"
#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "model/error.hpp"
#include "protocol/envelope.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::materialize {

struct MaterializePlan {
    protocol::MemberResponse preview;
    std::string member_id;
    records::ResolvedMemberArtifact target;
    // Present exactly when the member has to be cloned, in the operation's URL scheme.
    std::optional<std::string> clone_url;
    std::optional<protocol::MemberUrlResolution> url_resolution;
    // The paths with local edits of a dirty checkout that may be moved (dirty members allowed),
    // renames by both their paths; empty for a clean checkout.
    std::vector<std::string> local_edits;
    // Files of the target a stopped checkout of this member already wrote (with the target's bytes
    // and mode): taken back before the checkout is made anew.
    member_git::CheckoutLeftovers checkout_leftovers;
    // The status read of a checkout found clean with no leftovers to take back, so that nothing is
    // written in its work tree before the checkout: the checkout is judged by it.
    std::optional<git::GitStatus> clean_status;
};

// The URL of the member's first remote with `fetch` set; MissingRemote "member has no fetch remote".
[[nodiscard]] model::Result<std::string> first_remote_url(const records::ManifestMember& member);

// One plan per identifier, in order; the first refusal discards them all. The checkout is the
// target row's path, which must not lead out of the workspace: every existing parent must be a
// real directory and none another member's checkout (a lock from a remote can hold any path).
// A dirty checkout is refused unless `allow_dirty`.
[[nodiscard]] model::Result<std::vector<MaterializePlan>> materialize_preflight(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const records::ManifestArtifact& manifest, const records::LockArtifact& target,
    const std::vector<std::string>& member_ids, bool allow_dirty, framework::UrlSchemeChoice scheme);

}  // namespace qvt::commands::materialize
