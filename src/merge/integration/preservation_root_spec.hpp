#pragma once

// What a root owner's preservation must carry across exactly: the lock "qvt.conf/qvt.lock.yml" and
// the merge marker the publication writes. While a publication candidate stands, the root's
// managed files and index entries are at a known point of the publication (the plan's handoff);
// the spec names the three forms the steps move between (the clean form of the commit HEAD is on,
// the clean form of the merge's result, the form the publication left) and what the normalized
// pre-image leaves out. Every other owner, and a root without a handoff, takes the plain pre-image
// of its repository. Only reads.

#include <optional>
#include <string>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/integration/preservation_owners.hpp"

namespace qvt::merge::integration::preserve_artifacts {

namespace v1 = merge_record::v1;
using preserve::V1PreservationOwnerPlan;

inline constexpr std::string_view kManagedLockPath = "qvt.conf/qvt.lock.yml";

// The index fact of `bytes` at `path` as Git would stage it (absent without bytes); the blob id's
// width follows the commit id's width, 40 (SHA-1) or 64 (SHA-256).
[[nodiscard]] model::Result<git::GitRootManagedIndexFact> managed_fact(std::size_t width, const std::string& path,
                                                                       const std::optional<std::string>& bytes);

// The managed files of `commit` and their index facts.
[[nodiscard]] model::Result<git::GitRootManagedForm> clean_form(const git::GitReader& git,
                                                                const V1PreservationOwnerPlan& plan,
                                                                const std::string& commit,
                                                                const std::string& marker_path);

// None unless the plan carries a root publication handoff. `base_commit` is the commit HEAD
// stands on when the step starts (the plan's anchor or its head).
[[nodiscard]] model::Result<std::optional<git::GitRootPreservationSpec>> v1_root_preservation_spec(
    const git::GitReader& git, const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan,
    const std::string& base_commit);

// The pre-image a stash of this owner is guarded by: under a spec, the root's normalized image,
// taken only while HEAD and the managed files stand exactly at the handoff; else the plain image of
// the repository with its untracked files, taken once while `reads` (may be null) holds it.
[[nodiscard]] model::Result<git::GitPreservationImage> v1_preservation_image(const filesystem::FileSystem& fs,
                                                                             const git::GitReader& git,
                                                                             const v1::MergeOperationRecordV1& record,
                                                                             const V1PreservationOwnerPlan& plan,
                                                                             const std::string& base_commit,
                                                                             preserve::OwnerReads* reads = nullptr);

}  // namespace qvt::merge::integration::preserve_artifacts
