#include "merge_record/archive/decode.hpp"

#include "merge_record/archive/v1_project.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "merge_record/response/record_projection.hpp"
#include "merge_record/v0/project.hpp"
#include "merge_record/v0/record.hpp"
#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"
#include "yaml/strict.hpp"

namespace qvt::merge_record::archive {
namespace {

template <typename Record>
model::Result<ValidatedArchivedRecord> assemble(const Record& record, std::string_view merge_id,
                                                const MergeRecordHeader& header,
                                                std::optional<ArchivedMergeProjection> projection,
                                                std::expected<ArchivedCleanupWorklist, CleanupFailure> cleanup) {
    if (!projection) {
        return std::unexpected(archived_unreadable_reason(merge_id, header, contradictory_archive_reason));
    }
    if (!cleanup) {
        return std::unexpected(archived_unreadable_reason(merge_id, header, cleanup_failure_text(cleanup.error())));
    }
    ValidatedArchivedRecord out;
    out.projection = std::move(*projection);
    out.cleanup = std::move(*cleanup);
    out.rows = QVT_TRY(
        response::record_rows(record.selected_targets, record.participants, record.publication, record.source_ref));
    for (const v1::OperationDrift& drift : record.operation_drift) {
        out.drifts.push_back(record_projection::to_protocol(drift));
    }
    return out;
}

}  // namespace

model::ModelError archived_unreadable_reason(std::string_view merge_id, const std::optional<MergeRecordHeader>& header,
                                             std::string_view reason) {
    model::ModelError error(model::ErrorCode::ArchivedRecordUnreadable,
                            "archived merge record '" + std::string(merge_id) + "' is unreadable: " + std::string(reason));
    if (header) {
        return std::move(error).with_record_context(compatibility_errors::record_context(merge_id, *header, std::nullopt));
    }
    return error;
}

model::Result<ValidatedArchivedRecord> decode_archived(std::string_view bytes, std::string_view expected_merge_id) {
    const auto unreadable = [&](const std::optional<MergeRecordHeader>& header) {
        return std::unexpected(archived_unreadable_reason(expected_merge_id, header, contradictory_archive_reason));
    };
    auto tree = yaml::parse_strict_yaml(bytes);
    if (!tree) {
        return unreadable(std::nullopt);
    }
    auto header = read_merge_record_header(*tree);
    if (!header) {
        return unreadable(std::nullopt);
    }
    auto version = classify_merge_record_header(*header);
    if (!version) {
        if (const auto* unsupported = std::get_if<HeaderClassificationError::Unsupported>(&version.error().value)) {
            return std::unexpected(compatibility_errors::unsupported_record(expected_merge_id, unsupported->header,
                                                                            unsupported->required_wave));
        }
        // A recognised schema carrying another version: its context names what was found.
        return unreadable(*header);
    }
    if (*version == SupportedRecordVersion::V1) {
        auto record = v1::MergeOperationRecordV1::deserialize(*tree);
        if (!record || record->merge_id != expected_merge_id) {
            return unreadable(*header);
        }
        if (!v1::validate_v1_record(*record)) {
            return unreadable(*header);
        }
        return assemble(*record, expected_merge_id, *header, project_v1(*record), cleanup_from_v1(*record));
    }
    auto record = v0::MergeOperationRecordV0::deserialize(*tree);
    if (!record || record->merge_id != expected_merge_id) {
        return unreadable(*header);
    }
    return assemble(*record, expected_merge_id, *header, v0::project(*record), cleanup_from_v0(*record));
}

}  // namespace qvt::merge_record::archive
