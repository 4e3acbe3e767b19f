#pragma once

// A member's registration is one step: its repository (when the command makes one), its manifest
// entry, its lock row and the root's boundary. A run stopped part-way leaves a state the next run
// of the same command recognises and finishes, or takes back where nothing was registered yet.

#include <filesystem>
#include <optional>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/git_local_work.hpp"
#include "git/git_reader.hpp"
#include "git/types.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/envelope.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"

namespace qvt::commands::membership::detail {

// A repository a command made for a member carries this file in its Git directory, holding the
// member id, until the member's registration is complete.
inline constexpr std::string_view unregistered_marker = "qvt-unregistered";

// Written by a workspace creation (create workspace, init from sources) once it holds the new
// workspace, removed once the creation is complete: a creation that finds it beside a manifest
// finishes what a stopped run left.
inline constexpr std::string_view creation_journal = ".qvt/create-workspace.pending";

// The member id the mark of the repository at `repository` names; none without a mark.
[[nodiscard]] model::Result<std::optional<std::string>> marked_member_in(const filesystem::FileSystem& fs,
                                                                         const std::filesystem::path& repository);

// Marks the repository at `repository` as made for `member_id` and not registered yet; one whose
// `.git` is no directory is left unmarked.
[[nodiscard]] model::Result<void> mark_unregistered_in(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& repository,
                                                       const std::string& member_id);

// Takes away what a stopped run left at `target` and never registered: a repository carrying the
// mark whose member the manifest does not list at that path. Anything else stays.
[[nodiscard]] model::Result<void> remove_unregistered_leftover_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root,
                                                                  const records::ManifestArtifact& manifest,
                                                                  const std::filesystem::path& target);

// The active entry at `path`, when there is one.
[[nodiscard]] const records::ManifestMember* active_entry_at(const records::ManifestArtifact& manifest,
                                                             const std::string& path);

// The manifest without `entry`: what a request is planned against to tell whether it
// names that very entry.
[[nodiscard]] records::ManifestArtifact without_entry(const records::ManifestArtifact& manifest,
                                                      const records::ManifestMember& entry);

struct FinishedRegistration {
    records::ResolvedMemberArtifact row;
    git::GitHeadState head;
    git::GitStatus status;
};

// Whether the registration of the listed `entry` was cut short: its lock row missing, its
// repository still marked, the root's exclude file not yet listing it, or the root's index not
// holding the manifest as written; and if so, finishes it (the lock row from the checkout as it
// is, the boundary and the staging of `qvt.conf`, the mark removed). Nothing when the
// registration was complete.
[[nodiscard]] model::Result<std::optional<FinishedRegistration>> finish_cut_short_registration_in(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const std::filesystem::path& root, const records::ManifestArtifact& manifest, const records::ManifestMember& entry);

// The same for a request that names exactly `entry`, answered as the command's success: one row
// for the member and the message "finished registering {id} at {path}, which a stopped run left
// unfinished". Nothing when the registration was complete (the request is then judged as usual).
[[nodiscard]] model::Result<std::optional<protocol::ResponseEnvelope>> finish_same_registration_in(
    const filesystem::FileSystem& fs, const git::GitReader& git, const git::GitLocalWork& work,
    const std::filesystem::path& root, const records::ManifestArtifact& manifest, const records::ManifestMember& entry,
    const operation::OperationContext& context);

// The registration's last step: the mark of the member's repository removed, once its manifest
// entry, lock row and boundary are in place.
[[nodiscard]] model::Result<void> clear_unregistered_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& repository);

// Refuses, before anything changes, while the root's index lock file is there: every membership
// change ends by staging `qvt.conf`, which that file would refuse after the documents moved.
[[nodiscard]] model::Result<void> require_root_index_unlocked_in(const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& root);

}  // namespace qvt::commands::membership::detail
