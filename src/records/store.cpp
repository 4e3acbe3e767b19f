/*
 * Reads, writes and lists the workspace's manifest, lock, snapshots and commit markers. Reads go
 * from bytes to text to a parsed record, and writes validate and encode a record completely before
 * any file is touched. Manifest and lock text is published through conf_integrity, while snapshots
 * and markers go to the atomic writer one file at a time. Listings share one path: the directory
 * gives sorted names, and a reader supplied by the caller turns each file into a record. File
 * contents pass through the given FileSystem, but directory names come straight from
 * std::filesystem, so both must show the same tree.
 */
#include "records/store.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "records/conf_integrity.hpp"
#include "records/durable_write.hpp"
#include "records/encoding.hpp"
#include "records/validation.hpp"
#include "filesystem/document_read.hpp"
#include "base/utf8.hpp"
#include "base/strings.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;
using model::fail;
using model::Result;

// Keeps only the numeric value of the code, which is read as an operating system error number.
model::ModelError os_error(const std::error_code& code) {
    return filesystem::io_error(filesystem::IoError::from_os(code.value()));
}

// The names of `dir` that carry the "yaml" extension, sorted byte-wise; none when the directory
// is missing.
Result<std::vector<std::string>> yaml_names(const std::filesystem::path& dir) {
    std::error_code code;
    std::filesystem::directory_iterator it(dir, code);
    if (code) {
        if (code == std::errc::no_such_file_or_directory) {
            return std::vector<std::string>();
        }
        return std::unexpected(os_error(code));
    }
    std::vector<std::string> names;
    while (it != std::filesystem::directory_iterator()) {
        std::string name = it->path().filename().string();
        if (has_yaml_extension(name)) {
            names.push_back(std::move(name));
        }
        it.increment(code);
        // A failed increment turns the iterator into the end iterator. Without this check the loop
        // would stop normally and a partial list would pass for a complete one.
        if (code) {
            return std::unexpected(os_error(code));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Only the text after the last dot counts: "a.yaml" passes, while "a.yml", "a.yaml.tmp" and a bare
// ".yaml", whose dot is at position 0, do not. The test is case-sensitive.
bool has_yaml_extension(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "yaml";
}

template <typename Record>
Result<std::vector<Record>> list_artifacts(const std::filesystem::path& dir, const ArtifactReader<Record>& read_one) {
    const std::vector<std::string> names = QVT_TRY(yaml_names(dir));
    std::vector<Record> records;
    // An error from the reader returns at once and drops the records gathered so far, so a caller
    // gets the full list or none.
    for (const std::string& name : names) {
        records.push_back(QVT_TRY(read_one(dir / name)));
    }
    return records;
}

// The template's body is visible only in this source file, so each record type needs an explicit
// instantiation here. Listing a further type from elsewhere without adding one fails at link time.
template Result<std::vector<MarkerArtifact>> list_artifacts<MarkerArtifact>(const std::filesystem::path&,
                                                                           const ArtifactReader<MarkerArtifact>&);
template Result<std::vector<SnapshotArtifact>> list_artifacts<SnapshotArtifact>(
    const std::filesystem::path&, const ArtifactReader<SnapshotArtifact>&);

namespace store {

model::ModelError workspace_path_hint(const std::filesystem::path& root, model::ModelError error) {
    std::filesystem::path trimmed = root;
    // A trailing slash leaves the path with an empty file name, so it is stripped first:
    // "/ws/@all/" becomes "/ws/@all", whose last component is "@all". The has_relative_path test
    // stops the loop at "/", which is its own parent and would otherwise repeat forever.
    while (trimmed.has_relative_path() && !trimmed.has_filename()) {
        trimmed = trimmed.parent_path();
    }
    const std::string last = trimmed.filename().string();
    if (last == "@all" || last == "@root") {
        // The new message is built in full from the old one before the error is moved from.
        std::string message = error.message() + "; workspace directory is " + base::shown_name(root.string()) +
                              ". --root expects a directory path; to select repositories use --target " + last;
        error = std::move(error).with_message(std::move(message));
    }
    return error;
}

// A failed read is passed on as it is, so that manifest_from_read words the errors for both entry
// points.
Result<ManifestArtifact> read_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    return manifest_from_read(root, filesystem::read_document(fs, root / manifest_relative_path));
}

Result<ManifestArtifact> manifest_from_read(const std::filesystem::path& root,
                                            const filesystem::FsResult<filesystem::FsBytes>& bytes) {
    // The steps sit in a lambda so that an early return from any of them leaves only the lambda.
    // Every failure, whether from reading, decoding, parsing or validation, then reaches the
    // single place below that may add the path hint.
    auto read = [&]() -> Result<ManifestArtifact> {
        if (!bytes) {
            return std::unexpected(validation::manifest_io_error(root / manifest_relative_path, bytes.error()));
        }
        const std::string text(bytes->begin(), bytes->end());
        // Bytes that are not UTF-8 are reported as an invalid manifest, not as an I/O error, and
        // never reach the parser.
        if (auto bad = base::utf8_error(text)) {
            return fail(ErrorCode::ManifestInvalid, *bad);
        }
        ManifestArtifact manifest = QVT_TRY(encoding::parse_yaml<ManifestArtifact>(text));
        QVT_TRY(manifest.validate());
        return manifest;
    };
    auto manifest = read();
    if (!manifest) {
        return std::unexpected(workspace_path_hint(root, std::move(manifest).error()));
    }
    return manifest;
}

Result<void> write_manifest_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               const ManifestArtifact& manifest) {
    // The two optional arguments are the manifest text and the lock text, in that order; nullopt
    // means this call supplies no lock.
    return conf_integrity::publish_conf_files_in(fs, root, QVT_TRY(manifest.to_yaml()), std::nullopt);
}

Result<LockArtifact> read_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root) {
    const std::string text = QVT_TRY(encoding::read_to_string_in(fs, root / lock_relative_path));
    return LockArtifact::from_yaml(text);
}

Result<LockArtifact> read_lock_or_empty_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                           const std::string& workspace_id) {
    auto metadata = fs.metadata(root / lock_relative_path);
    if (!metadata) {
        // Only a missing file counts as an empty lock. Any other failure, such as denied access,
        // is returned, since treating it as empty would hide a lock that exists.
        if (metadata.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(metadata.error()));
        }
        // This lock exists only in memory; nothing is written to disk. Its workspace id comes from
        // the caller, as there is no file to take it from.
        LockArtifact lock;
        lock.schema = std::string(lock_schema_v0);
        lock.workspace_id = workspace_id;
        lock.manifest_schema = std::string(manifest_schema_v0);
        return lock;
    }
    return read_lock_in(fs, root);
}

Result<void> write_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                           const LockArtifact& lock) {
    // Validation comes before encoding and publishing, so a lock that breaks its rules leaves the
    // files on disk unchanged.
    QVT_TRY(lock.validate());
    return conf_integrity::publish_conf_files_in(fs, root, std::nullopt, QVT_TRY(encoding::emit_yaml(lock)));
}

Result<void> write_manifest_and_lock_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                        const ManifestArtifact& manifest, const LockArtifact& lock) {
    // Both documents must be valid and encoded before the one publish call. A bad lock therefore
    // also keeps a good manifest from being written, and the pair cannot get out of step that way.
    std::string manifest_text = QVT_TRY(manifest.to_yaml());
    QVT_TRY(lock.validate());
    return conf_integrity::publish_conf_files_in(fs, root, std::move(manifest_text), QVT_TRY(encoding::emit_yaml(lock)));
}

Result<SnapshotArtifact> read_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                                          std::string_view id) {
    const std::filesystem::path path = QVT_TRY(encoding::snapshot_path(root, id));
    const std::string text = QVT_TRY(encoding::read_to_string_in(fs, path));
    SnapshotArtifact snapshot = QVT_TRY(encoding::parse_yaml<SnapshotArtifact>(text));
    QVT_TRY(snapshot.validate_for_read());
    // The id inside the file must equal the one asked for. If the file found for "a" holds
    // snapshot_id "b", the result is InvalidRequest, not a snapshot under the wrong id.
    if (snapshot.snapshot_id != id) {
        return fail(ErrorCode::InvalidRequest, "snapshot filename id '" + std::string(id) +
                                                   "' does not match embedded snapshot_id '" + snapshot.snapshot_id +
                                                   "'");
    }
    return snapshot;
}

Result<void> write_snapshot_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                               const SnapshotArtifact& snapshot) {
    QVT_TRY(snapshot.validate_for_read());
    // The creation rule for ids is applied only when writing. The read paths use validate_for_read
    // alone, so tightening the creation rule does not by itself make stored snapshots unreadable.
    QVT_TRY(validation::validate_snapshot_id_for_creation(snapshot.snapshot_id));
    std::string text = QVT_TRY(encoding::emit_yaml(snapshot));
    const std::filesystem::path path = QVT_TRY(encoding::snapshot_path(root, snapshot.snapshot_id));
    return write_atomic_in(fs, path, std::move(text));
}

Result<std::vector<SnapshotArtifact>> list_snapshots_in(const filesystem::FileSystem& fs,
                                                        const std::filesystem::path& root) {
    // The lambda may hold fs by reference because list_artifacts uses it only during this call.
    // Ids inside the files are not compared with the file names here, as read_snapshot_in does.
    return list_artifacts<SnapshotArtifact>(
        root / "qvt.conf" / "snapshots", [&fs](const std::filesystem::path& path) -> Result<SnapshotArtifact> {
            const std::string text = QVT_TRY(encoding::read_to_string_in(fs, path));
            SnapshotArtifact snapshot = QVT_TRY(encoding::parse_yaml<SnapshotArtifact>(text));
            QVT_TRY(snapshot.validate_for_read());
            return snapshot;
        });
}

// Works from file names alone and opens no snapshot, so one with damaged contents still
// contributes its id.
Result<std::vector<std::string>> snapshot_ids_for_operand_parsing(const std::filesystem::path& root) {
    const std::vector<std::string> names = QVT_TRY(yaml_names(root / "qvt.conf" / "snapshots"));
    std::set<std::string> ids;
    for (const std::string& name : names) {
        // The dot is always found, since yaml_names keeps only names with the extension.
        // "a.b.yaml" gives "a.b".
        const std::string stem = name.substr(0, name.rfind('.'));
        // A stem that is not UTF-8 or not a slug is left out quietly instead of failing the call.
        if (!base::utf8_error(stem) && validation::require_slug(stem)) {
            ids.insert(stem);
        }
    }
    // The set orders the stems themselves, which can differ from file name order: "a-b.yaml" sorts
    // before "a.yaml" because '-' is below '.', yet "a" sorts before "a-b".
    return std::vector<std::string>(ids.begin(), ids.end());
}

Result<void> write_marker_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             const MarkerArtifact& marker) {
    const std::filesystem::path path = encoding::marker_path(root, marker.qvt_commit_id);
    // Building the path above touches no file. The marker must pass validation and encoding before
    // the write starts.
    QVT_TRY(marker.validate());
    std::string text = QVT_TRY(encoding::emit_yaml(marker));
    return write_atomic_in(fs, path, std::move(text));
}

Result<std::vector<MarkerArtifact>> list_markers_in(const filesystem::FileSystem& fs,
                                                    const std::filesystem::path& root) {
    // Markers come back in byte order of their file names, not by age, and one that cannot be read
    // or parsed fails the whole listing.
    return list_artifacts<MarkerArtifact>(
        root / "qvt.conf" / "markers", [&fs](const std::filesystem::path& path) -> Result<MarkerArtifact> {
            const std::string text = QVT_TRY(encoding::read_to_string_in(fs, path));
            return MarkerArtifact::from_yaml(text);
        });
}

}  // namespace store
}  // namespace qvt::records
