#pragma once

// Whole reads of the documents the core keeps (the manifest, the lock, snapshots, markers, the
// conf-integrity marker, stash bundles, family files): each within a bound checked before the
// first byte is read, so that a huge or endless file is refused at once instead of filling
// memory, and only ever from a regular file, so that a link, a FIFO or a device at a document's
// path is named for what it is and never read through or waited on.

#include <cstdint>
#include <filesystem>

#include "filesystem/filesystem.hpp"
#include "filesystem/io_error.hpp"

namespace qvt::filesystem {

// No document is read beyond this: far above any real one, far below what would exhaust memory
// once parsed.
inline constexpr std::uint64_t document_byte_limit = std::uint64_t{64} << 20;

// "the bound" as the refusals write it: "64 MiB" for a whole number of MiB, else "{n} bytes".
[[nodiscard]] std::string byte_limit_text(std::uint64_t limit);

// InvalidInput "'{path}' holds {length} bytes, more than the {limit} a document may hold; it was
// not read".
[[nodiscard]] IoError oversized_document(const std::filesystem::path& path, std::uint64_t length,
                                         std::uint64_t limit = document_byte_limit);

// "'{path}' is a symbolic link; a link is never followed to read it" for a link, and "'{path}' is
// {a directory | a FIFO, socket or device}, not a regular file; it was not read" otherwise, with
// the given error kind: the refusal of a document path that holds no regular file.
[[nodiscard]] IoError not_a_regular_document(const std::filesystem::path& path, FsKind found, IoErrorKind kind);

// The open file's bytes from offset 0 to its end. Its length is checked against `limit` before
// anything is read, and a file that grows past the limit while it is read is refused the same
// way (`oversized_document` naming `display`).
[[nodiscard]] FsResult<FsBytes> read_all_within(const FileSystem& fs, const FsFile& file,
                                                const std::filesystem::path& display,
                                                std::uint64_t limit = document_byte_limit);

// The regular file at `path` read whole within `limit`. The file is opened without following a
// link at its last component and without waiting on a FIFO; what else is there is refused naming
// the path and what it is: a symbolic link (FilesystemLoop "'{path}' is a symbolic link to {the
// target as `base::debug_quoted` shows it} ..."), a directory, or a FIFO, socket or device
// (InvalidInput). A missing file is the open's NotFound.
[[nodiscard]] FsResult<FsBytes> read_document(const FileSystem& fs, const std::filesystem::path& path,
                                              std::uint64_t limit = document_byte_limit);

}  // namespace qvt::filesystem
