#pragma once

// Text in and out of the workspace documents, their fixed places, and reading a file as text.

#include <filesystem>
#include <string>
#include <string_view>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"
#include "records/snapshot.hpp"
#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::records::encoding {

// One document read into the record without validation; any failure is ManifestInvalid
// "failed to parse artifact YAML: {}" with the reader's message.
template <typename Record>
[[nodiscard]] model::Result<Record> parse_yaml(std::string_view text);

// The record's YAML without header and without validation; a writer failure is InternalError
// "failed to serialize artifact YAML: {}".
[[nodiscard]] model::Result<std::string> emit_yaml(const ManifestArtifact& record);
[[nodiscard]] model::Result<std::string> emit_yaml(const LockArtifact& record);
[[nodiscard]] model::Result<std::string> emit_yaml(const SnapshotArtifact& record);
[[nodiscard]] model::Result<std::string> emit_yaml(const MarkerArtifact& record);

// `qvt.conf/markers/{id}.yaml` below the root; the id is not tested.
[[nodiscard]] std::filesystem::path marker_path(const std::filesystem::path& root, std::string_view id);
// `qvt.conf/snapshots/{id}.yaml` below the root, once the id passes `require_slug`.
[[nodiscard]] model::Result<std::filesystem::path> snapshot_path(const std::filesystem::path& root,
                                                                 std::string_view id);

// The whole file as UTF-8 text; a read failure or other bytes are IoError with the failure's
// text.
[[nodiscard]] model::Result<std::string> read_to_string_in(const filesystem::FileSystem& fs,
                                                           const std::filesystem::path& path);

}  // namespace qvt::records::encoding
