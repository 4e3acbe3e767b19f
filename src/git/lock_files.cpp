// Lock files a stopped Git process left: found and named, never removed. Nothing tells such a file
// from one a running Git process holds, so only the user may remove it; an instruction that sends
// the user to Git in that checkout says so first, or its first command would fail on the file.

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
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

bool carried_in_quoted_command(std::string_view text) {
    return base::valid_utf8(text) && std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '`';
    });
}

namespace {

// A `printf` format writing `paths`, each ended by a NUL: the bytes a text cannot carry (and the
// format's own '\\' and '%') escaped, so that the format itself is printable UTF-8.
std::string nul_separated_format(const std::vector<std::string>& paths) {
    std::string format;
    for (const std::string& path : paths) {
        for (std::size_t position = 0; position < path.size();) {
            const base::Utf8Sequence sequence = base::decode_utf8(path, position);
            const auto byte = static_cast<unsigned char>(path[position]);
            if (sequence.status == base::Utf8Sequence::Status::Valid && byte >= 0x20 && byte != 0x7f &&
                byte != '`' && byte != '\\' && byte != '%') {
                format.append(path, position, sequence.length);
                position += sequence.length;
                continue;
            }
            if (byte == '%') {
                format += "%%";
            } else {
                format += '\\';
                format += static_cast<char>('0' + ((byte >> 6U) & 7U));
                format += static_cast<char>('0' + ((byte >> 3U) & 7U));
                format += static_cast<char>('0' + (byte & 7U));
            }
            ++position;
        }
        format += "\\000";
    }
    return format;
}

}  // namespace

std::string command_on_paths(std::string_view command, const std::vector<std::string>& paths, PathsTaken taken) {
    const std::string git = taken == PathsTaken::Pathspecs ? "git --literal-pathspecs " : "git ";
    const std::string head = taken == PathsTaken::Removal ? std::string("rm -f") : git + std::string(command);
    if (std::ranges::all_of(paths, [](const std::string& path) { return carried_in_quoted_command(path); })) {
        std::string out = head + " --";
        for (const std::string& path : paths) out += " " + shell_quoted(path);
        return out;
    }
    const std::string feed = "printf " + shell_quoted(nul_separated_format(paths)) + " | ";
    switch (taken) {
        case PathsTaken::Pathspecs: return feed + head + " --pathspec-from-file=- --pathspec-file-nul";
        case PathsTaken::IndexPaths: return feed + head + " -z --stdin";
        case PathsTaken::Removal: return feed + "xargs -0 " + head + " --";
    }
    return {};
}

std::string lock_removal_command(const std::vector<std::filesystem::path>& locks) {
    std::vector<std::string> paths;
    paths.reserve(locks.size());
    for (const std::filesystem::path& lock : locks) paths.push_back(lock.string());
    return command_on_paths({}, paths, PathsTaken::Removal);
}

std::string left_locks_notice(const std::vector<std::filesystem::path>& locks, std::string_view shown) {
    if (locks.empty()) return {};
    std::string files;
    for (const std::filesystem::path& lock : locks) {
        files += (files.empty() ? "'" : ", '") + base::shown_name(lock.string()) + "'";
    }
    return "a stopped Git process left " + files + " in '" + std::string(shown) +
           "': when no Git process runs there, run `" + lock_removal_command(locks) + "`";
}

std::string lock_removal_step(const std::vector<std::filesystem::path>& locks, std::string_view shown) {
    if (locks.empty()) return {};
    return left_locks_notice(locks, shown) + "; then ";
}

}  // namespace qvt::git
