#pragma once

// `merge --status` of the open v1 merge: the record's answer with each selected participant's
// row refreshed from its live repository. No lock is taken and nothing is written; a record that
// changes while it is read is caught by reading it before and after the live observation.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "git/git_reader.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/store/open_store.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::commands::merge {

// Both locations of the merge and the open record decoded from its leaf.
struct OpenStatusAcquisition {
    merge_record::store::CanonicalMergeLocations locations;
    merge_record::store::StoredOpenRecord snapshot;
};

// The open record of `merge_id`; OperationNotFound when there is none ("merge record '{}' was not
// found", or "open merge record '{}' was not found" beside an archive); MergeRecoveryRequired
// when an archive beside it is anything but the same bytes of a terminal record.
[[nodiscard]] model::Result<OpenStatusAcquisition> acquire_open_status_v1(const filesystem::FileSystem& fs,
                                                                          const std::filesystem::path& root,
                                                                          std::string_view merge_id);

// At most two attempts of read, observe, read again; a record that changed during both is
// MergeRecoveryRequired "checked v1 source '{}' changed during both status attempts".
[[nodiscard]] model::Result<protocol::MergeResponse> open_status(const git::GitReader& git,
                                                                 const filesystem::FileSystem& fs,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view merge_id,
                                                                 const operation::OperationContext& context);

// The archived record of a merge: its bytes and what they decode to.
struct ValidatedArchivedMerge {
    std::string bytes;
    merge_record::archive::ValidatedArchivedRecord record;
};

// OperationNotFound "archived merge record '{}' was not found" without an archive; the open
// record is not looked at.
[[nodiscard]] model::Result<ValidatedArchivedMerge> acquire_archived(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view merge_id);
// Whether the open record of `merge_id` is still there.
[[nodiscard]] model::Result<bool> open_record_present(const filesystem::FileSystem& fs,
                                                      const std::filesystem::path& root, std::string_view merge_id);
// The answer of a merge that has reached the archive.
[[nodiscard]] model::Result<protocol::MergeResponse> archived_status(std::string_view merge_id,
                                                                     const ValidatedArchivedMerge& archived,
                                                                     const operation::OperationContext& context);

}  // namespace qvt::commands::merge
