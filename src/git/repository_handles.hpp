#pragma once

// The opened repositories one backend keeps for its reads. Opening a repository reads its
// configuration files (the repository's, the user's, the system's) every time; a command that
// observes every member several times would pay that on every observation. A reading operation
// takes an opened repository back from here only when a fresh opening would see the same thing:
// - every configuration file an opening reads, and the `.git` entry, its HEAD, objects and refs
//   that make a repository, stand as they stood when it was opened (device, inode, size, times,
//   mode, owner); otherwise it is closed and the path opened afresh;
// - the user's and the system's configuration files count wherever libgit2 may find them: every
//   candidate of its search paths, found once per set of handles, is looked at by every lease
//   (one that appears since the opening counts as a change);
// - the configuration comes from the same environment (`GIT_CONFIG_GLOBAL`, `GIT_CONFIG_COUNT` and
//   the others that choose its sources and values), and the files it named stand as they stood;
// - a configuration that includes other files is never kept, since their stamps are not known;
// - what libgit2 keeps in memory between calls is dropped when a read gives the handle back: the
//   index, the attribute and ignore rules and the reference database, so the next read loads them
//   from disk as an opening would (loose references and objects are read from disk on every
//   lookup anyway, and the pack list is read again when an object is not found).
// Mutating operations open afresh, but for a merge's stop: it writes no object (one written makes
// libgit2 read its commit-graph again), and what else it writes (index, references, state files)
// is dropped or read from disk again, as for any read. A handle serves one read at a time; a read
// on another thread, or a nested read of the same path, opens or takes another. The handles kept are bounded,
// the least recently used closed first: by a number of handles, or by the files they may hold open
// (each the pack files its repository had when opened, at least one). Sized by default from the
// process's open-file limit, they hold every member of a large workspace, so a command over all
// of them neither opens nor frees a member twice while its other reads run.
//
//   auto repository = QVT_TRY(handles.lease(path));   // as `open_repo(path)`
//   git_repository_head(&ref, repository.get());      // given back when `repository` goes

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/libgit2.hpp"
#include "model/error.hpp"

namespace qvt::git {

class RepositoryHandles;

// The time now on the clock of the files' times, in nanoseconds since the epoch.
[[nodiscard]] std::int64_t stamp_clock_now_ns();

// What an opening of a repository rests on: each file or directory it read, as `stat` saw it.
struct RepositoryStamps {
    // What of an entry counts: all of it (a configuration file); its identity (a directory, whose
    // times move with its entries); that it is there and of its type (HEAD, rewritten as it moves).
    enum class Kind : std::uint8_t { Whole, Identity, Presence };
    struct Entry {
        std::string path;
        Kind kind = Kind::Whole;
        bool exists = false;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
        std::uint32_t owner = 0;
        std::int64_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    std::vector<Entry> entries;
    // The files a kept opening may hold open: its pack files when it was opened, at least one.
    std::size_t descriptors = 1;
    // The variables that chose its configuration files and values (`configuration_environment`).
    std::string environment;
    friend bool operator==(const RepositoryStamps&, const RepositoryStamps&) = default;
};

class LeasedRepository {
public:
    LeasedRepository() = default;
    LeasedRepository(std::shared_ptr<RepositoryHandles> owner, std::string path, RepositoryPtr repository,
                     std::shared_ptr<const RepositoryStamps> stamps);
    LeasedRepository(LeasedRepository&&) noexcept = default;
    LeasedRepository& operator=(LeasedRepository&&) noexcept = default;
    LeasedRepository(const LeasedRepository&) = delete;
    LeasedRepository& operator=(const LeasedRepository&) = delete;
    ~LeasedRepository();

    [[nodiscard]] git_repository* get() const { return repository_.get(); }
    // What the opening rests on; null when it may not be kept.
    [[nodiscard]] const RepositoryStamps* stamps() const { return stamps_.get(); }

private:
    std::shared_ptr<RepositoryHandles> owner_;
    std::string path_;
    RepositoryPtr repository_;
    // What the opening saw; null when the handle may not be kept.
    std::shared_ptr<const RepositoryStamps> stamps_;
};

class RepositoryHandles : public std::enable_shared_from_this<RepositoryHandles> {
public:
    // Kept whatever the open-file limit, as many as were kept before the limit counted.
    static constexpr std::size_t least_capacity = 1024;

    // As many as the open-file limit leaves room for, beside the reads in flight and the
    // process's other files (`kept_descriptors`); never fewer than `least_capacity` handles.
    [[nodiscard]] static std::shared_ptr<RepositoryHandles> create();
    // At most `capacity` handles, whatever they hold open.
    [[nodiscard]] static std::shared_ptr<RepositoryHandles> create(std::size_t capacity);
    // Handles that hold at most `descriptors` files open together, beyond the first `least` handles.
    [[nodiscard]] static std::shared_ptr<RepositoryHandles> create_within(std::size_t descriptors, std::size_t least);
    // The files the kept handles may hold open under an open-file limit of `limit`.
    [[nodiscard]] static std::size_t kept_descriptors(std::size_t limit);

    // `path` opened exactly (as `open_repo`), or a kept opening of it that is still exact.
    [[nodiscard]] model::Result<LeasedRepository> lease(const std::string& path);
    // The same, or nothing when no repository is there (libgit2's not-found answer).
    [[nodiscard]] model::Result<std::optional<LeasedRepository>> lease_if_present(const std::string& path);

    // Counts since creation, for tests and measurements.
    struct Counts {
        std::size_t opened = 0;
        std::size_t reused = 0;
        std::size_t discarded = 0;  // a kept handle whose files changed, closed
    };
    [[nodiscard]] Counts counts() const;

private:
    RepositoryHandles(std::size_t capacity, std::size_t descriptors, std::size_t least)
        : capacity_(capacity), descriptor_budget_(descriptors), least_(least) {}
    friend class LeasedRepository;
    void give_back(std::string path, RepositoryPtr repository, std::shared_ptr<const RepositoryStamps> stamps);

    // Where libgit2 may find the user's and the system's configuration, asked once.
    const std::vector<std::string>& shared_configuration_candidates_once();

    struct Kept {
        std::string path;
        RepositoryPtr repository;
        std::shared_ptr<const RepositoryStamps> stamps;
    };
    std::once_flag shared_configuration_found_;
    std::vector<std::string> shared_configuration_;
    mutable std::mutex mutex_;
    std::list<Kept> kept_;  // most recently given back first
    // Each kept handle by its path (several for a path read by nested or parallel reads), keyed by
    // the path its entry of `kept_` holds.
    std::unordered_multimap<std::string_view, std::list<Kept>::iterator> index_;
    std::size_t capacity_;
    std::size_t descriptor_budget_;
    std::size_t least_;
    std::size_t kept_descriptors_ = 0;  // the kept handles' `descriptors`, summed
    Counts counts_;
};

}  // namespace qvt::git
