/*
 * Reads the repository's Git index through the backend and ties it to the index file held open in
 * the Git directory. observe_index checks that the reported path is the file named index in that
 * directory, retains and hashes the file, then validates the entries, looks up their paths in the
 * worktree and sorts both lists. A missing index file is no error and leaves identity and digest
 * empty, while a malformed entry or a failed lookup ends the whole observation.
 */
#include "checked/provider/index.hpp"

#include <algorithm>

namespace qvt::checked::provider {

using filesystem::FsKind;
using filesystem::IoErrorKind;
using filesystem::PlatformCapability;

namespace {

CheckedFsError index_git_error(const model::ModelError& error) {
    std::string text(model::error_code_name(error.code()));
    text.append(": ").append(error.message());
    return CheckedFsError::io("read pre-catalog Git index",
                              filesystem::IoError::with_message(IoErrorKind::Other, std::move(text)));
}

// A gitlink is told by its mode alone, before the worktree is touched, so it is reported even if
// its directory is gone. Mode 0160000 is 0xE000 and matches; a plain file's 0100644 is 0x81A4,
// which masks to 0x8000 and goes on to the lookup.
CheckedFsResult<TrackedWorktreeKind> worktree_kind(const RetainedPlatformRoot& root, const git::GitIndexEntry& entry) {
    if ((entry.mode & 0xF000U) == 0xE000U) return TrackedWorktreeKind::Gitlink;
    auto metadata = root.root.directory.entry_metadata(std::filesystem::path(entry.path));
    if (!metadata) {
        // A tracked path deleted from the worktree is a normal finding. Other failures must not
        // pass for absence, so they are returned as errors.
        if (metadata.error().kind() == IoErrorKind::NotFound) return TrackedWorktreeKind::Absent;
        return std::unexpected(CheckedFsError::io("observe tracked worktree path", metadata.error()));
    }
    switch (metadata->kind) {
        case FsKind::File: return TrackedWorktreeKind::File;
        case FsKind::Directory: return TrackedWorktreeKind::Directory;
        case FsKind::Symlink: return TrackedWorktreeKind::Symlink;
        case FsKind::Other: break;
    }
    return TrackedWorktreeKind::Other;
}

}  // namespace

CheckedFsResult<catalog::Digest32> hash_index_file(const RetainedFile& file) {
    Bytes content;
    std::array<std::uint8_t, 16384> buffer{};
    std::uint64_t offset = 0;
    while (true) {
        // With full reads a 20000-byte file takes 16384 bytes at offset 0, 3616 at 16384 and none
        // at 20000, which ends the loop. A short read is not the end; the offset grows by what
        // arrived.
        auto read = file.file.fs()->read_at(file.file, offset, buffer);
        if (!read) return std::unexpected(CheckedFsError::io("read retained Git index", read.error()));
        if (*read == 0) break;
        content.insert(content.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
        offset += *read;
    }
    return catalog::sha256_of(content);
}

CheckedFsResult<ObservedIndex> observe_index(const RetainedPlatformRoot& root) {
    auto snapshot = root.repository->repository_index(root.root_path.string());
    if (!snapshot) return std::unexpected(index_git_error(snapshot.error()));
    if (!snapshot->index_path) {
        return std::unexpected(CheckedFsError::ambiguous("Git index", "repository returned an in-memory index"));
    }
    const std::filesystem::path index_path(*snapshot->index_path);
    if (!index_path.has_parent_path()) {
        return std::unexpected(CheckedFsError::ambiguous("Git index", "index path has no parent directory"));
    }
    // Both directories are made canonical before the comparison, so a link or another spelling of
    // the same directory is no mismatch.
    auto git_dir = root.fs->canonical_path(root.git_dir_path);
    if (!git_dir) return std::unexpected(CheckedFsError::io("canonicalize the actual Git directory", git_dir.error()));
    auto parent = root.fs->canonical_path(index_path.parent_path());
    if (!parent) return std::unexpected(CheckedFsError::io("canonicalize the reported index parent", parent.error()));
    if (*git_dir != *parent || index_path.filename() != "index") {
        return std::unexpected(CheckedFsError::ambiguous("Git index", "index path is not inside the actual Git directory"));
    }
    // The file is opened through the retained Git directory and not by the reported path; the
    // check above is what lets the two stand for the same file.
    auto file = retain_index_file(root.git_dir);
    if (!file) return std::unexpected(file.error());
    ObservedIndex out;
    if (*file) {
        auto digest = hash_index_file(**file);
        if (!digest) return std::unexpected(digest.error());
        out.facts.index_identity = encode_identity((*file)->identity);
        out.facts.index_canonical_identity = (*file)->identity.identity.encode_canonical();
        out.facts.index_digest = *digest;
    }
    out.facts.entries.reserve(snapshot->entries.size());
    out.facts.tracked.reserve(snapshot->entries.size());
    for (const auto& entry : snapshot->entries) {
        if (entry.path.empty() || entry.path.find('\0') != std::string::npos) {
            return std::unexpected(CheckedFsError::unsupported(PlatformCapability::PrivateNamespaceCollisionScan,
                                                               "Git path is empty or contains NUL"));
        }
        if (entry.ctime.nanoseconds >= 1000000000U || entry.mtime.nanoseconds >= 1000000000U) {
            return std::unexpected(
                CheckedFsError::ambiguous("Git index", "index timestamp nanoseconds are out of range"));
        }
        if (entry.id.empty()) {
            return std::unexpected(CheckedFsError::ambiguous("Git index", "index object identity is empty"));
        }
        auto kind = worktree_kind(root, entry);
        if (!kind) return std::unexpected(kind.error());
        // The stage is bits 12 and 13 of the flags: 0x2005 shifted right by 12 gives 2, so the
        // entry has stage 2.
        out.facts.entries.push_back(LosslessIndexEntry{
            entry.path, entry.id, {entry.ctime.seconds, entry.ctime.nanoseconds},
            {entry.mtime.seconds, entry.mtime.nanoseconds}, entry.dev, entry.ino, entry.uid, entry.gid,
            entry.file_size, entry.mode, entry.flags, entry.flags_extended,
            static_cast<std::uint8_t>((entry.flags >> 12) & 3U)});
        out.facts.tracked.push_back(TrackedWorktreeEntry{entry.path, *kind});
    }
    // A path in conflict has several entries that differ in stage, so sorting by path alone would
    // leave their order open and the digests unstable.
    std::sort(out.facts.entries.begin(), out.facts.entries.end(), [](const auto& a, const auto& b) {
        return a.path != b.path ? a.path < b.path : a.stage < b.stage;
    });
    std::sort(out.facts.tracked.begin(), out.facts.tracked.end(), [](const auto& a, const auto& b) {
        return a.path != b.path ? a.path < b.path : a.kind < b.kind;
    });
    out.file = std::move(*file);
    return out;
}

}  // namespace qvt::checked::provider
