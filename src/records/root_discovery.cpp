#include "records/root_discovery.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "filesystem/io_error.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;
using model::fail;

enum class Entry : std::uint8_t { Absent, RegularFile, Other };

// stat(2), links followed. Only "not found" and "not a directory" mean absent.
model::Result<Entry> entry_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return Entry::Absent;
        }
        const filesystem::IoError io = filesystem::IoError::from_os(error);
        return fail(ErrorCode::IoError, path.string() + ": " + io.text());
    }
    return S_ISREG(info.st_mode) ? Entry::RegularFile : Entry::Other;
}

bool has_parent(const std::filesystem::path& path) { return path != path.parent_path(); }

}  // namespace

model::Result<std::filesystem::path> discover_workspace_root(const std::filesystem::path& start) {
    std::filesystem::path candidate = start;
    if (QVT_TRY(entry_at(start)) == Entry::RegularFile) {
        if (!has_parent(start)) {
            return fail(ErrorCode::WorkspaceNotFound, std::string(workspace_manifest_path) + " missing");
        }
        candidate = start.parent_path();
    }
    while (true) {
        if (QVT_TRY(entry_at(candidate / workspace_manifest_path)) == Entry::RegularFile) {
            return candidate;
        }
        if (!has_parent(candidate)) {
            return fail(ErrorCode::WorkspaceNotFound, std::string(workspace_manifest_path) + " missing");
        }
        candidate = candidate.parent_path();
    }
}

model::Result<void> preflight_create_workspace(const std::filesystem::path& target) {
    if (QVT_TRY(entry_at(target / workspace_manifest_path)) != Entry::Absent) {
        return fail(ErrorCode::WorkspaceAlreadyExists, "target already contains a QVT workspace");
    }
    std::filesystem::path ancestor = target;
    while (has_parent(ancestor)) {
        ancestor = ancestor.parent_path();
        if (QVT_TRY(entry_at(ancestor / workspace_manifest_path)) != Entry::Absent) {
            return fail(ErrorCode::NestedWorkspace, "cannot create a QVT workspace inside another QVT workspace");
        }
    }
    return {};
}

}  // namespace qvt::records
