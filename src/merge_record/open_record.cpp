/*
 * Finds the one open merge record of a workspace and returns it either as a light envelope (root,
 * id, version) or as a fully decoded v1 record. Classification checks the record files in turn and
 * only afterwards judges how many there are; the upward walk repeats it per directory, and the v1
 * lookup builds on it and then decodes the body. Finding no record is a success holding an empty
 * optional, not an error. Nothing is cached between calls, and the v1 lookup reads the file twice,
 * so the two reads agree only while the caller keeps writers out.
 */
#include "merge_record/open_record.hpp"

#include <string>
#include <vector>

#include "base/strings.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/store/locations.hpp"
#include "merge_record/store/paths.hpp"
#include "records/root_discovery.hpp"
#include "yaml/strict.hpp"
#include "base/utf8.hpp"

namespace qvt::merge_record {
namespace {

// What stands at a record's name is named when it is not a file: a directory or a FIFO is never
// opened for reading, and a link is not followed.
model::Result<void> require_record_file(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    // The kind is asked before any read because opening a FIFO for reading can block until a
    // writer appears.
    auto kind = fs.kind(path);
    if (!kind) {
        return std::unexpected(store::unreadable(path, kind.error()));
    }
    switch (*kind) {
        case filesystem::FsKind::File:
            return {};
        case filesystem::FsKind::Directory:
            return std::unexpected(store::unreadable(path, "it is a directory, not a record file"));
        case filesystem::FsKind::Symlink:
            return std::unexpected(store::unreadable(path, "it is a symbolic link, not a record file"));
        case filesystem::FsKind::Other:
            break;
    }
    return std::unexpected(store::unreadable(path, "it is a special file (a FIFO, socket or device), not a record file"));
}

// The first failing check decides the error: name, kind, bytes, YAML, header shape, then version.
// The body's own id is not looked at, so `m1.yaml` gives the envelope id `m1` whatever the record
// says inside; discover_open_v1_record compares the two.
model::Result<OpenRecordEnvelope> classify_record_file(const filesystem::FileSystem& fs,
                                                       const std::filesystem::path& root,
                                                       const std::filesystem::path& path) {
    const std::string stem = path.stem().string();
    // The stem ends up in the envelope and in error texts, and a POSIX file name may hold bytes
    // that are not UTF-8, so this comes first.
    if (base::utf8_error(stem)) {
        return std::unexpected(store::unreadable(path, "record file name is not valid UTF-8"));
    }
    QVT_TRY(require_record_file(fs, path));
    const std::string text = QVT_TRY(store::read_open_record_file(fs, path));
    auto tree = yaml::parse_strict_yaml(text);
    if (!tree) {
        // The parser's own detail stays out: the file is named and its state is the user's to see.
        return std::unexpected(envelope_unreadable(stem, "record is not a strict YAML document"));
    }
    auto header = read_merge_record_header(*tree);
    if (!header) {
        return std::unexpected(envelope_unreadable(stem, header.error().diagnostic()));
    }
    auto version = classify_merge_record_header(*header);
    if (!version) {
        // A malformed header makes the record unreadable; any other classification error means the
        // header was understood but its version is not supported, which gets the compatibility
        // error instead.
        if (const auto* malformed = std::get_if<HeaderClassificationError::Malformed>(&version.error().value)) {
            return std::unexpected(envelope_unreadable(stem, malformed->reason.diagnostic()));
        }
        return std::unexpected(compatibility_errors::unsupported_open_record(stem, *header));
    }
    return OpenRecordEnvelope{root, stem, *version};
}

// Present unless looking says plainly that nothing is there.
bool holds(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    // Other errors, such as a denied permission, count as present, so the upward walk does not
    // pass over a directory it could not look into. NotADirectory is absence: a parent component
    // of the path is a plain file.
    auto metadata = fs.metadata(path);
    if (metadata) {
        return true;
    }
    const filesystem::IoErrorKind kind = metadata.error().kind();
    return kind != filesystem::IoErrorKind::NotFound && kind != filesystem::IoErrorKind::NotADirectory;
}

}  // namespace

model::Result<void> OpenRecordEnvelope::refuse_if_pre_014() const {
    if (version == SupportedRecordVersion::V0) {
        return model::fail(model::ErrorCode::OpenOperation, std::string(pre_014_merge_message));
    }
    return {};
}

model::ModelError envelope_unreadable(std::string_view merge_id, std::string_view detail) {
    return model::ModelError(model::ErrorCode::MergeRecordUnreadable,
                             "merge record '" + std::string(merge_id) + "' is unreadable: " + std::string(detail));
}

model::Result<std::optional<OpenRecordEnvelope>> classify_open_record(const filesystem::FileSystem& fs,
                                                                      const std::filesystem::path& root) {
    // Whatever a link in the store's place leads to is no record of this workspace.
    QVT_TRY(records::refuse_linked_workspace_directories(root));
    const std::filesystem::path directory = store::merge_directory(root);
    const std::vector<std::filesystem::path> files = QVT_TRY(store::record_files(fs, directory));
    std::vector<OpenRecordEnvelope> envelopes;
    // Every file is classified before the count is judged: an unreadable record is the more
    // precise report.
    for (const std::filesystem::path& path : files) {
        envelopes.push_back(QVT_TRY(classify_record_file(fs, root, path)));
    }
    if (envelopes.empty()) {
        return std::optional<OpenRecordEnvelope>{};
    }
    // With two good files the size is 2 and recovery is required; had one of them failed to parse,
    // the loop would already have returned its error.
    if (envelopes.size() > 1) {
        return model::fail(model::ErrorCode::MergeRecoveryRequired,
                           "multiple merge records exist under '" + directory.string() + "'");
    }
    return std::optional<OpenRecordEnvelope>(std::move(envelopes.front()));
}

model::Result<std::optional<OpenRecordEnvelope>> discover_open_envelope_before_manifest(
    const filesystem::FileSystem& fs, const std::filesystem::path& start) {
    std::filesystem::path directory = start;
    // If the kind cannot be told, that error is not reported here and the walk begins at `start`
    // itself.
    if (auto metadata = fs.kind(start); metadata && *metadata == filesystem::FsKind::File) {
        directory = start.parent_path();
    }
    while (!directory.empty()) {
        if (holds(fs, store::merge_directory(directory))) {
            // An error ends the walk, but a merge directory without records does not: the manifest
            // test below still runs for this directory, and then the parent is tried.
            auto envelope = QVT_TRY(classify_open_record(fs, directory));
            if (envelope) {
                return envelope;
            }
        }
        if (holds(fs, directory / "qvt.conf" / "qvt.yml")) {
            return std::optional<OpenRecordEnvelope>{};
        }
        // The parent of `/` is `/` again, which marks the top. A relative start such as `a/b` goes
        // to `a` and then to an empty path, which ends the loop by its condition.
        std::filesystem::path parent = directory.parent_path();
        if (parent == directory) {
            break;
        }
        directory = std::move(parent);
    }
    return std::optional<OpenRecordEnvelope>{};
}

model::Result<std::optional<OpenMergeRecord>> discover_open_v1_record(const filesystem::FileSystem& fs,
                                                                     const std::filesystem::path& root) {
    const std::optional<OpenRecordEnvelope> envelope = QVT_TRY(classify_open_record(fs, root));
    if (!envelope) {
        return std::optional<OpenMergeRecord>{};
    }
    // This has to precede the decode, so that a legacy record is answered with the advice to use
    // the older release and not with a v1 decode error.
    QVT_TRY(envelope->refuse_if_pre_014());
    const std::filesystem::path path = store::open_path(root, envelope->merge_id);
    const std::string bytes = QVT_TRY(store::read_open_record_file(fs, path));
    auto decoded = decode_production_v1(bytes);
    if (!decoded) {
        return std::unexpected(compatibility_errors::decode_error(path, envelope->merge_id, false, decoded.error()));
    }
    const std::string& merge_id = decoded->record.merge_id;
    // Form is checked before equality, so the two faults get different codes: a malformed id asks
    // for recovery, while a valid id that differs from the file name makes the record unreadable.
    if (!store::is_valid_merge_id(merge_id)) {
        return model::fail(model::ErrorCode::MergeRecoveryRequired, "invalid merge record id '" + base::bounded_operand(merge_id) + "'");
    }
    if (merge_id != envelope->merge_id) {
        return std::unexpected(envelope_unreadable(envelope->merge_id, "record id does not match its file name"));
    }
    // `merge_id` refers into `decoded`, so moving the record out has to come after its last use.
    return std::optional<OpenMergeRecord>(OpenMergeRecord(std::move(*decoded).into_record()));
}

}  // namespace qvt::merge_record
