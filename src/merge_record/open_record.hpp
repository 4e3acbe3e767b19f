#pragma once

// The one open merge of a workspace: its record file under `.qvt/merge`, classified by its
// header alone. Nothing here takes a lock; callers that need a stable answer hold the
// workspace mutator lock (see runtime/guard.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"
#include "merge_record/header.hpp"
#include "merge_record/status_view.hpp"
#include "merge_record/v1/record.hpp"

namespace qvt::merge_record {

inline constexpr std::string_view pre_014_merge_message =
    "this is a pre-0.14 merge; use qvt 0.13.0 (the last release before 0.14) to continue or abort";

struct OpenRecordEnvelope {
    std::filesystem::path root;  // where the record was found
    std::string merge_id;        // the record file's name without ".yaml"
    SupportedRecordVersion version = SupportedRecordVersion::V1;

    // Nothing for a v1 record; OpenOperation with the pre-0.14 text for a legacy one.
    [[nodiscard]] model::Result<void> refuse_if_pre_014() const;

    friend bool operator==(const OpenRecordEnvelope&, const OpenRecordEnvelope&) = default;
};

// MergeRecordUnreadable "merge record '{}' is unreadable: {}".
[[nodiscard]] model::ModelError envelope_unreadable(std::string_view merge_id, std::string_view detail);

// The open record under `root`, none, or why it cannot be told: an unreadable record file,
// one of a newer release, or more than one open record (MergeRecoveryRequired).
[[nodiscard]] model::Result<std::optional<OpenRecordEnvelope>> classify_open_record(
    const filesystem::FileSystem& fs, const std::filesystem::path& root);

// Walks up from `start` (a file starts from its directory): the first directory holding
// `.qvt/merge` is classified; the first holding `qvt.conf/qvt.yml` ends the walk. So an open
// merge is found even where the workspace manifest is missing.
[[nodiscard]] model::Result<std::optional<OpenRecordEnvelope>> discover_open_envelope_before_manifest(
    const filesystem::FileSystem& fs, const std::filesystem::path& start);

// The decoded, validated record of the workspace's open v1 merge.
class OpenMergeRecord {
public:
    explicit OpenMergeRecord(v1::MergeOperationRecordV1 record) : record_(std::move(record)) {}

    [[nodiscard]] const v1::MergeOperationRecordV1& record() const& { return record_; }
    [[nodiscard]] v1::MergeOperationRecordV1 into_record() && { return std::move(record_); }
    // Borrows from this record; keep it alive while the view is used.
    [[nodiscard]] MergeStatusRecordView view() const& { return MergeStatusRecordView::of(record_); }
    MergeStatusRecordView view() const&& = delete;

private:
    v1::MergeOperationRecordV1 record_;
};

// The open record under `root` decoded and validated, none, or why not: a legacy record
// (OpenOperation), a record that does not decode (as its decode error reads), or a record whose
// `merge_id` is not a valid identifier or not its file's name.
[[nodiscard]] model::Result<std::optional<OpenMergeRecord>> discover_open_v1_record(
    const filesystem::FileSystem& fs, const std::filesystem::path& root);

}  // namespace qvt::merge_record
