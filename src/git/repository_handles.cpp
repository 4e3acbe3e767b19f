// The opened repositories a backend keeps for its reads, and the stamps that say when a kept one
// is still what a fresh opening would be.

#include "git/repository_handles.hpp"

#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "git/repository_support.hpp"

namespace qvt::git {

namespace {

using Kind = RepositoryStamps::Kind;
using RefdbPtr = Libgit2Ptr<git_refdb, git_refdb_free>;

// A file's change time is the kernel's coarse clock, up to a tick behind the real time: a file
// changed this recently before an opening may have changed while it was read.
constexpr std::int64_t recent_ns = 50'000'000;

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

RepositoryStamps::Entry stamp(std::string path, Kind kind) {
    RepositoryStamps::Entry entry;
    entry.path = std::move(path);
    entry.kind = kind;
    struct stat seen {};
    if (::stat(entry.path.c_str(), &seen) != 0) {
        return entry;
    }
    entry.exists = true;
    entry.mode = static_cast<std::uint32_t>(seen.st_mode & S_IFMT);
    if (kind == Kind::Presence) {
        return entry;
    }
    entry.device = static_cast<std::uint64_t>(seen.st_dev);
    entry.inode = static_cast<std::uint64_t>(seen.st_ino);
    entry.mode = static_cast<std::uint32_t>(seen.st_mode);
    entry.owner = static_cast<std::uint32_t>(seen.st_uid);
    if (kind == Kind::Identity) {
        return entry;
    }
    entry.size = static_cast<std::int64_t>(seen.st_size);
    entry.modified_ns = static_cast<std::int64_t>(seen.st_mtim.tv_sec) * 1'000'000'000 + seen.st_mtim.tv_nsec;
    entry.changed_ns = static_cast<std::int64_t>(seen.st_ctim.tv_sec) * 1'000'000'000 + seen.st_ctim.tv_nsec;
    return entry;
}

// The user's and the system's configuration files where libgit2 looks for them now: a moved
// home directory or search path changes the answer. They close every stamp list.
constexpr std::size_t shared_configuration_files = 4;

void add_shared_configuration(RepositoryStamps& stamps) {
    using Finder = int (*)(git_buf*);
    for (const Finder find : {&git_config_find_programdata, &git_config_find_system, &git_config_find_xdg,
                              &git_config_find_global}) {
        git_buf found = GIT_BUF_INIT;
        if (find(&found) == 0 && found.ptr != nullptr) {
            stamps.entries.push_back(stamp(found.ptr, Kind::Whole));
        } else {
            stamps.entries.push_back(RepositoryStamps::Entry{});
        }
        git_buf_dispose(&found);
        git_error_clear();
    }
}

std::string joined(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// What an opening of `path` read before it found `repository` there; a directory met twice (a
// work tree's `.git` is its Git directory and its common directory) is looked at once.
RepositoryStamps stamps_of(const std::string& path, git_repository* repository) {
    RepositoryStamps stamps;
    const auto add = [&](std::string entry_path, Kind kind) {
        entry_path = without_trailing_slash(std::move(entry_path));
        if (std::ranges::find(stamps.entries, entry_path, &RepositoryStamps::Entry::path) == stamps.entries.end()) {
            stamps.entries.push_back(stamp(std::move(entry_path), kind));
        }
    };
    const std::string git_dir = git_repository_path(repository);
    const std::string common_dir = git_repository_commondir(repository);
    add(path, Kind::Identity);
    {
        // A `.git` file names the Git directory: its text counts; a directory only as itself.
        const RepositoryStamps::Entry dot_git = stamp(joined(path, ".git"), Kind::Identity);
        add(joined(path, ".git"), dot_git.exists && (dot_git.mode & S_IFMT) != S_IFDIR ? Kind::Whole : Kind::Identity);
    }
    add(git_dir, Kind::Identity);
    add(joined(git_dir, "HEAD"), Kind::Presence);
    add(joined(git_dir, "commondir"), Kind::Whole);
    add(joined(git_dir, "config.worktree"), Kind::Whole);
    add(common_dir, Kind::Identity);
    add(joined(common_dir, "objects"), Kind::Identity);
    add(joined(common_dir, "refs"), Kind::Identity);
    add(joined(common_dir, "config"), Kind::Whole);
    add_shared_configuration(stamps);
    return stamps;
}

// The same files looked at again, by the paths recorded.
bool still_exact(const RepositoryStamps& recorded) {
    RepositoryStamps now;
    now.entries.reserve(recorded.entries.size());
    // Every list ends with the shared configuration files, found again below.
    const std::size_t own = recorded.entries.size() - shared_configuration_files;
    for (std::size_t position = 0; position < own; ++position) {
        const RepositoryStamps::Entry& entry = recorded.entries[position];
        now.entries.push_back(stamp(entry.path, entry.kind));
    }
    add_shared_configuration(now);
    return now == recorded;
}

// A configuration that includes other files rests on files the stamps do not cover.
bool includes_other_files(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) < 0) {
        git_error_clear();
        return true;
    }
    ConfigPtr config(raw);
    git_config_iterator* iterator_raw = nullptr;
    if (git_config_iterator_glob_new(&iterator_raw, config.get(), "^include") < 0) {
        git_error_clear();
        return true;
    }
    git_config_entry* entry = nullptr;
    const int code = git_config_next(&entry, iterator_raw);
    git_config_iterator_free(iterator_raw);
    git_error_clear();
    return code != GIT_ITEROVER;
}

}  // namespace

LeasedRepository::LeasedRepository(std::shared_ptr<RepositoryHandles> owner, std::string path,
                                   RepositoryPtr repository, std::shared_ptr<const RepositoryStamps> stamps)
    : owner_(std::move(owner)), path_(std::move(path)), repository_(std::move(repository)), stamps_(std::move(stamps)) {}

LeasedRepository::~LeasedRepository() {
    if (owner_ && repository_ && stamps_) {
        owner_->give_back(std::move(path_), std::move(repository_), std::move(stamps_));
    }
}

std::shared_ptr<RepositoryHandles> RepositoryHandles::create(std::size_t capacity) {
    return std::shared_ptr<RepositoryHandles>(new RepositoryHandles(capacity));
}

model::Result<LeasedRepository> RepositoryHandles::lease(const std::string& path) {
    std::optional<LeasedRepository> leased = QVT_TRY(lease_if_present(path));
    if (!leased) {
        return std::unexpected(git_error());  // the opening's own not-found answer
    }
    return std::move(*leased);
}

model::Result<std::optional<LeasedRepository>> RepositoryHandles::lease_if_present(const std::string& path) {
    for (;;) {
        Kept kept;
        {
            std::lock_guard held(mutex_);
            auto found = std::ranges::find(kept_, path, &Kept::path);
            if (found == kept_.end()) {
                break;
            }
            kept = std::move(*found);
            kept_.erase(found);
        }
        const bool exact = still_exact(*kept.stamps);
        std::lock_guard held(mutex_);
        if (exact) {
            ++counts_.reused;
            return std::optional<LeasedRepository>(
                std::in_place, shared_from_this(), path, std::move(kept.repository), std::move(kept.stamps));
        }
        ++counts_.discarded;
    }
    ensure_libgit2();
    const std::int64_t opened_at = now_ns();
    git_repository* raw = nullptr;
    const int code = git_repository_open(&raw, path.c_str());
    RepositoryPtr repository(raw);
    if (is_not_found(code)) {
        return std::optional<LeasedRepository>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    RepositoryStamps seen = stamps_of(path, repository.get());
    // Kept only when every file it read had settled before the opening began: a later change then
    // moves its stamp past the one recorded here.
    const bool settled = std::ranges::all_of(seen.entries, [&](const RepositoryStamps::Entry& entry) {
        return entry.kind != Kind::Whole || !entry.exists || entry.changed_ns < opened_at - recent_ns;
    });
    std::shared_ptr<const RepositoryStamps> stamps;
    if (settled && !includes_other_files(repository.get())) {
        stamps = std::make_shared<const RepositoryStamps>(std::move(seen));
    }
    {
        std::lock_guard held(mutex_);
        ++counts_.opened;
    }
    return std::optional<LeasedRepository>(std::in_place, shared_from_this(), path, std::move(repository),
                                           std::move(stamps));
}

RepositoryHandles::Counts RepositoryHandles::counts() const {
    std::lock_guard held(mutex_);
    return counts_;
}

void RepositoryHandles::give_back(std::string path, RepositoryPtr repository,
                                  std::shared_ptr<const RepositoryStamps> stamps) {
    // What libgit2 would otherwise keep between reads is loaded again by the next one, as an
    // opening would: the index, the attribute and ignore rules, the reference database.
    git_refdb* refdb_raw = nullptr;
    if (git_repository_set_index(repository.get(), nullptr) < 0 || git_attr_cache_flush(repository.get()) < 0 ||
        git_refdb_open(&refdb_raw, repository.get()) < 0) {
        git_error_clear();
        return;
    }
    RefdbPtr refdb(refdb_raw);
    if (git_repository_set_refdb(repository.get(), refdb.get()) < 0) {
        git_error_clear();
        return;
    }
    std::lock_guard held(mutex_);
    kept_.push_front(Kept{std::move(path), std::move(repository), std::move(stamps)});
    while (kept_.size() > capacity_) {
        kept_.pop_back();
    }
}

}  // namespace qvt::git
