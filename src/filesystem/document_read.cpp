#include "filesystem/document_read.hpp"

#include "base/strings.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace qvt::filesystem {
namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
constexpr std::size_t smallest_buffer = 8192;

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string_view kind_text(FsKind kind) {
    switch (kind) {
        case FsKind::File: return "a regular file";
        case FsKind::Directory: return "a directory";
        case FsKind::Symlink: return "a symbolic link";
        case FsKind::Other: break;
    }
    return "a FIFO, socket or device";
}

// What stands at `path` in place of a regular file, for the refusal of an open that found it;
// the open's own error when the path no longer shows why.
IoError not_a_document(const FileSystem& fs, const std::filesystem::path& path, const IoError& opened) {
    auto found = fs.metadata(path);
    if (!found || found->kind == FsKind::File) {
        return opened;
    }
    if (found->kind != FsKind::Symlink) {
        return not_a_regular_document(path, found->kind, opened.kind());
    }
    auto target = fs.link_target(path);
    if (!target) {
        return not_a_regular_document(path, found->kind, opened.kind());
    }
    // The target is the link's own text, which a pulled commit may fill with a terminal's escapes.
    std::string message = quoted(path) + " is a symbolic link to " + base::debug_quoted(target->native());
    // Where the link leads is told from the canonical path, which resolves it without opening
    // anything.
    if (auto resolved = fs.canonical_path(path)) {
        if (auto leads_to = fs.metadata(*resolved)) {
            message += ", " + std::string(kind_text(leads_to->kind));
        }
    }
    return IoError::with_message(opened.kind(), message + "; a link is never followed to read it");
}

}  // namespace

std::string byte_limit_text(std::uint64_t limit) {
    if (limit != 0 && limit % mebibyte == 0) {
        return std::to_string(limit / mebibyte) + " MiB";
    }
    return std::to_string(limit) + " bytes";
}

IoError not_a_regular_document(const std::filesystem::path& path, FsKind found, IoErrorKind kind) {
    if (found == FsKind::Symlink) {
        return IoError::with_message(kind, quoted(path) + " is a symbolic link; a link is never followed to read it");
    }
    return IoError::with_message(kind, quoted(path) + " is " + std::string(kind_text(found)) +
                                           ", not a regular file; it was not read");
}

IoError oversized_document(const std::filesystem::path& path, std::uint64_t length, std::uint64_t limit) {
    return IoError::with_message(IoErrorKind::InvalidInput, quoted(path) + " holds " + std::to_string(length) +
                                                                " bytes, more than the " + byte_limit_text(limit) +
                                                                " a document may hold; it was not read");
}

FsResult<FsBytes> read_all_within(const FileSystem& fs, const FsFile& file, const std::filesystem::path& display,
                                  std::uint64_t limit) {
    const std::uint64_t length = QVT_TRY(fs.file_len(file));
    if (length > limit) {
        return std::unexpected(oversized_document(display, length, limit));
    }
    // One byte over the length, so that the read that finds the end needs no larger buffer; a
    // file that grows meanwhile is read on in doubling buffers up to one byte over the limit.
    const std::uint64_t ceiling = limit + 1;
    const std::uint64_t smallest = std::min<std::uint64_t>(smallest_buffer, ceiling);
    const std::uint64_t first = std::clamp<std::uint64_t>(length + 1, smallest, ceiling);
    FsBytes out(static_cast<std::size_t>(first));
    std::size_t filled = 0;
    while (true) {
        if (filled == out.size()) {
            if (filled >= ceiling) {
                return std::unexpected(oversized_document(display, filled, limit));
            }
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{out.size()} * 2, ceiling)));
        }
        auto count = fs.read_at(file, filled, std::span(out).subspan(filled));
        if (!count) {
            if (count.error().kind() == IoErrorKind::Interrupted) {
                continue;
            }
            return std::unexpected(count.error());
        }
        if (*count == 0) {
            out.resize(filled);
            return out;
        }
        filled += *count;
    }
}

FsResult<FsBytes> read_document(const FileSystem& fs, const std::filesystem::path& path, std::uint64_t limit) {
    auto file = fs.open_file(path);
    if (!file) {
        const IoErrorKind kind = file.error().kind();
        if (kind == IoErrorKind::FilesystemLoop || kind == IoErrorKind::InvalidInput) {
            return std::unexpected(not_a_document(fs, path, file.error()));
        }
        return std::unexpected(file.error());
    }
    return read_all_within(fs, *file, path, limit);
}

}  // namespace qvt::filesystem
