/*
 * Pairs two overload sets, one turning a parsed YAML node into a typed record and one turning a
 * record back into a node. Both cover the same five record types, so a new document type needs an
 * overload in each.
 */
#pragma once

// The YAML readers and writers of the workspace documents over the ordered value model.

#include <string>

#include "records/conf_integrity.hpp"
#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"
#include "records/snapshot.hpp"
#include "yaml/reader.hpp"

namespace qvt::records::detail {

// The type of `out` alone selects the reader, so a caller declares the record first and checks the
// returned status before using it.
[[nodiscard]] yaml::ReadStatus read_record(const yaml::Node& node, const std::string& path, ManifestArtifact& out);
[[nodiscard]] yaml::ReadStatus read_record(const yaml::Node& node, const std::string& path, LockArtifact& out);
[[nodiscard]] yaml::ReadStatus read_record(const yaml::Node& node, const std::string& path, SnapshotArtifact& out);
[[nodiscard]] yaml::ReadStatus read_record(const yaml::Node& node, const std::string& path, MarkerArtifact& out);
[[nodiscard]] yaml::ReadStatus read_record(const yaml::Node& node, const std::string& path, ConfIntegrityMarker& out);

// Unlike the readers, these return the node itself, with no status to check.
[[nodiscard]] yaml::Node to_node(const ManifestArtifact& record);
[[nodiscard]] yaml::Node to_node(const LockArtifact& record);
[[nodiscard]] yaml::Node to_node(const SnapshotArtifact& record);
[[nodiscard]] yaml::Node to_node(const MarkerArtifact& record);
[[nodiscard]] yaml::Node to_node(const ConfIntegrityMarker& record);

}  // namespace qvt::records::detail
