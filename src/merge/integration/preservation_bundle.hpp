#pragma once

// The stash bundle of a merge's preservation: the same document the workspace's stash command
// writes, one file per stash id under ".qvt/stash/bundles", grown one owner at a time in owner
// order. It only ever holds the exact rows of the owners already preserved: the expected bundle of
// any prefix of the owners is derived from the record's evidence and the live native stashes, and
// the file moves from one exact prefix to the next through the checked-artifact layer, so that a
// crash leaves a state the next run can classify.

#include <filesystem>
#include <string>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge/integration/preservation_owners.hpp"
#include "records/stash/bundle.hpp"

namespace qvt::merge::integration::checked_bundle {

namespace v1 = merge_record::v1;
using preserve::V1PreservationOwnerPlan;

enum class BundleObservation : std::uint8_t { Prior = 0, Completed = 1, Ambiguous = 2 };

// ".qvt/stash/bundles/{stash_id}.yaml".
[[nodiscard]] std::string bundle_relative(const std::string& stash_id);

// The bundle after the owners of `plans` (a prefix of the owner order); owners whose evidence
// records no stash contribute nothing.
[[nodiscard]] model::Result<records::stash::StashBundle> expected_bundle(const git::GitReader& git,
                                                                        const v1::MergeOperationRecordV1& record,
                                                                        const std::vector<V1PreservationOwnerPlan>& plans);

// The position of the plan of `owner`; none when no plan has it.
[[nodiscard]] std::optional<std::size_t> owner_index(const std::vector<V1PreservationOwnerPlan>& plans,
                                                     const v1::PreservationOwnerV1& owner);

// Moves the file from the bundle before `owner` to the bundle including it; a repeat writes
// nothing, an interrupted replacement is finished, anything else is refused.
[[nodiscard]] model::Result<void> v1_write_bundle_checked(const filesystem::FileSystem& fs,
                                                          const std::filesystem::path& root,
                                                          const git::GitReader& git,
                                                          const v1::MergeOperationRecordV1& record,
                                                          const std::vector<V1PreservationOwnerPlan>& plans,
                                                          const v1::PreservationOwnerV1& owner);

[[nodiscard]] model::Result<BundleObservation> v1_bundle_observation(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     const git::GitReader& git,
                                                                     const v1::MergeOperationRecordV1& record,
                                                                     const std::vector<V1PreservationOwnerPlan>& plans,
                                                                     const v1::PreservationOwnerV1& owner);

// Whether the live file is exactly the bundle of `prefix` (absent when that bundle has no rows).
[[nodiscard]] model::Result<bool> v1_bundle_cursor_is_exact(const filesystem::FileSystem& fs,
                                                            const std::filesystem::path& root,
                                                            const git::GitReader& git,
                                                            const v1::MergeOperationRecordV1& record,
                                                            const std::vector<V1PreservationOwnerPlan>& prefix);

}  // namespace qvt::merge::integration::checked_bundle
