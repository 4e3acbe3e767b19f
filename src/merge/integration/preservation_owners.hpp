#pragma once

// Who keeps work through a preserving abort, and what each of them must look like first. Every
// repository whose branch the merge moved is an owner: its later commits stay reachable through a
// backup ref and its uncommitted work goes into a native stash named after the merge. A plan pins,
// per owner, the facts every preservation step rests on; the evidence the record holds for an
// owner must agree exactly with its live backup ref and native stashes. Only reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"

namespace qvt::merge::integration::preserve {

namespace v1 = merge_record::v1;

struct V1PreservationOwnerPlan {
    std::string owner_id;          // "@root" for the root
    std::string repository_path;   // the workspace root for "@root"
    std::string member_path;       // "." for the publication root
    std::string branch;            // the branch the owner must be attached to
    std::string protected_commit;  // where the merge left the owner
    std::string head_commit;       // the live HEAD when the plan was made
    // The recorded backup commit, else the live HEAD: what the owner's own work ends at.
    std::string rollback_anchor;
    std::string backup_ref_name;
    v1::PreservationOwnerV1 owner;
    // Only for a root owner while the record's publication handoff holds a candidate.
    std::optional<v1::PreservationPublicationCandidateV1> root_publication_handoff;

    friend bool operator==(const V1PreservationOwnerPlan&, const V1PreservationOwnerPlan&) = default;
};

// What one command's preservation has read of its owners' repositories, each read once while nothing
// the command runs changes a repository: the work-tree scans an owner plan makes of the index (its
// marked entries, the links where it tracks paths) and the pre-image of the checkout. The record's
// rewrites between two steps touch no owner's index or work tree; the reverse runtime forgets what
// it read of every repository an action may write in before and after the action (all of it, but
// for the stash bundle's write under the root) and all of it when a run takes its lease, so that a
// step's own executor reads afresh and nothing read outlives the lease it was read under.
class OwnerReads {
public:
    // Whether the index of the repository at `repository_path` was found with no link the user put
    // where it tracks a path and, where `marks` asks, no entry marked assume-valid, skip-worktree or
    // intent-to-add.
    [[nodiscard]] bool index_clean(const std::string& repository_path, bool marks) const;
    void keep_index_clean(const std::string& repository_path, bool marks);
    // The checkout's pre-image with its untracked files, as `GitReader::preservation_image` takes it.
    [[nodiscard]] const git::GitPreservationImage* image(const std::string& repository_path) const;
    void keep_image(const std::string& repository_path, const git::GitPreservationImage& image);
    void forget();
    // Forgets what was read of each repository `written` lies in (the repository at it or above it).
    void forget_holding(const std::filesystem::path& written);

private:
    // By repository path: whether the marks were looked at too.
    std::map<std::string, bool, std::less<>> clean_indexes_;
    std::map<std::string, git::GitPreservationImage, std::less<>> images_;
};

// The pre-image `git.preservation_image(path, true)` answers, taken once while `reads` (may be null)
// holds it.
[[nodiscard]] model::Result<git::GitPreservationImage> owner_image(const git::GitReader& git, const std::string& path,
                                                                   OwnerReads* reads);

// "@root" for the publication root, else the member identifier.
[[nodiscard]] std::string owner_id_of(const v1::PreservationOwnerV1& owner);

// The plans in owner order (selected targets with a merge result, then the publication root when
// it holds a composition commit without being a participant), each checked against its live
// backup ref and native stashes. The first refusal ends it.
[[nodiscard]] model::Result<std::vector<V1PreservationOwnerPlan>> v1_preservation_owners(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const v1::MergeOperationRecordV1& record, OwnerReads* reads = nullptr);

[[nodiscard]] model::Result<V1PreservationOwnerPlan> v1_owner_plan(
    const filesystem::FileSystem& fs, const git::GitReader& git, const std::filesystem::path& root,
    const v1::MergeOperationRecordV1& record, const v1::PreservationOwnerV1& owner, const std::string& member_path,
    const std::string& branch, const std::string& protected_commit, OwnerReads* reads = nullptr);

// The owner's one evidence row; none without a row; a refusal for several.
[[nodiscard]] model::Result<const v1::PreservationEvidence*> v1_owner_evidence(const v1::MergeOperationRecordV1& record,
                                                                             const v1::PreservationOwnerV1& owner);

// Whether `stash` is the one the pending stash action creates.
[[nodiscard]] bool v1_stash_matches_action(const git::GitPreservationStashEvidence& stash,
                                           const v1::PendingPreservationActionV1& action);

// PreservationEvidenceMismatch naming the owner at `path` ("." for "@root").
[[nodiscard]] model::ModelError owner_error(const v1::PreservationOwnerV1& owner, const std::string& path,
                                            std::string_view message);
// An error that names no member names the owner at its path, as every refusal names its member, so
// that each command its text quotes is placed there.
[[nodiscard]] model::ModelError attach_v1_parts(model::ModelError error, const std::string& owner_id,
                                                const std::string& member_path);
[[nodiscard]] model::ModelError attach_v1(model::ModelError error, const V1PreservationOwnerPlan& plan);

}  // namespace qvt::merge::integration::preserve
