#pragma once

// The conf-integrity marker `qvt.conf/markers/conf-integrity.yml`: the SHA-256 of the manifest
// and the lock as the system last wrote them, so that hand edits can be told apart.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::records {

inline constexpr std::string_view conf_integrity_schema_v0 = "qvt.conf-integrity/v0";
inline constexpr std::string_view conf_manifest_path = "qvt.conf/qvt.yml";
inline constexpr std::string_view conf_lock_path = "qvt.conf/qvt.lock.yml";
inline constexpr std::string_view conf_integrity_path = "qvt.conf/markers/conf-integrity.yml";
inline constexpr std::string_view conf_integrity_header =
    "# Machine-managed by qvt: SHA-256 of the conf files as qvt last wrote them.\n"
    "# Commit this together with qvt.yml and qvt.lock.yml \u2014 git must move all three.\n";

struct ConfIntegrityMarker {
    std::string schema;
    std::map<std::string, std::string> files;  // conf file path to "sha256:<hex>"
    friend bool operator==(const ConfIntegrityMarker&, const ConfIntegrityMarker&) = default;
};

// Reads a marker text: one document, `schema` and `files` required, other keys skipped. The
// failure is the reader's message.
[[nodiscard]] std::expected<ConfIntegrityMarker, std::string> read_conf_integrity_marker(std::string_view text);

struct ConfIntegrityVerdict {
    struct Unchanged {
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    struct Missing {
        friend bool operator==(const Missing&, const Missing&) = default;
    };
    struct Unreadable {
        std::string reason;
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    struct Modified {
        std::vector<std::string> paths;  // manifest before lock
        friend bool operator==(const Modified&, const Modified&) = default;
    };
    std::variant<Unchanged, Missing, Unreadable, Modified> value;

    // "{} could not be read ({}); qvt.conf hand-edit detection is inactive until qvt rewrites
    // it" for an unreadable marker; none otherwise.
    [[nodiscard]] std::optional<std::string> warning() const;

    friend bool operator==(const ConfIntegrityVerdict&, const ConfIntegrityVerdict&) = default;
};

namespace conf_integrity {

// Lowercase hex; InternalError when no digest can be computed.
[[nodiscard]] model::Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
// "sha256:<hex>" of the file, none when it does not exist, IoError for other failures.
[[nodiscard]] model::Result<std::optional<std::string>> file_digest_in(const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& path);
// The two comment lines followed by the record's YAML.
[[nodiscard]] model::Result<std::string> render_marker(std::map<std::string, std::string> files);
[[nodiscard]] model::Result<std::string> conf_integrity_for_bytes(std::span<const std::uint8_t> manifest,
                                                                  std::span<const std::uint8_t> lock);
// None when neither conf file exists.
[[nodiscard]] model::Result<std::optional<std::string>> canonical_conf_integrity_marker_in(
    const filesystem::FileSystem& fs, const std::filesystem::path& root);
[[nodiscard]] model::Result<void> refresh_conf_integrity_marker_in(const filesystem::FileSystem& fs,
                                                                   const std::filesystem::path& root);

// Writes the given conf files (manifest, lock or both) and the marker that describes them. All
// of them are staged in full before the first is published, the marker among them: a run stopped
// between publishing a conf file and its marker leaves the marker's staged copy beside it, which
// the inspection accepts as this system's own record of the new bytes.
[[nodiscard]] model::Result<void> publish_conf_files_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root,
                                                        const std::optional<std::string>& manifest,
                                                        const std::optional<std::string>& lock);
// Finishes what an interrupted write of the conf files left: a lock whose manifest was published
// beside it is published too (from the staged copies the write left); then, when every conf file holds bytes
// this system recorded (in the marker or in a staged copy of it), the marker is rewritten to
// describe them and the staged leftovers of the conf files and markers are removed. With a hand
// edit among them nothing is written. Only a caller that holds the workspace may call it.
[[nodiscard]] model::Result<void> finish_interrupted_conf_write_in(const filesystem::FileSystem& fs,
                                                                   const std::filesystem::path& root);
// Removes the staged copies that stopped durable writes of the conf files or of any marker left
// beside them, and nothing else. Only a caller that holds the workspace may call it: a writer
// still running would lose its staged copy.
[[nodiscard]] model::Result<void> remove_stopped_staged_copies_in(const filesystem::FileSystem& fs,
                                                                  const std::filesystem::path& root);
// Never fails and never writes. A conf file whose bytes match a staged copy of the marker that
// an interrupted write left is this system's, not a hand edit.
[[nodiscard]] ConfIntegrityVerdict inspect_conf_integrity_in(const filesystem::FileSystem& fs,
                                                             const std::filesystem::path& root);
// PermissionDenied refusing hand edits of the given conf files.
[[nodiscard]] model::ModelError conf_hand_edit_error(const std::vector<std::string>& paths);

}  // namespace conf_integrity
}  // namespace qvt::records
