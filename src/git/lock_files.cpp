// Lock files a stopped Git process left: found and named, never removed. Nothing tells such a file
// from one a running Git process holds, so only the user may remove it; an instruction that sends
// the user to Git in that checkout says so first, or its first command would fail on the file.

#include <algorithm>
#include <string>
#include <vector>

#include "filesystem/io_error.hpp"
#include "git/lock_failure.hpp"

namespace qvt::git {
namespace {

namespace fsys = filesystem;

constexpr std::string_view lock_suffix = ".lock";
// The engine's own lock files in a Git directory ("qvt-runtime-bootstrap-v1.lock") are held by an
// advisory lock, not by being there; Git never reads them.
constexpr std::string_view engine_prefix = "qvt-";

model::ModelError listing_error(const std::filesystem::path& directory, const fsys::IoError& error) {
    return model::ModelError(model::ErrorCode::IoError,
                             "could not list '" + directory.string() + "' for lock files: " + error.text());
}

// The lock files under `directory`, all levels down; a missing directory has none.
model::Result<void> collect(const fsys::FileSystem& fs, const std::filesystem::path& directory, bool nested,
                            std::vector<std::filesystem::path>& found) {
    auto entries = fs.read_directory(directory);
    if (!entries) {
        if (entries.error().kind() == fsys::IoErrorKind::NotFound ||
            entries.error().kind() == fsys::IoErrorKind::NotADirectory) {
            return {};
        }
        return std::unexpected(listing_error(directory, entries.error()));
    }
    for (const fsys::FsDirectoryEntry& entry : *entries) {
        const std::filesystem::path path = directory / entry.name;
        fsys::FsKind kind = entry.kind;
        if (kind == fsys::FsKind::Other) {
            auto metadata = fs.metadata(path);
            if (!metadata) continue;  // gone since the listing
            kind = metadata->kind;
        }
        if (kind == fsys::FsKind::Directory) {
            if (nested) QVT_TRY(collect(fs, path, true, found));
        } else if (kind == fsys::FsKind::File && entry.name.ends_with(lock_suffix) &&
                   !entry.name.starts_with(engine_prefix)) {
            found.push_back(path);
        }
    }
    return {};
}

}  // namespace

model::Result<std::vector<std::filesystem::path>> lock_files_in(const fsys::FileSystem& fs,
                                                                const std::filesystem::path& repository) {
    const std::filesystem::path git_dir = repository / ".git";
    auto kind = fs.metadata(git_dir);
    if (!kind || kind->kind != fsys::FsKind::Directory) {
        return std::vector<std::filesystem::path>{};
    }
    std::vector<std::filesystem::path> found;
    QVT_TRY(collect(fs, git_dir, false, found));
    QVT_TRY(collect(fs, git_dir / "refs", true, found));
    QVT_TRY(collect(fs, git_dir / "logs", true, found));
    std::ranges::sort(found);
    return found;
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string lock_removal_command(const std::vector<std::filesystem::path>& locks) {
    std::string command = "rm -f --";
    for (const std::filesystem::path& lock : locks) command += " " + shell_quoted(lock.string());
    return command;
}

std::string left_locks_notice(const std::vector<std::filesystem::path>& locks, std::string_view shown) {
    if (locks.empty()) return {};
    std::string files;
    for (const std::filesystem::path& lock : locks) files += (files.empty() ? "'" : ", '") + lock.string() + "'";
    return "a stopped Git process left " + files + " in '" + std::string(shown) +
           "': when no Git process runs there, run `" + lock_removal_command(locks) + "`";
}

std::string lock_removal_step(const std::vector<std::filesystem::path>& locks, std::string_view shown) {
    if (locks.empty()) return {};
    return left_locks_notice(locks, shown) + "; then ";
}

}  // namespace qvt::git
