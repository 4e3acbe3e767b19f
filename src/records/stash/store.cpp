/*
 * Saves, loads and lists stash bundles as YAML files, one per stash id. Writing has the bundle
 * produce its validated text and passes that to the shared atomic writer through the given
 * FileSystem. Reading and listing call the operating system directly, share one bounded file
 * reader, and turn text into a bundle only through StashBundle::from_yaml, which also validates
 * it. Nothing is cached between calls, and failures come back as Result errors.
 */
#include "records/stash/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "records/durable_write.hpp"
#include "records/store.hpp"
#include "filesystem/document_read.hpp"
#include "filesystem/filesystem.hpp"
#include "filesystem/io_error.hpp"
#include "filesystem/unique_fd.hpp"
#include "base/utf8.hpp"

namespace qvt::records::stash {
namespace {

using model::ErrorCode;
using model::fail;
using model::Result;

std::filesystem::path bundles_dir(const std::filesystem::path& root) { return root / ".qvt" / "stash" / "bundles"; }

// A bundle is read only from a regular file, opened without following a link and without
// waiting on a FIFO, and only within the document bound, checked before the read.
Result<std::string> read_text(const std::filesystem::path& path) {
    const filesystem::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.valid()) {
        // errno is copied at once, since later calls could overwrite it before it is reported.
        const int error = errno;
        // With O_NOFOLLOW, a link as the last path component makes open fail with ELOOP, which is
        // reported as a non-regular document instead of a bare system error.
        if (error == ELOOP) {
            return std::unexpected(filesystem::io_error(filesystem::not_a_regular_document(
                path, filesystem::FsKind::Symlink, filesystem::IoErrorKind::FilesystemLoop)));
        }
        return std::unexpected(io_error(std::error_code(error, std::generic_category())));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    }
    // Opening a directory with O_RDONLY succeeds, so directories have to be recognised here; they
    // get the system's own "is a directory" error, other kinds the document error below.
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(io_error(std::make_error_code(std::errc::is_a_directory)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(filesystem::io_error(filesystem::not_a_regular_document(
            path, filesystem::FsKind::Other, filesystem::IoErrorKind::InvalidInput)));
    }
    const auto oversized = [&](std::uint64_t length) {
        return std::unexpected(filesystem::io_error(filesystem::oversized_document(path, length)));
    };
    // A file of exactly the limit is accepted; only a larger one is refused.
    if (static_cast<std::uint64_t>(info.st_size) > filesystem::document_byte_limit) {
        return oversized(static_cast<std::uint64_t>(info.st_size));
    }
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            // A signal interrupted the read before any bytes arrived, so repeating it loses
            // nothing.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        // The file can grow after fstat, so the bound is applied again to what was really read.
        // The text never exceeds the limit by more than one 65536-byte buffer.
        if (text.size() > filesystem::document_byte_limit) {
            return oversized(text.size());
        }
    }
    // Checked on the whole text, because a multi-byte character may be split between two reads.
    if (base::utf8_error(text)) {
        return fail(ErrorCode::IoError, "stream did not contain valid UTF-8");
    }
    return text;
}

}  // namespace

// Only the number is passed on, not the category, so callers must supply codes whose value is an
// errno.
model::ModelError io_error(const std::error_code& error) {
    return filesystem::io_error(filesystem::IoError::from_os(error.value()));
}

std::filesystem::path bundle_path(const std::filesystem::path& root, std::string_view stash_id) {
    return bundles_dir(root) / (std::string(stash_id) + ".yaml");
}

Result<void> write_bundle_in(const filesystem::FileSystem& fs, const std::filesystem::path& root,
                             const StashBundle& bundle) {
    const std::filesystem::path path = bundle_path(root, bundle.stash_id);
    // The text is made before the directory is touched: a bundle that fails validation returns
    // here, with no clean-up and no write.
    std::string text = QVT_TRY(bundle.to_yaml());
    // What a stash command killed before a rename left beside the bundles goes with the next write;
    // best effort, as it stands in the way of nothing.
    static_cast<void>(records::durable_write::remove_stale_temporaries(
        fs, bundles_dir(root), [](std::string_view entry) -> std::optional<base::ProcessMark> {
            // The bundle's own file name is the part up to and including ".yaml". For
            // "stash_ab.yaml.x" the match is at 8, so the first 13 characters, "stash_ab.yaml",
            // are passed as the target name. A finished bundle has no dot after "yaml" and is
            // passed over.
            const std::size_t yaml = entry.find(".yaml.");
            if (yaml == std::string_view::npos) {
                return std::nullopt;
            }
            return records::durable_write::temp_writer(entry, entry.substr(0, yaml + 5));
        }));
    return records::write_atomic_in(fs, path, std::move(text));
}

Result<StashBundle> read_bundle(const std::filesystem::path& root, std::string_view stash_id) {
    // The id's form is checked before it becomes part of a path.
    QVT_TRY(parse_id("stash_id", "stash_", stash_id));
    const std::string text = QVT_TRY(read_text(bundle_path(root, stash_id)));
    StashBundle bundle = QVT_TRY(StashBundle::from_yaml(text));
    // A bundle copied or renamed to another id's file name still carries its old id, and is
    // refused instead of being returned for the wrong stash.
    if (bundle.stash_id != stash_id) {
        return fail(ErrorCode::InvalidRequest, "stash bundle id '" + bundle.stash_id + "' does not match requested id '" +
                                                   std::string(stash_id) + "'");
    }
    return bundle;
}

Result<std::vector<StashBundle>> list_bundles(const std::filesystem::path& root) {
    const std::filesystem::path dir = bundles_dir(root);
    std::error_code code;
    std::filesystem::directory_iterator it(dir, code);
    if (code) {
        if (code == std::errc::no_such_file_or_directory) {
            return std::vector<StashBundle>();
        }
        return std::unexpected(io_error(code));
    }
    std::vector<std::string> names;
    while (it != std::filesystem::directory_iterator()) {
        std::string name = it->path().filename().string();
        if (records::has_yaml_extension(name)) {
            names.push_back(std::move(name));
        }
        // An entry that cannot be read is passed over; a listing that cannot go on ends here.
        it.increment(code);
        if (code) {
            break;
        }
    }
    // Directory order is unspecified. Sorting fixes which file is read first, and so which error
    // is returned when several are bad; one bad bundle fails the whole listing.
    std::sort(names.begin(), names.end());
    std::vector<StashBundle> bundles;
    for (const std::string& name : names) {
        const std::string text = QVT_TRY(read_text(dir / name));
        bundles.push_back(QVT_TRY(StashBundle::from_yaml(text)));
    }
    // Times are compared as text, so newest first relies on all bundles writing them in one
    // sortable format. Bundles equal in both keys keep their file name order.
    std::stable_sort(bundles.begin(), bundles.end(), [](const StashBundle& a, const StashBundle& b) {
        if (a.created_at != b.created_at) {
            return a.created_at > b.created_at;
        }
        return a.stash_id > b.stash_id;
    });
    return bundles;
}

}  // namespace qvt::records::stash
