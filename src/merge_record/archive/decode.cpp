/*
 * Takes one archive from bytes to checked values in a fixed order: strict parse, header,
 * classification, then a read specific to the version, from which a projection and a cleanup
 * worklist are derived. Both decode_archived and check_archived go through read_tree, either from
 * bytes by way of read_archive or from a view that is already parsed, so they share the same
 * checks. The deserialized record travels beside the checked values in ReadArchive, and
 * decode_archived alone uses it, to build rows and drifts.
 */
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

// The record as read, kept for the rows a full reading builds from it.
using ArchivedRecord = std::variant<v1::MergeOperationRecordV1, v0::MergeOperationRecordV0>;

struct ReadArchive {
    CheckedArchivedRecord checked;
    ArchivedRecord record;
};

// Receives both derived results, for either record type, and turns a missing one into the error.
// The projection is tested first, so an archive that fails both is reported as contradictory even
// when its cleanup failed with, say, DuplicateOwner.
template <typename Record>
model::Result<ReadArchive> checked_read(Record record, std::string_view merge_id, const MergeRecordHeader& header,
                                        std::optional<ArchivedMergeProjection> projection,
                                        std::expected<ArchivedCleanupWorklist, CleanupFailure> cleanup) {
    if (!projection) {
        return std::unexpected(archived_unreadable_reason(merge_id, header, contradictory_archive_reason));
    }
    if (!cleanup) {
        return std::unexpected(archived_unreadable_reason(merge_id, header, cleanup_failure_text(cleanup.error())));
    }
    return ReadArchive{CheckedArchivedRecord{std::move(*projection), std::move(*cleanup)}, std::move(record)};
}

// The stages after the header: the record read as its version, tied to its merge, validated,
// projected and its worklist derived.
model::Result<ReadArchive> read_tree(const yaml::Value& tree, const MergeRecordHeader& header,
                                     SupportedRecordVersion version, std::string_view expected_merge_id) {
    const auto unreadable = [&] {
        return std::unexpected(archived_unreadable_reason(expected_merge_id, header, contradictory_archive_reason));
    };
    if (version == SupportedRecordVersion::V1) {
        auto record = v1::MergeOperationRecordV1::deserialize(tree);
        // The merge id inside the record must equal the one the caller expects: bytes read for
        // `m1` that hold `m2` are refused, and the message names `m1`.
        if (!record || record->merge_id != expected_merge_id) {
            return unreadable();
        }
        if (!v1::validate_v1_record(*record)) {
            return unreadable();
        }
        // Both derivations need the intact record, so they finish before the call that moves it.
        // Written inside the argument list they could run after the move, as the order of
        // arguments is unspecified.
        auto projection = project_v1(*record);
        auto cleanup = cleanup_from_v1(*record);
        return checked_read(std::move(*record), expected_merge_id, header, std::move(projection), std::move(cleanup));
    }
    auto record = v0::MergeOperationRecordV0::deserialize(tree);
    if (!record || record->merge_id != expected_merge_id) {
        return unreadable();
    }
    auto projection = v0::project(*record);
    auto cleanup = cleanup_from_v0(*record);
    return checked_read(std::move(*record), expected_merge_id, header, std::move(projection), std::move(cleanup));
}

model::Result<ReadArchive> read_archive(std::string_view bytes, std::string_view expected_merge_id) {
    const auto unreadable = [&](const std::optional<MergeRecordHeader>& header) {
        return std::unexpected(archived_unreadable_reason(expected_merge_id, header, contradictory_archive_reason));
    };
    auto tree = yaml::parse_strict_yaml(bytes);
    if (!tree) {
        // No header has been read yet, so this error and the next carry no record context.
        return unreadable(std::nullopt);
    }
    auto header = read_merge_record_header(*tree);
    if (!header) {
        return unreadable(std::nullopt);
    }
    auto version = classify_merge_record_header(*header);
    if (!version) {
        // Only this classification error leaves the common unreadable form: it passes on the
        // header found and the wave it requires.
        if (const auto* unsupported = std::get_if<HeaderClassificationError::Unsupported>(&version.error().value)) {
            return std::unexpected(compatibility_errors::unsupported_record(expected_merge_id, unsupported->header,
                                                                            unsupported->required_wave));
        }
        // A recognised schema carrying another version: its context names what was found.
        return unreadable(*header);
    }
    return read_tree(*tree, *header, *version, expected_merge_id);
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
    ReadArchive read = QVT_TRY(read_archive(bytes, expected_merge_id));
    ValidatedArchivedRecord out;
    out.projection = std::move(read.checked.projection);
    out.cleanup = std::move(read.checked.cleanup);
    // One generic lambda serves v0 and v1 because both records carry these members under the same
    // names; renaming one in either type breaks the build here. Building rows can itself fail,
    // which ends the decoding with that error.
    out.rows = QVT_TRY(std::visit(
        [](const auto& record) {
            return response::record_rows(record.selected_targets, record.participants, record.publication,
                                         record.source_ref);
        },
        read.record));
    // Drifts of both record versions are read as v1::OperationDrift, so one loop serves them, and
    // their recorded order is kept.
    std::visit(
        [&](const auto& record) {
            for (const v1::OperationDrift& drift : record.operation_drift) {
                out.drifts.push_back(record_projection::to_protocol(drift));
            }
        },
        read.record);
    return out;
}

model::Result<CheckedArchivedRecord> check_archived(std::string_view bytes, std::string_view expected_merge_id) {
    ReadArchive read = QVT_TRY(read_archive(bytes, expected_merge_id));
    return std::move(read.checked);
}

// Starts again from view.tree, not view.record: for a v1 archive that record is already cut down
// to the legacy shape, while read_tree deserializes the tree as its own version.
model::Result<CheckedArchivedRecord> check_archived(const ArchivedRecordView& view, std::string_view expected_merge_id) {
    ReadArchive read = QVT_TRY(read_tree(view.tree, view.header, view.version, expected_merge_id));
    return std::move(read.checked);
}

}  // namespace qvt::merge_record::archive
