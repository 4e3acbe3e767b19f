#pragma once

// What every command that clones shares: a clone made beside its target and renamed into place
// once complete, and undoing a failed clone without touching anything that was there before it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/transport/git_peer_reader.hpp"
#include "git/transport/git_transport.hpp"
#include "model/error.hpp"
#include "records/member_path.hpp"

namespace qvt::commands::membership {

// Where a clone is about to write, observed before it starts: the highest directory on the way to
// the target that does not exist yet (the clone creates it and everything below), or, when the
// target already is an (empty) directory, the target itself, which is then kept.
struct CheckoutClaim {
    std::filesystem::path target;
    std::filesystem::path created_top;
    bool target_existed = false;
};

[[nodiscard]] model::Result<CheckoutClaim> claim_checkout_in(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& root,
                                                             const records::MemberPath& path);
// The same for a target given as a whole path (the root of a cloned workspace).
[[nodiscard]] model::Result<CheckoutClaim> claim_clone_target_in(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& target);

// Removes what the clone made: the directories it created, or the contents of a target that
// existed empty before it. Errors are ignored: this runs on the way out of a failure.
void release_checkout_in(const filesystem::FileSystem& fs, const CheckoutClaim& claim);

// A repository made beside its target (a clone, or a new empty repository) and renamed onto the
// target only once complete, so a run killed while making it leaves no half-made repository at the
// target.

struct StagedClone {
    CheckoutClaim claim;
    std::filesystem::path staging;
};

// Removes what killed runs cloning this same target left beside it, then names this run's
// staging directory. Call it before any clone of the run starts.
[[nodiscard]] model::Result<StagedClone> stage_clone_in(const filesystem::FileSystem& fs, CheckoutClaim claim);
// The same for many targets, in order: each directory that holds targets is read once, however
// many of them it holds.
[[nodiscard]] model::Result<std::vector<StagedClone>> stage_clones_in(const filesystem::FileSystem& fs,
                                                                      std::vector<CheckoutClaim> claims);

// Moves the complete repository of the staging directory onto the target and makes the move
// durable. On failure the staging directory is gone.
[[nodiscard]] model::Result<void> place_staged_in(const filesystem::FileSystem& fs, const StagedClone& clone);

// What a command does to a complete repository in its staging directory before it is placed.
using StagedStep = std::function<model::Result<void>(const std::filesystem::path& staging)>;

// Clones `url` (its remote named `remote`) into the staging directory and renames the complete
// clone onto the target. On failure the staging directory is gone and the clone's transport
// attempts are named by the target. `before_placing` runs on the complete clone.
[[nodiscard]] model::Result<git::GitCloneResult> clone_into_place_in(const filesystem::FileSystem& fs,
                                                                     const git::GitPeerReader& peer,
                                                                     const git::GitTransport& transport,
                                                                     const StagedClone& clone, const std::string& url,
                                                                     const std::string& remote,
                                                                     const git::GitProgressCallback& progress,
                                                                     const StagedStep& before_placing = {});

}  // namespace qvt::commands::membership
