#pragma once

// `merge --gc`: without a merge, archive retention; with one, that archived merge's backup refs
// (each proven to be exactly what the record says) and then its archived record. Nothing is
// collected while a merge is open, and nothing is deleted before every check has passed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/operation_services.hpp"
#include "merge_record/store/gc.hpp"
#include "merge_record/v0/record.hpp"
#include "model/error.hpp"
#include "operation/context.hpp"
#include "protocol/messages_merge_response.hpp"

namespace qvt::commands::merge {

struct BackupArtifact {
    std::string member_id;    // "@root" for the root
    std::string member_path;  // "." for the root
    std::filesystem::path repo_path;
    std::string backup_ref;
    std::string backup_commit;
    friend bool operator==(const BackupArtifact&, const BackupArtifact&) = default;
};

// Under the workspace mutator lock, which it takes at the root.
[[nodiscard]] model::Result<protocol::MergeResponse> handle_gc(const git::OperationServices& services,
                                                               const merge_record::store::MergeStore& store,
                                                               const std::filesystem::path& root,
                                                               const std::optional<std::string>& merge_id,
                                                               const operation::OperationContext& context);

// The backup refs of a terminal archive in participant order, the root participant and then the
// publication's root preservation last; the first refusal otherwise.
[[nodiscard]] model::Result<std::vector<BackupArtifact>> preflight_backup_artifacts(
    const git::GitReader& backend, const filesystem::FileSystem& fs, const std::filesystem::path& root,
    const merge_record::v0::MergeOperationRecordV0& record);

// The record as it reads once its backup refs are gone: only evidence rows naming a whole stash
// stay, without their ref.
[[nodiscard]] merge_record::v0::MergeOperationRecordV0 post_gc_record(merge_record::v0::MergeOperationRecordV0 record);
[[nodiscard]] std::vector<merge_record::v1::PreservationEvidence> retain_remaining_stashes(
    std::vector<merge_record::v1::PreservationEvidence> rows);

}  // namespace qvt::commands::merge
