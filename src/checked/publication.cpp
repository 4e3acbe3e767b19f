/*
 * Publishes a file under a new name through the handle that was opened for it, after checking that
 * the handle still is the expected object with the expected content. The verified path opens the
 * source, compares identity, directory entry and bytes, checks the entry again, and then hands
 * that same open source to the rename step. A failure at any step returns before the rename is
 * attempted. The directory barrier is a separate call, so a caller that needs the directory synced
 * must make it after publishing.
 */
#include "checked/publication.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>

namespace qvt::checked {

using filesystem::FsDirectory;
using filesystem::IoErrorKind;

// The result keeps a pointer to dir, not a copy, so the directory must outlive the returned
// source. The name is copied and may go away.
Result<OpenedRenameSource> open_rename_source(const FsDirectory& dir, std::string_view name, ErrorCode code,
                                              std::string_view label) {
    auto file = dir.fs()->open_publication_source(dir, name);
    if (!file) {
        return std::unexpected(checked_io_error(code, label, file.error()));
    }
    return OpenedRenameSource{std::string(name), std::move(*file), &dir};
}

Result<void> rename_open_source(const OpenedRenameSource& source, const FsDirectory& destination,
                                std::string_view destination_name, ErrorCode code, std::string_view label) {
    const filesystem::FsPublicationSource publication{source.file, *source.directory, source.name};
    // The callback does nothing and reports success, so it adds no check of its own to the
    // publication.
    auto renamed = source.directory->fs()->publish_source(publication, destination, destination_name, true,
                                                          []() -> filesystem::FsResult<void> { return {}; });
    if (!renamed) {
        return std::unexpected(checked_io_error(code, label, renamed.error()));
    }
    return {};
}

Result<void> publish_verified_filesystem_leaf_no_replace(const FsDirectory& source_dir, std::string_view source_name,
                                                         const FsDirectory& destination_dir,
                                                         std::string_view destination_name,
                                                         const filesystem::FsLegacyObjectIdentity& expected_identity,
                                                         std::span<const std::uint8_t> expected_bytes, ErrorCode code,
                                                         std::string_view label) {
    const filesystem::FileSystem& fs = *source_dir.fs();
    const OpenedRenameSource source = QVT_TRY(open_rename_source(source_dir, source_name, code, label));
    // Identity is asked of the open handle, not of the name; the entry check below then ties the
    // name to that handle.
    auto identity = fs.legacy_file_identity(source.file);
    if (!identity) {
        return std::unexpected(identity_unsupported(label, identity_error(identity.error())));
    }
    if (*identity != expected_identity) {
        return std::unexpected(checked_error(code, label, "publication source identity changed"));
    }
    auto bound = fs.file_entry_matches(source_dir, source_name, source.file);
    if (!bound) {
        return std::unexpected(checked_io_error(code, label, bound.error()));
    }
    if (!*bound) {
        return std::unexpected(checked_error(code, label, "publication source identity changed"));
    }
    auto length = fs.file_len(source.file);
    if (!length) {
        return std::unexpected(checked_io_error(code, label, length.error()));
    }
    FsBytes bytes;
    // At the maximum length, adding one would wrap to 0 and the loop would read nothing.
    const std::uint64_t wanted = *length == std::numeric_limits<std::uint64_t>::max() ? *length : *length + 1;
    try {
        // Reserving up front confines allocation failure to this try block, since the loop never
        // appends beyond wanted bytes.
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, bytes.max_size())));
    } catch (const std::bad_alloc&) {
        return std::unexpected(checked_error(code, label, "publication source verification allocation failed"));
    } catch (const std::length_error&) {
        return std::unexpected(checked_error(code, label, "publication source verification allocation failed"));
    }
    // One byte beyond the length is asked for, so that a file that grew shows itself.
    std::array<std::uint8_t, 8192> buffer{};
    // For a length of 10000, wanted is 10001: full reads ask for 8192, then 1809, get 1808, and a
    // last request for 1 byte returns 0 and ends the loop.
    while (bytes.size() < wanted) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - bytes.size()));
        auto count = fs.read_at(source.file, bytes.size(), std::span(buffer).first(chunk));
        if (!count) {
            if (count.error().kind() == IoErrorKind::Interrupted) {
                // Nothing was appended, so the retry reads from the same offset.
                continue;
            }
            return std::unexpected(checked_io_error(code, label, count.error()));
        }
        if (*count == 0) {
            // An early end is not an error here; a file that shrank fails the comparison below.
            break;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
    }
    if (!std::ranges::equal(bytes, expected_bytes)) {
        return std::unexpected(checked_error(code, label, "publication source bytes changed"));
    }
    // Repeated because the name could have been bound to another file while the bytes were being
    // read.
    auto rebound = fs.file_entry_matches(source_dir, source_name, source.file);
    if (!rebound) {
        return std::unexpected(checked_io_error(code, label, rebound.error()));
    }
    if (!*rebound) {
        return std::unexpected(checked_error(code, label, "publication source bytes changed"));
    }
    return rename_open_source(source, destination_dir, destination_name, code, label);
}

Result<void> filesystem_private_barrier(const FsDirectory& private_dir, ErrorCode code, std::string_view label) {
    auto synced = private_dir.fs()->sync_directory_at(private_dir);
    if (!synced) {
        return std::unexpected(checked_io_error(code, label, synced.error()));
    }
    return {};
}

}  // namespace qvt::checked
