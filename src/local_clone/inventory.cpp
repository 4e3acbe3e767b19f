/*
 * Finds the Git repositories of a workspace, freezes their state into a comparable snapshot and
 * works out which paths a copy or a list of work entries has to leave out. The walk gives each
 * repository a key, the snapshot inspects the walk's results and adds a digest of the manifest and
 * lock, and recheck matches two snapshots by those keys to name the first difference.
 * Repositories, branches and remotes are sorted, so that two captures of an unchanged source
 * compare equal.
 */
#include "local_clone/inventory.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/sha256.hpp"
#include "base/hex.hpp"
#include <cerrno>
#include "base/utf8.hpp"
#include "filesystem/io_error.hpp"
#include "git/configured_remote.hpp"
#include "records/store.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/git_support.hpp"

namespace qvt::local_clone {
namespace fs = std::filesystem;
using repo_inspect::RepoKey;

namespace {

// The mask drops the permission bits and leaves the file type. A symlink to a directory is not
// S_IFDIR here, because the status is that of the link.
bool is_kind(const fs::path& path, mode_t kind) {
    auto status = repo_inspect::link_status(path);
    return status && (status->st_mode & S_IFMT) == kind;
}

// A directory without a `.git` entry is bare when HEAD is a file (no link) and objects and refs
// are directories.
bool looks_bare(const fs::path& directory) {
    auto head = repo_inspect::link_status(directory / "HEAD");
    if (!head || S_ISDIR(head->st_mode) || S_ISLNK(head->st_mode)) {
        return false;
    }
    return is_kind(directory / "objects", S_IFDIR) && is_kind(directory / "refs", S_IFDIR);
}

// With missing_is_empty set, only NotFound turns into an empty string, and a caller then cannot
// tell a missing file from an empty one. Other read failures remain errors.
PortResult<std::string> read_file_bytes(const filesystem::FileSystem& file_system, const fs::path& path,
                                        bool missing_is_empty) {
    auto bytes = file_system.read(path);
    if (!bytes) {
        if (missing_is_empty && bytes.error().kind() == filesystem::IoErrorKind::NotFound) {
            return std::string();
        }
        return std::unexpected(InstallPortError::configuration(path.string() + ": " + bytes.error().text()));
    }
    return std::string(bytes->begin(), bytes->end());
}

// Turns the inspected layout and what libgit2 reports into one comparable value. A failure on the
// way becomes an Unreadable layout error that carries the repository's absolute path.
PortResult<CapturedRepository> capture_one(const IncludedRepository& repository,
                                           const repo_inspect::RepositoryInfo& layout) {
    auto git_failure = [&](const std::string& message) {
        return std::unexpected(InstallPortError::of_layout(
            repo_inspect::LayoutError{repo_inspect::LayoutError::Unreadable{repository.absolute, message}}));
    };
    // The flags stop libgit2 from searching parent directories and from appending .git, so it
    // opens exactly the directory that was inspected or fails.
    auto opened = repo_inspect::open_exact(layout.git_dir,
                                                   GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT);
    if (!opened) {
        return git_failure(opened.error().message);
    }
    git_repository* repo = opened->get();
    CapturedRepository out{layout, {}, {}, repository.key, std::nullopt};

    git_branch_iterator* raw_iterator = nullptr;
    if (int code = git_branch_iterator_new(&raw_iterator, repo, GIT_BRANCH_LOCAL); code < 0) {
        return git_failure(repo_inspect::last_failure(code).message);
    }
    // Takes ownership at once, so the early returns in the loop still free the iterator.
    git::BranchIteratorPtr iterator(raw_iterator);
    while (true) {
        git_reference* raw = nullptr;
        git_branch_t type = GIT_BRANCH_LOCAL;
        int code = git_branch_next(&raw, &type, iterator.get());
        // GIT_ITEROVER is itself negative, so it has to be tested before the general error check,
        // which would otherwise turn the normal end of the loop into a failure.
        if (code == GIT_ITEROVER) {
            break;
        }
        if (code < 0) {
            return git_failure(repo_inspect::last_failure(code).message);
        }
        // Each round yields a new reference that must be freed. The branch name points into it, so
        // it is copied into the list before the reference is released.
        repo_inspect::ReferencePtr reference(raw);
        const char* name = nullptr;
        if (int named = git_branch_name(&name, reference.get()); named < 0) {
            return git_failure(repo_inspect::last_failure(named).message);
        }
        // A branch whose name is not UTF-8 cannot be named in a report; it is left out.
        if (base::valid_utf8(name)) {
            out.branches.emplace_back(name);
        }
    }
    std::sort(out.branches.begin(), out.branches.end());

    auto remotes = git::remote_names(repo);
    if (!remotes) {
        return git_failure(remotes.error().message());
    }
    for (std::string& name : *remotes) {
        // In contrast to a branch, a remote whose name is not UTF-8 fails the whole capture.
        if (auto invalid = base::utf8_error(name)) {
            return git_failure(*invalid);
        }
        out.remotes.push_back(std::move(name));
    }
    std::sort(out.remotes.begin(), out.remotes.end());

    if (const auto* branch = std::get_if<repo_inspect::HeadState::Branch>(&layout.head.value)) {
        out.head = branch->id;
    } else if (const auto* detached = std::get_if<repo_inspect::HeadState::Detached>(&layout.head.value)) {
        out.head = detached->id;
    }
    return out;
}

const CapturedRepository* find_key(const SourceSnapshot& snapshot, const RepoKey& key) {
    for (const CapturedRepository& repository : snapshot.captured) {
        if (repository.key == key) {
            return &repository;
        }
    }
    return nullptr;
}

}  // namespace

// For a repository at libs/a this gives libs/a/.git, and for a bare one libs/a itself. A bare root
// gives the empty path.
fs::path IncludedRepository::relative_git_dir() const { return bare ? relative : relative / ".git"; }

// Compares whole components, not the joined text: "a/b" sorts before "a-b" because the component
// "a" is less than "a-b", although the byte '-' is lower than '/'.
bool component_less(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Walks the tree depth first with a stack of root-relative paths, the empty path standing for the
// root. The manifest may be null; repositories below the root then all count as nested. A
// directory or entry that cannot be read fails the whole walk, since a repository might otherwise
// be overlooked.
std::expected<std::vector<IncludedRepository>, std::string> included_repositories(
    const fs::path& root, const std::vector<Exclusion>& exclusions, const records::ManifestArtifact* manifest) {
    std::map<fs::path, std::string> members;
    if (manifest != nullptr) {
        for (const auto& member : manifest->members) {
            // Normalizing lets a manifest path such as ./libs/a match the walk's libs/a. If two
            // members share a path, the later one wins.
            members[fs::path(member.path).lexically_normal()] = member.id;
        }
    }
    std::vector<IncludedRepository> out;
    std::vector<fs::path> stack{fs::path()};
    while (!stack.empty()) {
        fs::path current = std::move(stack.back());
        stack.pop_back();
        const fs::path directory = current.empty() ? root : root / current;
        auto listed = repo_inspect::list_directory(directory);
        if (!listed) {
            return std::unexpected(directory.string() + ": " + filesystem::IoError::from_os(listed.error()).text());
        }
        std::vector<std::string> names;
        for (const auto& entry : *listed) {
            names.push_back(entry.name);
        }
        std::sort(names.begin(), names.end());
        bool has_git = false;
        std::vector<fs::path> children;
        for (const std::string& name : names) {
            fs::path relative = current / name;
            // Excluded entries are dropped before their status is read, so they are neither
            // entered nor able to fail the walk.
            if (std::any_of(exclusions.begin(), exclusions.end(),
                            [&](const Exclusion& e) { return e.matches(relative); })) {
                continue;
            }
            auto status = repo_inspect::link_status(root / relative);
            if (!status) {
                return std::unexpected((root / relative).string() + ": " + filesystem::IoError::from_os(status.error()).text());
            }
            // An entry of any type named .git marks a repository, whether directory, file or link,
            // and the walk does not go into it.
            if (name == ".git") {
                has_git = true;
                continue;
            }
            // A symlink does not pass as a directory, so the walk cannot leave the tree or run in
            // circles through links.
            if (S_ISDIR(status->st_mode)) {
                children.push_back(std::move(relative));
            }
        }
        const bool bare = !has_git && looks_bare(directory);
        auto member = current.empty() ? members.end() : members.find(current);
        if (has_git || bare) {
            // The root key takes precedence, then the manifest's member id, then a key made from
            // the path: a repository at vendor/x that the manifest does not list becomes
            // "nested:vendor/x".
            RepoKey key = current.empty()              ? RepoKey::root()
                          : member != members.end() ? RepoKey::member(member->second)
                                                       : RepoKey::member("nested:" + current.string());
            out.push_back(IncludedRepository{current, current.empty() ? root : root / current, std::move(key), bare});
        }
        // The root is entered in any case. Below it, the walk stops at manifest members and bare
        // repositories but goes on through plain directories and non-bare nested repositories.
        // Children are pushed in reverse so that the first name is popped first.
        if (current.empty() || (member == members.end() && !bare)) {
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                stack.push_back(std::move(*it));
            }
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const IncludedRepository& a, const IncludedRepository& b) {
        const bool a_root = a.key == RepoKey::root();
        const bool b_root = b.key == RepoKey::root();
        if (a_root != b_root) {
            return a_root;
        }
        // A strict weak ordering must answer false for equal elements, and sorting may compare the
        // root with itself.
        if (a_root) {
            return false;
        }
        return component_less(a.relative, b.relative);
    });
    return out;
}

// Gathers the hazards of all unsupported layouts, so that a single error can list them together,
// while any other failure returns at once. The included list must stem from a walk of the same
// root.
PortResult<SourceSnapshot> snapshot(const filesystem::FileSystem& file_system, const repo_inspect::RepoInspector& inspector,
                                    const fs::path& root,
                                    const std::vector<IncludedRepository>& included,
                                    const std::optional<std::string>& open_merge,
                                    const filesystem::FsResult<filesystem::FsBytes>& manifest_bytes) {
    SourceSnapshot out;
    std::vector<repo_inspect::LayoutHazard> hazards;
    for (const IncludedRepository& repository : included) {
        auto layout = inspector.inspect_layout(repository.absolute);
        if (!layout) {
            if (auto* unsupported = std::get_if<repo_inspect::LayoutError::UnsupportedLayout>(&layout.error().value)) {
                hazards.insert(hazards.end(), unsupported->hazards.begin(), unsupported->hazards.end());
                continue;
            }
            return std::unexpected(InstallPortError::of_layout(std::move(layout).error()));
        }
        auto captured = capture_one(repository, *layout);
        if (!captured) {
            return std::unexpected(std::move(captured).error());
        }
        out.captured.push_back(std::move(*captured));
    }
    if (!hazards.empty()) {
        return std::unexpected(InstallPortError::of_layout(
            repo_inspect::LayoutError{repo_inspect::LayoutError::UnsupportedLayout{root, std::move(hazards)}}));
    }
    // The read was done by the caller, and its failure is reported only here, after the errors of
    // the repository layouts.
    if (!manifest_bytes) {
        return std::unexpected(InstallPortError::configuration((root / "qvt.conf" / "qvt.yml").string() + ": " +
                                                               manifest_bytes.error().text()));
    }
    auto lock = read_file_bytes(file_system, root / "qvt.conf" / "qvt.lock.yml", true);
    if (!lock) {
        return std::unexpected(std::move(lock).error());
    }
    std::string bytes(manifest_bytes->begin(), manifest_bytes->end());
    // The zero byte marks where the manifest ends and the lock begins. Without it, "ab" followed
    // by "c" and "a" followed by "bc" would give the same digest. A missing lock counts as an
    // empty one.
    bytes.push_back('\0');
    bytes += *lock;
    auto digest = base::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!digest) {
        return std::unexpected(InstallPortError::configuration("no SHA-256 digest could be computed"));
    }
    out.configuration_digest = "sha256:" + base::hex_lower(std::span<const std::uint8_t>(digest->data(), digest->size()));
    out.open_merge = open_merge;
    return out;
}

// Equality is settled first; the rest only looks for the most telling message. The configuration
// comes first, then the merge state, then repositories that are gone or changed, and lastly those
// that appeared.
PortResult<void> recheck(const SourceSnapshot& before, const SourceSnapshot& after) {
    if (before.captured == after.captured && before.configuration_digest == after.configuration_digest &&
        before.open_merge == after.open_merge) {
        return {};
    }
    if (before.configuration_digest != after.configuration_digest) {
        return std::unexpected(InstallPortError::drift("the source manifest or lock changed"));
    }
    if (before.open_merge != after.open_merge) {
        return std::unexpected(InstallPortError::drift("the source's open qvt merge state changed"));
    }
    for (const CapturedRepository& repository : before.captured) {
        const CapturedRepository* found = find_key(after, repository.key);
        if (!found) {
            return std::unexpected(InstallPortError::drift("repository " + repository.key.display() + " is gone"));
        }
        if (!(*found == repository)) {
            return std::unexpected(InstallPortError::drift("repository " + repository.key.display() + " changed"));
        }
    }
    for (const CapturedRepository& repository : after.captured) {
        if (!find_key(before, repository.key)) {
            return std::unexpected(InstallPortError::drift("repository " + repository.key.display() + " appeared"));
        }
    }
    // Reached when the snapshots differ although each repository has an equal partner under its
    // key, for instance when only the order of the lists differs.
    return std::unexpected(InstallPortError::drift("the source changed"));
}

// Paths are relative to the workspace root. The list serves both the walk in capture_source and
// the verbatim exclusions, so a new entry here affects both. The manifest is listed because
// publish_manifest writes it separately.
std::vector<fs::path> fixed_exclusion_paths() {
    return {".qvt/local-family.yml", ".qvt/local-family.lock", ".qvt/local-clone-allocation", ".qvt/family-root",
            ".qvt/catalog-final",    ".qvt/checked-artifacts", ".qvt/locks",                  ".qvt/merge",
            ".qvt/stash/bundles",    "qvt.conf/qvt.yml"};
}

std::vector<Exclusion> verbatim_exclusions(const std::vector<fs::path>& git_dirs) {
    std::vector<Exclusion> out;
    for (fs::path& path : fixed_exclusion_paths()) {
        out.push_back(Exclusion{std::move(path)});
    }
    for (const fs::path& git_dir : git_dirs) {
        out.push_back(Exclusion{worktrees_of(git_dir)});
    }
    return out;
}

fs::path worktrees_of(const fs::path& git_dir) { return git_dir / "worktrees"; }

// Lists, relative to the given repository, the paths that belong to the workspace's structure: its
// own directories at the root and any other included repository lying below this one.
std::vector<std::string> structural_paths(const IncludedRepository& repository,
                                          const std::vector<IncludedRepository>& included) {
    std::vector<std::string> out;
    if (repository.key == RepoKey::root()) {
        out.emplace_back(".qvt");
        out.emplace_back("qvt.conf/.tmp");
    }
    for (const IncludedRepository& other : included) {
        if (other.relative == repository.relative) {
            continue;
        }
        auto mine = repository.relative.begin();
        auto theirs = other.relative.begin();
        // Steps over the leading components that both paths share; the loop header does all the
        // work.
        for (; mine != repository.relative.end() && theirs != other.relative.end() && *mine == *theirs;
             ++mine, ++theirs) {
        }
        // Goes on only if this repository's path is used up and the other has components left,
        // that is, if the other lies below it. With libs against libs/a/b the rest is a/b; lib
        // against libs/a shares no component and is skipped. The root's empty path contains all
        // the others.
        if (mine != repository.relative.end() || theirs == other.relative.end()) {
            continue;
        }
        std::string rest;
        for (; theirs != other.relative.end(); ++theirs) {
            rest += (rest.empty() ? "" : "/") + base::lossy_utf8(theirs->native());
        }
        out.push_back(std::move(rest));
    }
    return out;
}

// Edits the observation in place. One that was not seen has no entries and is left unchanged.
void strip_structural_work(repo_inspect::Observation<repo_inspect::WorkObservation>& work,
                           const std::vector<std::string>& paths) {
    repo_inspect::WorkObservation* seen = work.seen();
    if (!seen) {
        return;
    }
    std::erase_if(seen->entries, [&](const repo_inspect::WorkEntry& entry) {
        std::string_view path = entry.path;
        // An entry may end in a slash, which is dropped for the comparison so that libs/a/ matches
        // the structural path libs/a.
        if (path.ends_with('/')) {
            path.remove_suffix(1);
        }
        // The character after the prefix must be a slash, so the structural path libs/a removes
        // libs/a/x but keeps libs/ab.
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& structural) {
            return path == structural || (path.starts_with(structural) && path.size() > structural.size() &&
                                          path[structural.size()] == '/');
        });
    });
}

}  // namespace qvt::local_clone
