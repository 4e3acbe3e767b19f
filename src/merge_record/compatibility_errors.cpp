#include "merge_record/compatibility_errors.hpp"

#include <string>

namespace qvt::merge_record::compatibility_errors {

model::MergeRecordCompatibilityContext record_context(std::string_view merge_id, const MergeRecordHeader& header,
                                                      std::optional<model::MergeRecordRequiredWave> required_wave) {
    model::MergeRecordCompatibilityContext context;
    context.merge_id = std::string(merge_id);
    context.schema = header.schema;
    context.record_schema_version = header.record_schema_version;
    context.required_wave = required_wave;
    return context;
}

model::ModelError unsupported_record(std::string_view merge_id, const MergeRecordHeader& header,
                                     std::optional<model::MergeRecordRequiredWave> required_wave) {
    const std::string id(merge_id);
    const std::string version = std::to_string(header.record_schema_version);
    std::string message =
        required_wave ? "merge record '" + id + "' uses schema '" + header.schema + "' version " + version +
                            ", which requires " + std::string(required_wave_description(*required_wave)) +
                            "; use a compatible newer QVT"
                      : "merge record '" + id + "' uses unrecognized schema '" + header.schema + "' version " +
                            version + "; use a compatible newer QVT";
    return model::ModelError(model::ErrorCode::UnsupportedRecordVersion, std::move(message))
        .with_record_context(record_context(merge_id, header, required_wave));
}

model::ModelError unsupported_open_record(std::string_view merge_id, const MergeRecordHeader& header) {
    return unsupported_record(merge_id, header, model::required_wave_for_schema(header.schema));
}

model::ModelError archived_contradiction(std::string_view merge_id, const MergeRecordHeader& header) {
    return model::ModelError(model::ErrorCode::ArchivedRecordUnreadable,
                             "archived merge record '" + std::string(merge_id) +
                                 "' is unreadable: archive envelope or terminal state is contradictory")
        .with_record_context(record_context(merge_id, header, std::nullopt));
}

}  // namespace qvt::merge_record::compatibility_errors
