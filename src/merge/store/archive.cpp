#include <string>

#include "base/sha256.hpp"
#include "merge/store/record_store.hpp"

// The move of a terminal open record to `.qvt/merge/done`, byte for byte, finishing whatever
// move an earlier process left half done.

namespace qvt::merge::store {

using model::ErrorCode;
using model::ModelError;

namespace {

ModelError archive_refusal(std::string message) {
    return ModelError(ErrorCode::MergeRecoveryRequired, std::move(message));
}

model::Result<void> io_step(filesystem::FsResult<void> done) {
    if (!done) {
        return std::unexpected(filesystem::io_error(done.error()));
    }
    return {};
}

// A failed flush names its directory: the filesystem's error does not.
model::Result<void> flush_directory(const filesystem::FileSystem& fs, const std::filesystem::path& directory) {
    if (auto synced = fs.sync_directory(directory); !synced) {
        return std::unexpected(
            ModelError(ErrorCode::IoError, "could not flush '" + directory.string() + "': " + synced.error().text()));
    }
    return {};
}

// The archived copy is made durable before the open one is known to be gone.
model::Result<void> flush_archive_directories(const filesystem::FileSystem& fs, const std::filesystem::path& done_dir,
                                              const std::filesystem::path& open_dir) {
    QVT_TRY(flush_directory(fs, done_dir));
    return flush_directory(fs, open_dir);
}

// The source still holds exactly the snapshot's bytes; answers them.
model::Result<filesystem::FsBytes> require_exact_source(const filesystem::FileSystem& fs,
                                                        const StoredOpenRecord& snapshot) {
    filesystem::FsBytes bytes = QVT_TRY(rewrite::read_regular(fs, snapshot.open_path));
    const StoredOpenRecord current = QVT_TRY(from_open_bytes_in(fs, snapshot.canonical_root, snapshot.open_path, bytes));
    if (!current.same_source_as(snapshot)) {
        return std::unexpected(archive_refusal("checked v1 archive source lineage changed"));
    }
    return bytes;
}

model::Result<void> require_plain_directory(const filesystem::FileSystem& fs, const std::filesystem::path& directory) {
    auto kind = fs.kind(directory);
    if (!kind) {
        return std::unexpected(filesystem::io_error(kind.error()));
    }
    bool plain = *kind == filesystem::FsKind::Directory;
    if (plain) {
        auto canonical = fs.canonical_path(directory);
        if (!canonical) {
            return std::unexpected(filesystem::io_error(canonical.error()));
        }
        plain = *canonical == directory;
    }
    if (!plain) {
        return std::unexpected(
            archive_refusal("checked v1 archive directory '" + directory.string() + "' is not a canonical directory"));
    }
    return {};
}

model::Result<void> require_exact_destination(const filesystem::FileSystem& fs, const StoredOpenRecord& snapshot,
                                              const std::filesystem::path& destination) {
    const filesystem::FsBytes bytes = QVT_TRY(rewrite::read_regular(fs, destination));
    const auto digest = base::sha256(bytes);
    if (!digest || *digest != snapshot.source_sha256) {
        return std::unexpected(archive_refusal("checked v1 archive destination bytes differ from the checked source"));
    }
    return {};
}

bool is_terminal(merge_record::v1::OperationState state) {
    return state == merge_record::v1::OperationState::Completed || state == merge_record::v1::OperationState::Aborted;
}

}  // namespace

model::Result<void> CheckedV1Store::archive(const OpenRecordWriteLease& lease, const StoredOpenRecord& terminal) const {
    if (!lease.covers(terminal) || !is_terminal(terminal.record.state)) {
        return std::unexpected(archive_refusal("checked v1 archive requires the matching lease and terminal record"));
    }
    const std::filesystem::path& source = terminal.open_path;
    if (!source.has_parent_path()) {
        return std::unexpected(archive_refusal("open record path has no parent"));
    }
    if (!source.has_filename()) {
        return std::unexpected(archive_refusal("open record path has no file name"));
    }
    const std::filesystem::path open_dir = source.parent_path();
    const std::filesystem::path done_dir = open_dir / "done";
    const std::filesystem::path destination = done_dir / source.filename();
    const filesystem::FileSystem& fs = *fs_;

    const bool source_present = QVT_TRY(rewrite::path_exists(fs, source));
    const bool destination_present = QVT_TRY(rewrite::path_exists(fs, destination));
    if (!source_present && !destination_present) {
        return std::unexpected(archive_refusal("checked v1 archive source and destination are absent"));
    }
    if (!source_present) {
        // An earlier move got this far, perhaps without its flushes: they are made again before
        // the archive counts as done.
        QVT_TRY(require_exact_destination(fs, terminal, destination));
        return flush_archive_directories(fs, done_dir, open_dir);
    }
    const filesystem::FsBytes source_bytes = QVT_TRY(require_exact_source(fs, terminal));
    if (destination_present) {
        const filesystem::FsBytes archived = QVT_TRY(rewrite::read_regular(fs, destination));
        if (archived != source_bytes) {
            return std::unexpected(archive_refusal("checked v1 archive source and destination bytes differ"));
        }
        QVT_TRY(io_step(fs.remove_file(source)));
        return flush_archive_directories(fs, done_dir, open_dir);
    }

    QVT_TRY(io_step(fs.create_directories(done_dir)));
    QVT_TRY(require_plain_directory(fs, done_dir));
    auto moved = fs.rename(source, destination, true);
    if (moved) {
        if (auto flushed = flush_directory(fs, done_dir); !flushed) {
            // The archived copy might not outlive a power loss, and nothing would flush it again
            // once the open record is gone: the record goes back to its open name, so that the
            // merge stays open and the next command archives it anew.
            if (auto back = fs.rename(destination, source, true); !back) {
                return std::unexpected(ModelError(ErrorCode::IoError, flushed.error().message() +
                                                                          "; the record could not be moved back to '" +
                                                                          source.string() + "': " + back.error().text()));
            }
            return flushed;
        }
        QVT_TRY(flush_directory(fs, open_dir));
        return require_exact_destination(fs, terminal, destination);
    }
    if (moved.error().kind() != filesystem::IoErrorKind::AlreadyExists) {
        return std::unexpected(filesystem::io_error(moved.error()));
    }
    // Another writer made the archive meanwhile: only the very same bytes let the move finish.
    const filesystem::FsBytes appeared = QVT_TRY(rewrite::read_regular(fs, destination));
    if (appeared != source_bytes) {
        return std::unexpected(archive_refusal("checked v1 archive destination appeared with different bytes"));
    }
    QVT_TRY(io_step(fs.remove_file(source)));
    return flush_archive_directories(fs, done_dir, open_dir);
}

}  // namespace qvt::merge::store
