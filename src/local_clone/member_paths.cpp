/*
 * Chooses where a clone goes, writes that place relative to the family root, and mints random
 * identifiers. destination_path picks a path from the request or from the root's own name,
 * intended_destination resolves the parent and keeps the last component as given, and
 * recorded_path compares two paths component by component. That comparison is purely textual, so
 * it gives a true route only for paths that are already resolved. Nothing here creates the
 * destination; refusals come back as results.
 */
#include "local_clone/member_paths.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "filesystem/io_error.hpp"
#include "repo_inspect/disk.hpp"

namespace qvt::local_clone::member_paths {
namespace fs = std::filesystem;
using model::ErrorCode;

namespace {

// True for a component that names an entry. The empty component left by a trailing separator, the
// root "/" and the two dot names are refused, since text built from them would point elsewhere.
bool plain_name(const fs::path& component) {
    const std::string& text = component.native();
    return !text.empty() && text != "." && text != ".." && text != "/";
}

}  // namespace

model::Result<fs::path> canonical(const fs::path& path) {
    auto resolved = repo_inspect::canonical(path);
    if (!resolved) {
        return model::fail(ErrorCode::IoError, path.string() + " does not resolve: " + filesystem::IoError::from_os(resolved.error()).text());
    }
    return std::move(*resolved);
}

// An absolute `dest` is returned untouched and a relative one is joined to the caller's directory.
// Without `dest` the result is a sibling of the family root: root "/work/app/" and name "fix" give
// "/work/app-fix".
model::Result<fs::path> destination_path(const fs::path& caller_dir, const std::optional<std::string>& dest,
                                         const fs::path& family_root, const family::MemberName& name) {
    if (dest) {
        fs::path given(*dest);
        if (given.is_absolute()) {
            return given;
        }
        // `caller_dir` may name a regular file, in which case its parent is the base. A failed
        // stat counts as a directory, so the error surfaces later, when the path is used.
        struct stat status {};
        const bool file = ::stat(caller_dir.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        return (file ? caller_dir.parent_path() : caller_dir) / given;
    }
    fs::path trimmed = family_root;
    // "/work/app/" has an empty filename until the trailing separator is dropped. The
    // has_relative_path test ends the loop at "/", whose parent is itself.
    while (trimmed.has_relative_path() && trimmed.filename().empty()) {
        trimmed = trimmed.parent_path();
    }
    const fs::path final_name = trimmed.filename();
    // A root such as "/" or one ending in ".." offers no name to extend. Invalid UTF-8 is refused
    // here because recorded_path would refuse it in the destination anyway.
    if (!trimmed.has_relative_path() || final_name.empty() || !plain_name(final_name) ||
        !base::valid_utf8(final_name.native())) {
        return model::fail(ErrorCode::InvalidRequest, "the family root " + family_root.string() +
                                                          " has no directory name to derive a default destination "
                                                          "from; pass dest explicitly");
    }
    const fs::path parent = trimmed.parent_path();
    // A bare relative root such as "app" has no parent component to place the sibling in.
    if (parent.empty()) {
        return model::fail(ErrorCode::InvalidRequest,
                           "the family root " + family_root.string() + " has no parent directory; pass dest explicitly");
    }
    return parent / (final_name.native() + "-" + name.text());
}

// Only the parent has to exist. The last component is appended unresolved, so a symbolic link
// already standing there is not followed.
model::Result<fs::path> intended_destination(const fs::path& destination) {
    fs::path trimmed = destination;
    while (trimmed.has_relative_path() && trimmed.filename().empty()) {
        trimmed = trimmed.parent_path();
    }
    const fs::path final_name = trimmed.filename();
    if (final_name.empty() || !plain_name(final_name)) {
        return model::fail(ErrorCode::InvalidRequest,
                           "destination " + destination.string() + " has no final path component");
    }
    fs::path parent = trimmed.parent_path();
    // A single name such as "copy" lies in the current directory, and an empty path could not be
    // resolved.
    if (parent.empty()) {
        parent = ".";
    }
    auto resolved = repo_inspect::canonical(parent);
    if (!resolved) {
        return model::fail(ErrorCode::InvalidRequest, "destination parent " + parent.string() +
                                                          " does not resolve: " + filesystem::IoError::from_os(resolved.error()).text());
    }
    return *resolved / final_name;
}

// Skips the common leading components, writes ".." for each root component left, then appends what
// is left of the destination. From "/work/app" to "/work/app-fix" the shared part is "/work",
// which gives "../app-fix"; "/work/app/sub" gives "sub".
model::Result<std::string> recorded_path(const fs::path& family_root, const fs::path& destination) {
    auto no_path = [&]() {
        return model::fail(ErrorCode::InvalidRequest,
                           "no root-relative path leads from " + family_root.string() + " to " + destination.string());
    };
    auto r = family_root.begin();
    auto d = destination.begin();
    bool shared = false;
    while (r != family_root.end() && d != destination.end() && *r == *d) {
        ++r;
        ++d;
        shared = true;
    }
    // Without one common component, as between a relative and an absolute path, no number of ".."
    // steps is known to connect them.
    if (!shared) {
        return no_path();
    }
    std::string text;
    for (; r != family_root.end(); ++r) {
        if (r->empty()) {
            continue;  // a trailing separator
        }
        // A ".." left in the root would not be one level to climb, so counting it as such would
        // give a wrong route.
        if (!plain_name(*r)) {
            return no_path();
        }
        text += text.empty() ? ".." : "/..";
    }
    for (; d != destination.end(); ++d) {
        if (d->empty()) {
            continue;
        }
        if (!plain_name(*d) || !base::valid_utf8(d->native())) {
            return no_path();
        }
        text += (text.empty() ? "" : "/") + d->native();
    }
    // Both paths are the same directory.
    if (text.empty()) {
        text = ".";
    }
    // The family rules have the last word: a text they reject is reported with their own message,
    // and the normalized form is what gets returned.
    auto normal = family::path::normalize(text);
    if (!normal) {
        return model::fail(ErrorCode::InvalidRequest, "destination " + destination.string() +
                                                          " is not a usable family member path: " +
                                                          normal.error().message());
    }
    return std::move(*normal);
}

model::Result<std::string> random_hex(operation::IdSource& ids) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto filled = ids.fill_random(bytes); !filled) {
        return model::fail(ErrorCode::InternalError,
                           "could not mint a local family id: " + filesystem::IoError::from_os(filled.error()).text());
    }
    return base::hex_lower(bytes);
}

// Random bytes are drawn first and their failure is passed on. A text rejected by make() is an
// internal error, because no caller input goes into it.
model::Result<family::FamilyId> mint_family_id(operation::IdSource& ids) {
    auto made = family::FamilyId::make("fam_" + QVT_TRY(random_hex(ids)));
    if (!made) {
        return model::fail(ErrorCode::InternalError, made.error());
    }
    return std::move(*made);
}

model::Result<family::AllocationId> mint_allocation_id(operation::IdSource& ids) {
    auto made = family::AllocationId::make("alloc_" + QVT_TRY(random_hex(ids)));
    if (!made) {
        return model::fail(ErrorCode::InternalError, made.error());
    }
    return std::move(*made);
}

model::Result<TransferId> mint_transfer_id(operation::IdSource& ids) {
    auto made = TransferId::make("xfer_" + QVT_TRY(random_hex(ids)));
    if (!made) {
        return model::fail(ErrorCode::InternalError, made.error().message);
    }
    return std::move(*made);
}

}  // namespace qvt::local_clone::member_paths
