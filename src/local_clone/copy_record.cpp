/*
 * Records what was copied into a clone: the protected roots of each repository and its copied
 * entries with their file fingerprints. `write` prepares the directory, has `encode` turn the
 * record into a YAML document and hands the text to an atomic write. The spelling helpers give
 * sources, kinds and paths their textual form in that document. `Fingerprint::of` and `entry_path`
 * are not part of that path; they serve callers that look at files on disk.
 */
#include "local_clone/copy_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/utf8.hpp"
#include "filesystem/io_error.hpp"
#include "records/durable_write.hpp"
#include "yaml/document.hpp"
#include "yaml/node.hpp"

namespace qvt::local_clone::copy_record {
namespace fs = std::filesystem;

// Looks at the path itself, so a symbolic link yields the size, time and inode of the link and not
// of its target. Any failure of the call, not just a missing file, gives an empty result.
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
    // The system counts nanoseconds forward from a whole second even before the epoch: 1.5 s
    // before it arrives as -2 and 500000000. The sum is -1500000000, and its negation splits into
    // 1 and 500000000, of which only the seconds get the minus sign back.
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
        // The percent sign is escaped too, which keeps the result reversible: a `%41` in the
        // output can only stand for the byte 0x41, as a literal one is written `%2541`. The output
        // is printable ASCII whatever bytes the path holds; é becomes `%C3%A9`.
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
    // The compile-time branches let each alternative use members that the others lack. The last
    // branch takes whatever is not named above it, so a new alternative with a `detail` member
    // would be recorded as `other:` without any complaint.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, S::Head>) {
                return "head";
            } else if constexpr (std::is_same_v<T, S::Ref>) {
                return "ref:" + v.name;
            } else if constexpr (std::is_same_v<T, S::Reflog>) {
                // The index comes before the reference, as in `reflog:3:refs/heads/main`.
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

// These words go into the written record, so changing one changes the format. A value outside the
// enumeration falls through to an empty text.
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

// Drops one trailing slash, so `build/` gives the path of `build` inside the worktree. A path with
// nothing left, from an empty text or a lone slash, gives no result instead of naming the worktree
// itself. The path is taken unescaped, not in the form `escape_path` produces.
std::optional<fs::path> entry_path(const fs::path& worktree, std::string_view path) {
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return worktree / fs::path(std::string(path));
}

// The fields appear in the order in which they are added. Child nodes are moved into their parent,
// so each has to be complete before it is attached.
std::expected<std::string, std::string> encode(const CopyRecord& record) {
    using yaml::Node;
    Node root = Node::mapping();
    root.add("schema", Node::string(std::string(schema)));
    root.add("family_id", Node::string(record.family_id));
    root.add("allocation_id", Node::string(record.allocation_id));
    root.add("source_path", Node::string(record.source_path));
    root.add("mode", Node::string(record.mode));
    Node repositories = Node::sequence();
    for (const RepositoryCopy& repository : record.repositories) {
        Node item = Node::mapping();
        item.add("key", Node::string(base::lossy_utf8(repository.key.display())));
        Node roots = Node::sequence();
        for (const repo_inspect::ProtectedRoot& protected_root : repository.roots) {
            Node entry = Node::mapping();
            // Reference and tag names come out of `encode_source` unescaped, hence the pass
            // through `lossy_utf8` before they enter the document.
            entry.add("source", Node::string(base::lossy_utf8(encode_source(protected_root.source))));
            // Everything that is not SHA-1 is written as sha256, so a further object format would
            // need its own case here.
            entry.add("format", Node::string(protected_root.id.format() == repo_inspect::ObjectFormat::Sha1 ? "sha1"
                                                                                                              : "sha256"));
            entry.add("oid", Node::string(protected_root.id.to_hex()));
            roots.push(std::move(entry));
        }
        item.add("roots", std::move(roots));
        Node entries = Node::sequence();
        for (const CopiedEntry& copied : repository.entries) {
            Node entry = Node::mapping();
            entry.add("path", Node::string(escape_path(copied.path)));
            entry.add("kind", Node::string(std::string(kind_spelling(copied.kind))));
            // Numbers are added as plain scalars, unlike the text fields, which are string nodes.
            entry.add("size", Node::plain(std::to_string(copied.fingerprint.size)));
            entry.add("mtime_secs", Node::plain(std::to_string(copied.fingerprint.mtime_secs)));
            entry.add("mtime_nanos", Node::plain(std::to_string(copied.fingerprint.mtime_nanos)));
            entry.add("inode", Node::plain(std::to_string(copied.fingerprint.inode)));
            entries.push(std::move(entry));
        }
        item.add("entries", std::move(entries));
        repositories.push(std::move(item));
    }
    root.add("repositories", std::move(repositories));
    return yaml::emit_document(root);
}

// Errors carry the path they concern, except one from `encode`, which is passed on as it is.
std::expected<void, std::string> write(const filesystem::FileSystem& file_system, const fs::path& clone_root,
                                       const CopyRecord& record) {
    const fs::path target = clone_root / relative_path;
    const fs::path parent = target.parent_path();
    auto seen = file_system.metadata(parent);
    // Only a missing directory is created; any other failure, such as denied access, is reported
    // below. The second look is needed because `seen` still holds the old error.
    if (!seen && seen.error().kind() == filesystem::IoErrorKind::NotFound) {
        if (auto made = file_system.create_directories(parent); !made) {
            return std::unexpected(parent.string() + ": " + made.error().text());
        }
        seen = file_system.metadata(parent);
    }
    if (!seen) {
        return std::unexpected(parent.string() + ": " + seen.error().text());
    }
    // Something other than a directory in this place is reported as the system would word it.
    if (seen->kind != filesystem::FsKind::Directory) {
        return std::unexpected(parent.string() + ": " + filesystem::IoError::from_os(ENOTDIR).text());
    }
    // Encoded before the target is touched, so a record that cannot be encoded leaves an existing
    // file as it was.
    auto text = encode(record);
    if (!text) {
        return std::unexpected(std::move(text).error());
    }
    if (auto written = records::write_atomic_in(file_system, target, std::move(*text)); !written) {
        return std::unexpected(target.string() + ": " + written.error().message());
    }
    return {};
}

}  // namespace qvt::local_clone::copy_record
