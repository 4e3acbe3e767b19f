#pragma once

// What a workspace looks like to its user, to compare two moments of it exactly: every Git
// repository under the root (the root's own and each member's) with its HEAD, every reference,
// every index entry (stage included), MERGE_HEAD, the stash, its info/exclude file (the root's
// managed exclude block) and the bytes of its work tree; the root's `qvt.conf` lies in the
// root's work tree. A repository's internals that do not change what it holds (reflogs, loose
// objects, the index file's stat cache) are not compared, so a run that re-reads and re-writes
// the same state compares equal. `.qvt/` is left out: what the engine keeps there is checked
// by the tests that own it (`files_under` reads it raw).
//
//   const auto before = test::WorkspaceSnapshot::of(root);
//   ... a command that must change nothing ...
//   EXPECT_EQ(test::WorkspaceSnapshot::of(root), before) << test::differences(before, test::WorkspaceSnapshot::of(root));
//
// Header-only with libgit2, so that only tests linking libgit2 pay for it; call
// `isolate_libgit2_configuration` (a test binary built with the LIBGIT2 option does) first.

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qvt::test {

struct RepositoryState {
    // "ref: refs/heads/main", or the detached commit id.
    std::string head;
    // Every reference but HEAD: a direct one as its commit id, a symbolic one as "ref: <target>".
    std::map<std::string, std::string> refs;
    // "<mode> <object id> <stage>\t<path>" per index entry, in index order.
    std::vector<std::string> index;
    std::optional<std::string> merge_head;  // the file's bytes
    // The stash entries' commit ids, newest first.
    std::vector<std::string> stash;
    std::optional<std::string> info_exclude;  // the file's bytes
    // Every work-tree entry but `.git`, nested repositories and (in the root) `.qvt`: a file as
    // "file <mode bits> <bytes>", a symbolic link as "link <target>", a directory as "dir".
    std::map<std::string, std::string> worktree;

    friend bool operator==(const RepositoryState&, const RepositoryState&) = default;
};

struct WorkspaceSnapshot {
    // Keyed by the repository's path relative to the root, "." for the root.
    std::map<std::string, RepositoryState> repositories;

    friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
    [[nodiscard]] static WorkspaceSnapshot of(const std::filesystem::path& root);
};

namespace snapshot_detail {

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::optional<std::string> read_if_present(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    return read_bytes(path);
}

inline std::string oid_text(const git_oid* oid) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, oid);
    return text;
}

inline bool is_repository_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(dir / ".git", ec));
}

inline std::string entry_of(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    if (std::filesystem::is_symlink(status)) {
        return "link " + std::filesystem::read_symlink(entry.path(), ec).string();
    }
    if (std::filesystem::is_directory(status)) {
        return "dir";
    }
    const auto perms = static_cast<unsigned>(status.permissions()) & 0777u;
    return "file " + std::to_string(perms) + " " + read_bytes(entry.path());
}

// The work tree of the repository at `dir`, and the nested repositories found in it.
inline void walk_worktree(const std::filesystem::path& dir, const std::filesystem::path& relative, bool is_root,
                          RepositoryState& state, std::vector<std::filesystem::path>& nested) {
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir / relative)) {
        entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        const std::filesystem::path rel = relative / entry.path().filename();
        const std::string name = entry.path().filename().string();
        if (relative.empty() && (name == ".git" || (is_root && name == ".qvt"))) {
            continue;
        }
        std::error_code ec;
        const bool real_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
        if (real_dir && is_repository_dir(entry.path())) {
            nested.push_back(entry.path());
            continue;
        }
        state.worktree[rel.generic_string()] = entry_of(entry);
        if (real_dir) {
            walk_worktree(dir, rel, is_root, state, nested);
        }
    }
}

struct RepoFree {
    void operator()(git_repository* repo) const { git_repository_free(repo); }
};
struct IndexFree {
    void operator()(git_index* index) const { git_index_free(index); }
};
struct RefFree {
    void operator()(git_reference* ref) const { git_reference_free(ref); }
};

inline std::string reference_text(git_reference* ref) {
    if (git_reference_type(ref) == GIT_REFERENCE_SYMBOLIC) {
        return std::string("ref: ") + git_reference_symbolic_target(ref);
    }
    const git_oid* target = git_reference_target(ref);
    return target ? oid_text(target) : std::string("?");
}

inline void read_git_state(const std::filesystem::path& dir, RepositoryState& state) {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, dir.c_str()) != 0) {
        ADD_FAILURE() << "cannot open the repository at " << dir << ": " << git_error_last()->message;
        return;
    }
    const std::unique_ptr<git_repository, RepoFree> repo(raw);
    const std::filesystem::path git_dir = git_repository_path(repo.get());

    git_reference* head = nullptr;
    if (git_reference_lookup(&head, repo.get(), "HEAD") == 0) {
        const std::unique_ptr<git_reference, RefFree> owned(head);
        state.head = reference_text(head);
    }
    git_reference_iterator* iterator = nullptr;
    if (git_reference_iterator_new(&iterator, repo.get()) == 0) {
        git_reference* ref = nullptr;
        while (git_reference_next(&ref, iterator) == 0) {
            const std::unique_ptr<git_reference, RefFree> owned(ref);
            state.refs[git_reference_name(ref)] = reference_text(ref);
        }
        git_reference_iterator_free(iterator);
    }
    git_index* raw_index = nullptr;
    if (git_repository_index(&raw_index, repo.get()) == 0) {
        const std::unique_ptr<git_index, IndexFree> index(raw_index);
        const std::size_t count = git_index_entrycount(index.get());
        for (std::size_t i = 0; i < count; ++i) {
            const git_index_entry* entry = git_index_get_byindex(index.get(), i);
            std::ostringstream line;
            line << std::oct << entry->mode << std::dec << " " << oid_text(&entry->id) << " "
                 << git_index_entry_stage(entry) << "\t" << entry->path;
            state.index.push_back(line.str());
        }
    }
    git_stash_foreach(
        repo.get(),
        [](std::size_t, const char*, const git_oid* id, void* payload) {
            static_cast<RepositoryState*>(payload)->stash.push_back(oid_text(id));
            return 0;
        },
        &state);
    state.merge_head = read_if_present(git_dir / "MERGE_HEAD");
    state.info_exclude = read_if_present(git_dir / "info" / "exclude");
}

inline std::string show(const std::string& text) {
    std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
    for (char& c : shown) {
        if (c == '\n') c = '|';
    }
    return shown;
}

template <class Map>
void compare_maps(const std::string& what, const Map& a, const Map& b, std::vector<std::string>& out) {
    for (const auto& [key, value] : a) {
        const auto it = b.find(key);
        if (it == b.end()) {
            out.push_back(what + " " + key + ": gone (was " + show(value) + ")");
        } else if (it->second != value) {
            out.push_back(what + " " + key + ": " + show(value) + " -> " + show(it->second));
        }
    }
    for (const auto& [key, value] : b) {
        if (!a.contains(key)) {
            out.push_back(what + " " + key + ": new (" + show(value) + ")");
        }
    }
}

inline std::string show_optional(const std::optional<std::string>& text) { return text ? show(*text) : "(none)"; }

inline std::string show_lines(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (const std::string& line : lines) {
        out += (out.size() > 1 ? ", " : "") + show(line);
    }
    return out + "]";
}

}  // namespace snapshot_detail

inline WorkspaceSnapshot WorkspaceSnapshot::of(const std::filesystem::path& root) {
    WorkspaceSnapshot snapshot;
    std::vector<std::filesystem::path> pending{root};
    while (!pending.empty()) {
        const std::filesystem::path dir = pending.back();
        pending.pop_back();
        const bool is_root = dir == root;
        const std::string key = is_root ? "." : std::filesystem::relative(dir, root).generic_string();
        RepositoryState& state = snapshot.repositories[key];
        snapshot_detail::walk_worktree(dir, {}, is_root, state, pending);
        if (snapshot_detail::is_repository_dir(dir)) {
            snapshot_detail::read_git_state(dir, state);
        }
    }
    return snapshot;
}

// One line per difference from `before` to `after`, for a failure message; empty when equal.
inline std::vector<std::string> differences(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after) {
    using namespace snapshot_detail;
    std::vector<std::string> out;
    for (const auto& [path, b] : before.repositories) {
        const auto it = after.repositories.find(path);
        if (it == after.repositories.end()) {
            out.push_back("repository " + path + ": gone");
            continue;
        }
        const RepositoryState& a = it->second;
        const std::string at = "[" + path + "] ";
        if (b.head != a.head) out.push_back(at + "HEAD: " + b.head + " -> " + a.head);
        compare_maps(at + "ref", b.refs, a.refs, out);
        if (b.index != a.index) out.push_back(at + "index: " + show_lines(b.index) + " -> " + show_lines(a.index));
        if (b.merge_head != a.merge_head) {
            out.push_back(at + "MERGE_HEAD: " + show_optional(b.merge_head) + " -> " + show_optional(a.merge_head));
        }
        if (b.stash != a.stash) out.push_back(at + "stash: " + show_lines(b.stash) + " -> " + show_lines(a.stash));
        if (b.info_exclude != a.info_exclude) {
            out.push_back(at + "info/exclude: " + show_optional(b.info_exclude) + " -> " +
                          show_optional(a.info_exclude));
        }
        compare_maps(at + "worktree", b.worktree, a.worktree, out);
    }
    for (const auto& [path, state] : after.repositories) {
        if (!before.repositories.contains(path)) {
            out.push_back("repository " + path + ": new");
        }
    }
    return out;
}

// The differences as one text, for `<<` after an equality check.
inline std::string describe_differences(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after) {
    std::string text;
    for (const std::string& line : differences(before, after)) {
        text += "\n  " + line;
    }
    return text.empty() ? "no difference" : text;
}

// Every entry under `dir` (relative, generic form) as `WorkspaceSnapshot` renders a work-tree
// entry; empty when `dir` does not exist. For the engine's own files, which the snapshot leaves
// out.
inline std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        return out;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        out[std::filesystem::relative(entry.path(), dir).generic_string()] = snapshot_detail::entry_of(entry);
    }
    return out;
}

}  // namespace qvt::test
