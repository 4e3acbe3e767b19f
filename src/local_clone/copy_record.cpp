#include "local_clone/copy_record.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "local_clone/disk.hpp"

namespace qvt::local_clone::copy_record {
namespace fs = std::filesystem;

namespace {

bool is_reserved_word(std::string_view text) {
    std::string lower;
    for (char c : text) {
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}) {
        if (lower == word) {
            return true;
        }
    }
    return false;
}

bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '/' || c == '-' || c == ':' || c == '%';
}

// A plain scalar only where a reader cannot take it for another type or for syntax.
std::string scalar(std::string_view text) {
    bool plain = !text.empty() && !is_reserved_word(text) && text.back() != ':';
    if (plain) {
        char first = text.front();
        plain = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
                text == "." || text.starts_with("./") || text.starts_with("..");
    }
    for (char c : text) {
        plain = plain && plain_char(c);
    }
    if (plain) {
        return std::string(text);
    }
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

std::optional<Fingerprint> Fingerprint::of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    Fingerprint out;
    out.size = static_cast<std::uint64_t>(status.st_size);
    out.inode = static_cast<std::uint64_t>(status.st_ino);
    const std::int64_t secs = status.st_mtim.tv_sec;
    const auto nanos = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    if (secs >= 0) {
        out.mtime_secs = secs;
        out.mtime_nanos = nanos;
    } else {
        // The distance to the epoch: 1.5 s before it is -1 and 500000000.
        const std::int64_t total_nanos = -(secs * 1000000000LL + static_cast<std::int64_t>(nanos));
        out.mtime_secs = -(total_nanos / 1000000000LL);
        out.mtime_nanos = static_cast<std::uint32_t>(total_nanos % 1000000000LL);
    }
    return out;
}

std::string escape_path(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E && byte != '%') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        }
    }
    return out;
}

std::string encode_source(const repo_inspect::RootSource& source) {
    using S = repo_inspect::RootSource;
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, S::Head>) {
                return "head";
            } else if constexpr (std::is_same_v<T, S::Ref>) {
                return "ref:" + v.name;
            } else if constexpr (std::is_same_v<T, S::Reflog>) {
                return "reflog:" + std::to_string(v.index) + ":" + v.reference;
            } else if constexpr (std::is_same_v<T, S::Stash>) {
                return "stash:" + std::to_string(v.index);
            } else if constexpr (std::is_same_v<T, S::AnnotatedTag>) {
                return "tag:" + v.name;
            } else if constexpr (std::is_same_v<T, S::CoordinationRecord>) {
                return "record:" + escape_path(v.object) + ":" + escape_path(v.record);
            } else {
                return "other:" + escape_path(v.detail);
            }
        },
        source.value);
}

std::string_view kind_spelling(repo_inspect::WorkKind kind) {
    using K = repo_inspect::WorkKind;
    switch (kind) {
        case K::Staged: return "staged";
        case K::Unstaged: return "unstaged";
        case K::Untracked: return "untracked";
        case K::Ignored: return "ignored";
        case K::Conflict: return "conflict";
        case K::ModeChange: return "mode-change";
        case K::LinkChange: return "link-change";
        case K::Renamed: return "renamed";
        case K::Deleted: return "deleted";
    }
    return {};
}

std::optional<fs::path> entry_path(const fs::path& worktree, std::string_view path) {
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return worktree / fs::path(std::string(path));
}

std::expected<std::string, std::string> encode(const CopyRecord& record) {
    std::string out;
    out += "schema: " + scalar(schema) + "\n";
    out += "family_id: " + scalar(record.family_id) + "\n";
    out += "allocation_id: " + scalar(record.allocation_id) + "\n";
    out += "source_path: " + scalar(record.source_path) + "\n";
    out += "mode: " + scalar(record.mode) + "\n";
    if (record.repositories.empty()) {
        out += "repositories: []\n";
        return out;
    }
    out += "repositories:\n";
    for (const RepositoryCopy& repository : record.repositories) {
        out += "- key: " + scalar(repository.key.display()) + "\n";
        if (repository.roots.empty()) {
            out += "  roots: []\n";
        } else {
            out += "  roots:\n";
            for (const repo_inspect::ProtectedRoot& root : repository.roots) {
                out += "  - source: " + scalar(encode_source(root.source)) + "\n";
                out += std::string("    format: ") +
                       (root.id.format() == repo_inspect::ObjectFormat::Sha1 ? "sha1" : "sha256") + "\n";
                out += "    oid: " + scalar(root.id.to_hex()) + "\n";
            }
        }
        if (repository.entries.empty()) {
            out += "  entries: []\n";
        } else {
            out += "  entries:\n";
            for (const CopiedEntry& entry : repository.entries) {
                out += "  - path: " + scalar(escape_path(entry.path)) + "\n";
                out += "    kind: " + std::string(kind_spelling(entry.kind)) + "\n";
                out += "    size: " + std::to_string(entry.fingerprint.size) + "\n";
                out += "    mtime_secs: " + std::to_string(entry.fingerprint.mtime_secs) + "\n";
                out += "    mtime_nanos: " + std::to_string(entry.fingerprint.mtime_nanos) + "\n";
                out += "    inode: " + std::to_string(entry.fingerprint.inode) + "\n";
            }
        }
    }
    return out;
}

std::expected<void, std::string> write(const fs::path& clone_root, const CopyRecord& record) {
    const fs::path target = clone_root / relative_path;
    const fs::path parent = target.parent_path();
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(parent.string() + ": " + disk::os_text(errno));
    }
    struct stat status {};
    if (::lstat(parent.c_str(), &status) != 0) {
        return std::unexpected(parent.string() + ": " + disk::os_text(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(parent.string() + ": " + disk::os_text(ENOTDIR));
    }
    auto text = encode(record);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
        nonce = static_cast<std::uint64_t>(::getpid());
    }
    const fs::path temporary =
        parent / (".local-clone-copy.yml." + std::to_string(::getpid()) + "." + std::to_string(nonce) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(target.string() + ": " + disk::os_text(errno));
    }
    const char* data = text->data();
    std::size_t left = text->size();
    while (left > 0) {
        ssize_t wrote = ::write(fd, data, left);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(target.string() + ": " + disk::os_text(error));
        }
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(target.string() + ": " + disk::os_text(error));
    }
    return {};
}

}  // namespace qvt::local_clone::copy_record
