/*
 * Converts workspace records to YAML text and back, with a YAML node tree as the step between: a
 * record becomes a node and then text, and parsing runs the other way. Neither direction calls a
 * record's `validate`, so that stays with the caller. The path builders name the files that hold
 * such text, and `read_to_string_in` supplies it from disk.
 */
#include "records/encoding.hpp"

#include "records/detail/codec.hpp"
#include "records/validation.hpp"
#include "filesystem/document_read.hpp"
#include "yaml/document.hpp"
#include "base/utf8.hpp"

namespace qvt::records::encoding {
namespace {

using model::ErrorCode;
using model::fail;

template <typename Record>
model::Result<std::string> emit(const Record& record) {
    auto text = yaml::emit_document(detail::to_node(record));
    if (!text) {
        return fail(ErrorCode::InternalError, "failed to serialize artifact YAML: " + text.error());
    }
    // A string in a record can hold bytes that are not UTF-8. Stopping here keeps them out of the
    // files, since `read_to_string_in` would refuse such a file on the next read.
    if (auto bad = base::utf8_error(*text)) {
        return fail(ErrorCode::InternalError, "failed to serialize artifact YAML: " + *bad);
    }
    return std::move(*text);
}

}  // namespace

template <typename Record>
model::Result<Record> parse_yaml(std::string_view text) {
    auto node = yaml::parse_document(text);
    if (!node) {
        return fail(ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + node.error());
    }
    // Filled in place by the reader; when a field fails, the half-filled record is dropped and the
    // caller gets just the error.
    Record record{};
    if (auto status = detail::read_record(*node, "", record); !status) {
        return fail(ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + status.error().message);
    }
    return record;
}

// The template's body is visible in this file alone, so a record type without a line here compiles
// in a caller but fails to link.
template model::Result<ManifestArtifact> parse_yaml<ManifestArtifact>(std::string_view);
template model::Result<LockArtifact> parse_yaml<LockArtifact>(std::string_view);
template model::Result<SnapshotArtifact> parse_yaml<SnapshotArtifact>(std::string_view);
template model::Result<MarkerArtifact> parse_yaml<MarkerArtifact>(std::string_view);

model::Result<std::string> emit_yaml(const ManifestArtifact& record) { return emit(record); }
model::Result<std::string> emit_yaml(const LockArtifact& record) { return emit(record); }
model::Result<std::string> emit_yaml(const SnapshotArtifact& record) { return emit(record); }
model::Result<std::string> emit_yaml(const MarkerArtifact& record) { return emit(record); }

std::filesystem::path marker_path(const std::filesystem::path& root, std::string_view id) {
    return root / "qvt.conf" / "markers" / (std::string(id) + ".yaml");
}

model::Result<std::filesystem::path> snapshot_path(const std::filesystem::path& root, std::string_view id) {
    // The test runs before the id becomes part of a file name; a refused id yields its error and
    // no path.
    QVT_TRY(validation::require_slug(id));
    return root / "qvt.conf" / "snapshots" / (std::string(id) + ".yaml");
}

model::Result<std::string> read_to_string_in(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        return std::unexpected(filesystem::io_error(bytes.error()));
    }
    std::string text(bytes->begin(), bytes->end());
    if (auto bad = base::utf8_error(text)) {
        return fail(ErrorCode::IoError, *bad);
    }
    return text;
}

}  // namespace qvt::records::encoding
