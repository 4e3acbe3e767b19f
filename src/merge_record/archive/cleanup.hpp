#pragma once

// The backup refs an archived record owns, derived while the archive is read: one owner per
// participant and for the publication's root evidence, each with the commit its ref must still
// point at, and whether any owner names a preservation stash. Deriving it is also a check:
// malformed rows, a ref outside the merge's own namespace or one ref claimed twice make the
// archive unreadable.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "merge_record/v0/record.hpp"
#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/publication.hpp"
#include "merge_record/v1/record.hpp"

namespace qvt::merge_record::archive {

struct ArchivedBackupRefOwner {
    std::string owner;  // the participant's key, or "@root" for the publication's root evidence
    std::string path;   // the participant's path, or "." for the publication root
    std::string backup_ref;
    std::string backup_commit;
    friend auto operator<=>(const ArchivedBackupRefOwner&, const ArchivedBackupRefOwner&) = default;
};

struct ArchivedCleanupWorklist {
    std::vector<ArchivedBackupRefOwner> backup_refs;  // ascending (owner, path, ref, commit)
    bool has_preservation_stash = false;
    friend bool operator==(const ArchivedCleanupWorklist&, const ArchivedCleanupWorklist&) = default;
};

enum class CleanupFailure : std::uint8_t { Contradictory = 0, OutsideNamespace = 1, DuplicateOwner = 2 };

// "archive envelope or terminal state is contradictory", "archive preservation ref is outside the
// canonical merge-owned namespace", "archive contains duplicate or colliding preservation owners".
[[nodiscard]] std::string_view cleanup_failure_text(CleanupFailure failure);

// v1 rows may name only a no-op or reset commit; v0 rows may not.
[[nodiscard]] std::expected<ArchivedCleanupWorklist, CleanupFailure> cleanup_from_v1(
    const v1::MergeOperationRecordV1& record);
[[nodiscard]] std::expected<ArchivedCleanupWorklist, CleanupFailure> cleanup_from_v0(
    const v0::MergeOperationRecordV0& record);

// "refs/qvt/merge/{merge}/{segment}/head".
[[nodiscard]] std::string backup_ref_name(std::string_view merge_id, std::string_view segment);

}  // namespace qvt::merge_record::archive
