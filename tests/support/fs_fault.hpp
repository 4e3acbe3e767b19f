#pragma once

// The fault-injecting FileSystem of the tests, built on the forwarding one: every operation goes
// to the native service, and meanwhile
// - every call is recorded by name (`calls`, `call_count`), and every mutating call also with
//   what it acts on (`mutations`);
// - chosen operations fail with a chosen error after a number of calls that succeed (`fail`);
// - the k-th mutating call from now fails (`fail_mutation`) or ends the process with `_exit`
//   before it is made (`crash_at_mutation`), right after it returns (`crash_after_mutation`), or
//   after writing only the first half of its bytes (`half_write_at_mutation`); the last three
//   for a forked child only: see fault_sweep.hpp;
// - `write_at` can be capped to write at most a given number of bytes (0: writes nothing and
//   reports 0), and listings can hide entry types.
//
//   auto fs = qvt::test::FaultFileSystem::create();
//   fs->fail("try_lock_file", IoError::from_os(EOPNOTSUPP));
//   fs->fail("create_directory_at", IoError::from_os(EIO), /*after=*/2);   // third call fails
//
// The mutating calls are the ones that change what the disk holds or will hold after a crash,
// or that take something other processes can see: creating a file or directory, opening an
// existing file for writing (`open_file_for_write_at`, `open_lock_file_at`), writing, setting a
// length, flushing a file or a directory, renaming (`rename`, `rename_at`, and so the rename of
// `publish_source`), removing a file or directory, taking an advisory lock, and each file a
// libgit2 checkout wrote (`worktree_written`, which a crash there stops half-way). Reads, metadata,
// listings, identities, facts and opening directories or files for reading are not counted:
// stopping before one of them shows nothing the neighbouring mutating call does not show.

#include "support/fs_forwarding.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::test {

class FaultFileSystem final : public ForwardingFileSystem {
public:
    // The exit status of a process stopped by `crash_at_mutation`.
    static constexpr int crash_exit_status = 86;

    [[nodiscard]] static std::shared_ptr<FaultFileSystem> create();
    // Whether calls of this operation count as mutating (see above).
    [[nodiscard]] static bool is_mutating(std::string_view operation);

    // The call of `operation` after `after` more successful ones fails with `error`, `times`
    // times in a row. A later plan for the same operation replaces the earlier one.
    void fail(const std::string& operation, filesystem::IoError error, std::size_t after = 0, std::size_t times = 1);
    // The `k`-th mutating call from now (1 is the next one) fails with `error`, once.
    void fail_mutation(std::size_t k, filesystem::IoError error);
    // The `k`-th mutating call from now ends the process with `_exit(crash_exit_status)` before
    // it reaches the inner service: no destructor, no flush of buffered streams.
    void crash_at_mutation(std::size_t k);
    // The `k`-th mutating call from now is made, then the process ends as above.
    void crash_after_mutation(std::size_t k);
    // The `k`-th mutating call from now, when it is a `write_at`, writes only the first half of
    // its bytes (rounded down) and the process ends; any other call cannot be half made and the
    // process ends before it.
    void half_write_at_mutation(std::size_t k);
    void cap_writes(std::optional<std::size_t> max_bytes);
    // Flushes (`sync_file`, `sync_directory`, `sync_directory_at`) still count as mutating calls,
    // where a fault can hit them, but are not passed to the kernel: for the crash sweeps, which
    // stop a process and never the machine. After a stopped process the page cache holds exactly
    // what it held with the flush made, so a flush changes nothing a sweep can observe, while
    // waiting for the disk was a third of a sweep's time. Real flushes everywhere else: what a
    // durability-order test checks is the order of calls, and production always flushes.
    void skip_flushes(bool skip);
    // Listings report every entry's kind as `Other`, as filesystems without types in their
    // directory entries do.
    void hide_entry_types(bool hide);

    // Names of the operations called so far, in order.
    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::size_t call_count(const std::string& operation) const;
    // The mutating calls so far, in order, each as "operation" or "operation detail" (the
    // detail as `ForwardingFileSystem::intercept` describes it), failed ones included.
    [[nodiscard]] std::vector<std::string> mutations() const;
    // How many planned faults have been injected so far.
    [[nodiscard]] std::size_t faults_injected() const;

    // A mutating call made through a companion service that shares this one's count (the fault
    // Git backend, git_fault.hpp), so that one plan reaches the filesystem's and the companion's
    // mutations alike. The call is recorded in `mutations` as `call` (its first word the
    // operation); the process ends here when the plan stops before it; the answer is true when
    // the plan fails it, and the companion then answers its own error without making the call.
    // After a call it made, the companion reports `companion_completed`, where a plan that stops
    // after the call ends the process.
    [[nodiscard]] bool companion_mutation(const std::string& call) const;
    void companion_completed() const;

    R<std::size_t> write_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const override;
    R<std::vector<filesystem::FsDirectoryEntry>> read_directory_at(const Dir& dir) const override;
    R<void> sync_file(const File& file) const override;
    R<void> sync_directory(const Path& path) const override;
    R<void> sync_directory_at(const Dir& dir) const override;

protected:
    [[nodiscard]] std::optional<filesystem::IoError> intercept(std::string_view operation,
                                                               const std::string& detail) const override;
    void completed(std::string_view operation) const override;

private:
    FaultFileSystem();

    struct Plan {
        filesystem::IoError error;
        std::size_t after;
        std::size_t times;
    };
    enum class Stop { Before, After, HalfWrite };
    struct MutationPlan {
        std::size_t index;  // among all mutating calls, from 0
        std::optional<filesystem::IoError> error;  // nothing: the process stops as `stop` says
        Stop stop = Stop::Before;
    };

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    mutable std::map<std::string, std::size_t, std::less<>> counts_;
    mutable std::vector<std::string> mutations_;
    mutable std::size_t faults_injected_ = 0;
    std::map<std::string, Plan, std::less<>> plans_;
    std::optional<MutationPlan> mutation_plan_;
    mutable bool stop_when_completed_ = false;
    mutable bool stop_when_companion_completed_ = false;
    std::optional<std::size_t> write_cap_;
    bool hide_entry_types_ = false;
    bool skip_flushes_ = false;

    // A flush as the plan says, without reaching the kernel.
    R<void> counted_flush(std::string_view operation, const std::string& detail,
                          const std::function<std::optional<filesystem::IoError>()>& target_error) const;
    [[nodiscard]] bool skipping_flushes() const;
};

}  // namespace qvt::test
