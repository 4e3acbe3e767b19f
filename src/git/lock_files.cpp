// Lock files a stopped Git process left: found and named, never removed. Nothing tells such a file
// from one a running Git process holds, so only the user may remove it; an instruction that sends
// the user to Git in that checkout says so first, or its first command would fail on the file.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "filesystem/io_error.hpp"
#include "filesystem/shared_modes.hpp"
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

namespace {

// Whether a character can stand as it is in a command a text quotes: not a control character (C0,
// DEL or C1, which a terminal acts on and an error text escapes) and not a backquote.
bool carried_character(char32_t c) { return !base::is_control_character(c) && c != '`'; }

// `text` appended to the `printf` format `format`: each byte a text cannot carry (and the format's
// own '\\' and '%') escaped, so that the format itself is printable UTF-8; a '-' that would start the
// format too, which `printf` would take for an option.
void append_printf_format(std::string& format, std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const base::Utf8Sequence sequence = base::decode_utf8(text, position);
        const auto byte = static_cast<unsigned char>(text[position]);
        const bool leading_dash = format.empty() && byte == '-';
        if (sequence.status == base::Utf8Sequence::Status::Valid && carried_character(sequence.code_point) &&
            byte != '\\' && byte != '%' && !leading_dash) {
            format.append(text, position, sequence.length);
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
}

// The `printf` that writes `texts`, each ended by a NUL, and a pipe on to what reads them.
std::string nul_separated_feed(const std::vector<std::string>& texts) {
    std::string format;
    for (const std::string& text : texts) {
        append_printf_format(format, text);
        format += "\\000";
    }
    return "printf " + shell_quoted(format) + " | ";
}

bool all_carried(const std::vector<std::string>& texts) {
    return std::ranges::all_of(texts, [](const std::string& text) { return carried_in_quoted_command(text); });
}

}  // namespace

bool carried_in_quoted_command(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const base::Utf8Sequence sequence = base::decode_utf8(text, position);
        if (sequence.status != base::Utf8Sequence::Status::Valid || !carried_character(sequence.code_point)) {
            return false;
        }
        position += sequence.length;
    }
    return true;
}

std::string shell_word(std::string_view text) {
    if (carried_in_quoted_command(text)) return shell_quoted(text);
    std::string format;
    append_printf_format(format, text);
    return "\"$(printf " + shell_quoted(format) + ")\"";
}

std::string unwritable_directory_text(const std::string& shown, const filesystem::FsWriteAccess& access,
                                      std::string_view what) {
    std::string bits = "o+rwx";
    if (access.owner == access.user) {
        bits = "u+rwx";
    } else if (::getegid() == access.group) {
        bits = "g+rwx";
    } else {
        const int count = ::getgroups(0, nullptr);
        std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0 && ::getgroups(count, groups.data()) == count &&
            std::find(groups.begin(), groups.end(), static_cast<gid_t>(access.group)) != groups.end()) {
            bits = "g+rwx";
        }
    }
    const std::string by = access.owner == access.user ? std::string("this user, its owner,")
                                                       : "its owner (uid " + std::to_string(access.owner) + ")";
    return "permission denied: this user (uid " + std::to_string(access.user) + ") may not write in '" +
           base::shown_name(shown) + "' (" +
           filesystem::shown_mode_and_owner(static_cast<mode_t>(access.mode), access.owner, access.group) + "), " +
           std::string(what) + "; `" + command_on_arguments("chmod " + bits, {shown}) + "` run by " + by +
           " lets this user in, then run the command again";
}

std::string command_on_arguments(std::string_view command, const std::vector<std::string>& arguments) {
    if (all_carried(arguments)) {
        std::string out(command);
        for (const std::string& argument : arguments) out += " " + shell_quoted(argument);
        return out;
    }
    return nul_separated_feed(arguments) + "xargs -0 " + std::string(command);
}

std::string command_on_paths(std::string_view command, const std::vector<std::string>& paths, PathsTaken taken) {
    if (taken == PathsTaken::Removal) return command_on_arguments("rm -f --", paths);
    const std::string head = (taken == PathsTaken::Pathspecs ? "git --literal-pathspecs " : "git ") + std::string(command);
    if (all_carried(paths)) return command_on_arguments(head + " --", paths);
    return nul_separated_feed(paths) + head +
           (taken == PathsTaken::Pathspecs ? " --pathspec-from-file=- --pathspec-file-nul" : " -z --stdin");
}

std::string unkept_kind_way(const std::string& path, unsigned stages) {
    const std::string removal = "`" + command_on_arguments("rm --", {path}) + "`";
    const std::string way = "'" + base::shown_name(path) +
                            "' is neither a file, a link nor a directory (a FIFO, socket or device), which Git "
                            "cannot keep; remove it";
    const auto taken_back = [&](std::string_view what, std::string_view checkout) {
        return way + " and take " + std::string(what) + " back from the index: " + removal + " then `" +
               command_on_paths(checkout, {path}) + "`";
    };
    if ((stages & 1U) != 0) return taken_back("the tracked file", "checkout");
    // git's checkout merges a conflict again only from both its sides; with one side, it writes that one.
    if ((stages & 0b1100U) == 0b1100U) return taken_back("the file in conflict", "checkout --merge");
    if ((stages & 0b0100U) != 0) return taken_back("the file in conflict", "checkout --ours");
    if ((stages & 0b1000U) != 0) return taken_back("the file in conflict", "checkout --theirs");
    return way + ": " + removal;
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
