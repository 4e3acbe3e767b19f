/*
 * Maps a failed record decode to a model error whose wording depends on which stage refused the
 * record and on whether the record is archived. decode_error hands the stage variant to Report,
 * whose call operators cover one stage apiece and share the small text and context builders here.
 * Record context is attached when a schema and version were actually read, so YAML failures and
 * most header failures go without it. For archives the precise cause is dropped in favour of one
 * fixed reason, except for unsupported versions. Nothing is stored between calls.
 */
#include "merge_record/compatibility_errors.hpp"

#include <string>

#include "merge_record/store/paths.hpp"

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

// The wave decides the wording. Schema 'qvt.merge-operation/v3' version 3 with wave A3 reads
// "which requires A3 (v3 snapshot source)"; a schema that comes without a wave is called
// unrecognized, and its context has an empty wave too.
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
    // The wave is looked up from the schema text alone; the version number plays no part in the
    // lookup and is just reported.
    return unsupported_record(merge_id, header, model::required_wave_for_schema(header.schema));
}

model::ModelError archived_contradiction(std::string_view merge_id, const MergeRecordHeader& header) {
    return model::ModelError(model::ErrorCode::ArchivedRecordUnreadable,
                             "archived merge record '" + std::string(merge_id) +
                                 "' is unreadable: archive envelope or terminal state is contradictory")
        .with_record_context(record_context(merge_id, header, std::nullopt));
}

namespace {

// Must stay word for word the same as the text in archived_contradiction: Report uses this one for
// YAML, header and body failures and the other for validation and unknown-field failures, and an
// archive should read the same for all of them.
std::string archived_reason(std::string_view merge_id) {
    return "archived merge record '" + std::string(merge_id) +
           "' is unreadable: archive envelope or terminal state is contradictory";
}

std::string yaml_cause(const yaml::StrictYamlError& error) {
    std::string cause = "invalid YAML: " + error.detail;
    if (error.line) {
        cause += " at line " + std::to_string(*error.line);
        if (error.column) {
            cause += ", column " + std::to_string(*error.column);
        }
    }
    return cause;
}

// Holds a reference and a view, not copies, so it must not outlive the arguments of decode_error.
// There it is a temporary that lives until the visit returns.
struct Report {
    const std::filesystem::path& path;
    std::string_view merge_id;
    bool archived;

    // The open record's unreadable error with `cause`, or the archive's one reason.
    model::ModelError unreadable(std::string_view cause,
                                 std::optional<model::MergeRecordCompatibilityContext> context) const {
        // For an archive both `path` and `cause` go unused, so callers may build a detailed cause
        // without checking `archived` first.
        model::ModelError error = archived ? model::ModelError(model::ErrorCode::ArchivedRecordUnreadable,
                                                               archived_reason(merge_id))
                                           : store::unreadable(path, cause);
        if (context) {
            return std::move(error).with_record_context(std::move(*context));
        }
        return error;
    }

    // The text did not parse, so there is no schema or version to put in a context.
    model::ModelError operator()(const RecordDecodeError::Raw& raw) const {
        return unreadable(yaml_cause(raw.error), std::nullopt);
    }

    model::ModelError operator()(const RecordDecodeError::Header& header) const {
        // Tested before anything looks at `archived`, which is why an unsupported version gives
        // the same error for open and archived records.
        if (const auto* unsupported = std::get_if<HeaderClassificationError::Unsupported>(&header.error.value)) {
            return unsupported_record(merge_id, unsupported->header, unsupported->required_wave);
        }
        // The variant has two alternatives and Unsupported was ruled out above, so this get does
        // not throw.
        const HeaderMalformedReason& reason = std::get<HeaderClassificationError::Malformed>(header.error.value).reason;
        std::optional<model::MergeRecordCompatibilityContext> context;
        // The other malformed kinds leave `schema` empty and `actual` at 0, and a context built
        // from them would show a made-up version 0. A mismatch carries both: schema v1 stored with
        // version 2 gives a context with that schema and version 2.
        if (reason.kind == HeaderMalformedKind::RecognizedSchemaVersionMismatch) {
            context = record_context(merge_id, MergeRecordHeader{reason.schema, reason.actual}, std::nullopt);
        }
        return unreadable(reason.message(), std::move(context));
    }

    // The header had already been classified when the body failed, so the context is complete for
    // open and archived records alike.
    model::ModelError operator()(const RecordDecodeError::Body& body) const {
        return unreadable("invalid record: " + body.detail, record_context(merge_id, body.header, std::nullopt));
    }

    model::ModelError operator()(const RecordDecodeError::Validation& validation) const {
        if (archived) {
            return archived_contradiction(merge_id, validation.header);
        }
        // The visited error is const, so it is copied before the context is added. The validator's
        // own code and message are kept, and the path is not added to them.
        model::ModelError error = validation.error;
        return std::move(error).with_record_context(record_context(merge_id, validation.header, std::nullopt));
    }

    model::ModelError operator()(const RecordDecodeError::UnknownFields& unknown) const {
        if (archived) {
            return archived_contradiction(merge_id, unknown.header);
        }
        return unreadable("invalid unknown-field manifest: " + unknown.error,
                          record_context(merge_id, unknown.header, std::nullopt));
    }
};

}  // namespace

model::ModelError decode_error(const std::filesystem::path& path, std::string_view merge_id, bool archived,
                               const RecordDecodeError& error) {
    return std::visit(Report{path, merge_id, archived}, error.value);
}

model::ModelError open_merge_start_error(std::string_view merge_id) {
    return model::ModelError(model::ErrorCode::OpenOperation,
                             "merge '" + std::string(merge_id) + "' is open; use merge status, merge continue, or merge abort");
}

}  // namespace qvt::merge_record::compatibility_errors
