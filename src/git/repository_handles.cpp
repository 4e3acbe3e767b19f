// The opened repositories a backend keeps for its reads, and the stamps that say when a kept one
// is still what a fresh opening would be.

#include "git/repository_handles.hpp"

#include <git2/sys/repository.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

#include "base/strings.hpp"
#include "filesystem/filesystem.hpp"
#include "git/configuration_sources.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

namespace {

using Kind = RepositoryStamps::Kind;
using RefdbPtr = Libgit2Ptr<git_refdb, git_refdb_free>;

// What of `path` counts for an entry of `kind`, as `stat` sees it now (the path and kind left empty).
RepositoryStamps::Entry looked_at(const char* path, Kind kind) {
    RepositoryStamps::Entry entry;
    struct stat seen {};
    if (::stat(path, &seen) != 0) {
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

RepositoryStamps::Entry stamp(std::string path, Kind kind) {
    RepositoryStamps::Entry entry = looked_at(path.c_str(), kind);
    entry.path = std::move(path);
    entry.kind = kind;
    return entry;
}

std::string joined(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// Every file libgit2 may take for the user's and the system's configuration: in each directory
// of each level's search path, in order, the level's file name (libgit2 reads the first of them
// that exists). The search paths are fixed once libgit2 is initialised (they change only when the
// process sets them), so the candidates are found once per set of handles; whether each exists,
// and what it holds, is looked at again by every stamp list, which they close.
std::vector<std::string> shared_configuration_candidates() {
    struct Level {
        git_config_level_t level;
        const char* file;
    };
    constexpr Level levels[] = {{GIT_CONFIG_LEVEL_PROGRAMDATA, "config"},
                                {GIT_CONFIG_LEVEL_SYSTEM, "gitconfig"},
                                {GIT_CONFIG_LEVEL_XDG, "config"},
                                {GIT_CONFIG_LEVEL_GLOBAL, ".gitconfig"}};
    std::vector<std::string> candidates;
    for (const Level& level : levels) {
        OwnedBuf list;
        if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level.level, list.out()) < 0) {
            git_error_clear();
            continue;
        }
        // Split as libgit2 splits it: at each separator not escaped by a backslash, empty
        // directories skipped, the escape left in the name as libgit2 leaves it.
        const std::string_view all = list.view();
        std::size_t begin = 0;
        for (std::size_t at = 0; at <= all.size(); ++at) {
            const bool end = at == all.size() || (all[at] == GIT_PATH_LIST_SEPARATOR && (at == begin || all[at - 1] != '\\'));
            if (!end) {
                continue;
            }
            if (at > begin) {
                candidates.push_back(joined(std::string(all.substr(begin, at - begin)), level.file));
            }
            begin = at + 1;
        }
    }
    return candidates;
}

// The pack files in `objects_pack`, each a file libgit2 holds open once it reads from it.
std::size_t pack_files(const std::string& objects_pack) {
    DIR* directory = ::opendir(objects_pack.c_str());
    if (directory == nullptr) {
        return 0;
    }
    std::size_t packs = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name.size() > 5 && name.ends_with(".pack")) {
            ++packs;
        }
    }
    ::closedir(directory);
    return packs;
}

// What an opening of `path` read before it found `repository` there; a directory met twice (a
// work tree's `.git` is its Git directory and its common directory) is looked at once. The
// shared configuration files close the list.
RepositoryStamps stamps_of(const std::string& path, git_repository* repository,
                           const std::vector<std::string>& shared_configuration, ConfigurationSources sources) {
    RepositoryStamps stamps;
    stamps.environment = std::move(sources.environment);
    const auto add = [&](std::string entry_path, Kind kind) {
        entry_path = base::without_trailing_slashes(std::move(entry_path));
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
    stamps.descriptors = std::max<std::size_t>(1, pack_files(joined(joined(common_dir, "objects"), "pack")));
    for (const std::string& candidate : shared_configuration) {
        stamps.entries.push_back(stamp(candidate, Kind::Whole));
    }
    for (std::string& file : sources.files) {
        stamps.entries.push_back(stamp(std::move(file), Kind::Whole));
    }
    return stamps;
}

// The same files looked at again, by the paths recorded, until one differs.
bool still_exact(const RepositoryStamps& recorded) {
    return std::ranges::all_of(recorded.entries, [](const RepositoryStamps::Entry& entry) {
        const RepositoryStamps::Entry now = looked_at(entry.path.c_str(), entry.kind);
        // Compared without the path and kind, which `now` does not carry.
        return now.exists == entry.exists && now.device == entry.device &&
               now.inode == entry.inode && now.mode == entry.mode && now.owner == entry.owner &&
               now.size == entry.size && now.modified_ns == entry.modified_ns && now.changed_ns == entry.changed_ns;
    });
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
    if (git_config_iterator_new(&iterator_raw, config.get()) < 0) {
        git_error_clear();
        return true;
    }
    git_config_entry* entry = nullptr;
    const int code = next_config_entry(&entry, iterator_raw, &config_names::include);
    git_config_iterator_free(iterator_raw);
    git_error_clear();
    return code != GIT_ITEROVER;
}

}  // namespace

std::int64_t stamp_clock_now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

LeasedRepository::LeasedRepository(std::shared_ptr<RepositoryHandles> owner, std::string path,
                                   RepositoryPtr repository, std::shared_ptr<const RepositoryStamps> stamps)
    : owner_(std::move(owner)), path_(std::move(path)), repository_(std::move(repository)), stamps_(std::move(stamps)) {
    note_opened_repository(repository_.get());
}

LeasedRepository::~LeasedRepository() {
    if (owner_ && repository_ && stamps_) {
        owner_->give_back(std::move(path_), std::move(repository_), std::move(stamps_));
    }
}

std::shared_ptr<RepositoryHandles> RepositoryHandles::create() {
    return create_within(kept_descriptors(open_file_limit()), least_capacity);
}

std::shared_ptr<RepositoryHandles> RepositoryHandles::create(std::size_t capacity) {
    return std::shared_ptr<RepositoryHandles>(
        new RepositoryHandles(capacity, std::numeric_limits<std::size_t>::max(), 0));
}

std::shared_ptr<RepositoryHandles> RepositoryHandles::create_within(std::size_t descriptors, std::size_t least) {
    return std::shared_ptr<RepositoryHandles>(
        new RepositoryHandles(std::numeric_limits<std::size_t>::max(), descriptors, least));
}

std::size_t RepositoryHandles::kept_descriptors(std::size_t limit) {
    // A quarter of the limit, and never less than a thousand files, is left to the reads in flight
    // (each thread's packs and work-tree files) and to the files the process holds besides.
    const std::size_t headroom = std::max<std::size_t>(limit / 4, 1024);
    return limit > headroom ? limit - headroom : 0;
}

model::Result<LeasedRepository> RepositoryHandles::lease(const std::string& path) {
    std::optional<LeasedRepository> leased = QVT_TRY(lease_if_present(path));
    if (!leased) {
        return std::unexpected(git_error());  // the opening's own not-found answer
    }
    return std::move(*leased);
}

model::Result<std::optional<LeasedRepository>> RepositoryHandles::lease_if_present(const std::string& path) {
    const std::string environment = configuration_environment();
    for (;;) {
        Kept kept;
        {
            std::lock_guard held(mutex_);
            const auto found = index_.find(path);
            if (found == index_.end()) {
                break;
            }
            const auto at = found->second;
            index_.erase(found);
            kept = std::move(*at);
            kept_.erase(at);
            kept_descriptors_ -= kept.stamps->descriptors;
        }
        const bool exact = kept.stamps->environment == environment && still_exact(*kept.stamps);
        std::lock_guard held(mutex_);
        if (exact) {
            ++counts_.reused;
            return std::optional<LeasedRepository>(
                std::in_place, shared_from_this(), path, std::move(kept.repository), std::move(kept.stamps));
        }
        ++counts_.discarded;
    }
    ensure_libgit2();
    const std::vector<std::string>& shared_configuration = shared_configuration_candidates_once();
    const std::int64_t opened_at = stamp_clock_now_ns();
    git_repository* raw = nullptr;
    const int code = open_repository_as_git(&raw, path);
    RepositoryPtr repository(raw);
    if (code < 0 && is_owner_refusal(code)) {
        return std::unexpected(open_error(code, path));
    }
    if (is_not_found(code)) {
        return std::optional<LeasedRepository>();
    }
    if (code < 0) {
        return std::unexpected(open_error(code, path));
    }
    ConfigurationSources sources = QVT_TRY(read_configuration_as_git(repository.get()));
    RepositoryStamps seen = stamps_of(path, repository.get(), shared_configuration, std::move(sources));
    // Kept only when every file it read had settled before the opening began: a later change then
    // moves its stamp past the one recorded here.
    const bool settled = std::ranges::all_of(seen.entries, [&](const RepositoryStamps::Entry& entry) {
        return entry.kind != Kind::Whole || !entry.exists ||
               filesystem::stamp_settled_before(entry.modified_ns, entry.changed_ns, opened_at);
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

const std::vector<std::string>& RepositoryHandles::shared_configuration_candidates_once() {
    std::call_once(shared_configuration_found_, [this] { shared_configuration_ = shared_configuration_candidates(); });
    return shared_configuration_;
}

RepositoryHandles::Counts RepositoryHandles::counts() const {
    std::lock_guard held(mutex_);
    return counts_;
}

void RepositoryHandles::give_back(std::string path, RepositoryPtr repository,
                                  std::shared_ptr<const RepositoryStamps> stamps) {
    settle_shared_modes(repository.get());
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
    // The handles pushed out are freed after the lock is let go: freeing a repository unmaps its
    // files, which must not hold up every other reader once a workspace has more members than
    // handles are kept.
    decltype(kept_) evicted;
    std::lock_guard held(mutex_);
    kept_descriptors_ += stamps->descriptors;
    kept_.push_front(Kept{std::move(path), std::move(repository), std::move(stamps)});
    index_.emplace(kept_.front().path, kept_.begin());
    while (kept_.size() > capacity_ || (kept_.size() > least_ && kept_descriptors_ > descriptor_budget_)) {
        const auto last = std::prev(kept_.end());
        kept_descriptors_ -= last->stamps->descriptors;
        auto [first, end] = index_.equal_range(last->path);
        const auto entry = std::find_if(first, end, [&](const auto& indexed) { return indexed.second == last; });
        if (entry != end) {
            index_.erase(entry);
        }
        evicted.splice(evicted.end(), kept_, last);
    }
}

}  // namespace qvt::git
