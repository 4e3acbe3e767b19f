/*
 * Records file system calls and, at a point the test has planned, makes one fail or ends the
 * process as a crash would. Setters store plans; `intercept` runs ahead of an operation, counts
 * it, and then lets it pass, returns the planned error, exits, or arms a stop that `completed`
 * carries out once the call is made. `companion_mutation` and `companion_completed` do the same
 * for calls made outside this service, and draw on the same mutation numbering. All of this state
 * is guarded by `mutex_`, which is released before a call is forwarded because `intercept` takes
 * it again.
 */
#include "support/fs_fault.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

namespace qvt::test {

using filesystem::IoError;

FaultFileSystem::FaultFileSystem() : ForwardingFileSystem(nullptr) {}

std::shared_ptr<FaultFileSystem> FaultFileSystem::create() {
    return std::shared_ptr<FaultFileSystem>(new FaultFileSystem());
}

// Names must match the strings passed to `intercept` exactly. Adding or removing one shifts the
// number of later mutations, and so the call that a given `k` reaches.
bool FaultFileSystem::is_mutating(std::string_view operation) {
    static constexpr std::array<std::string_view, 17> mutating = {
        "create_directory_at", "create_file_at",      "create_private_file_at", "open_file_for_write_at",
        "open_lock_file_at",   "write_at",            "set_len",                "sync_file",
        "sync_directory",      "sync_directory_at",   "rename",                 "rename_at",
        "remove_file_at",      "remove_directory_at", "try_lock_file",          "worktree_written",
        "share_mode",
    };
    return std::ranges::find(mutating, operation) != mutating.end();
}

void FaultFileSystem::fail(const std::string& operation, IoError error, std::size_t after, std::size_t times) {
    std::lock_guard held(mutex_);
    const auto count = counts_.find(operation);
    const std::size_t done = count == counts_.end() ? 0 : count->second;
    // `after` is counted from now, not from the start. With three `write_at` calls already made,
    // `after` 1 and `times` 2 store a start of 4: index 3 passes, 4 and 5 fail, 6 passes. A second
    // plan for the same operation replaces the first.
    plans_.insert_or_assign(operation, Plan{std::move(error), done + after, times});
}

void FaultFileSystem::fail_mutation(std::size_t k, IoError error) {
    std::lock_guard held(mutex_);
    // `k` is one-based and counts from now, so it must be at least 1: with five mutations
    // recorded, `k` 1 gives index 5, the next one. The four mutation setters share this single
    // plan, and the latest call wins.
    mutation_plan_ = MutationPlan{mutations_.size() + k - 1, std::move(error)};
}

void FaultFileSystem::crash_at_mutation(std::size_t k) {
    std::lock_guard held(mutex_);
    // The absent error is what sends `intercept` down the stopping path instead of the failing
    // one.
    mutation_plan_ = MutationPlan{mutations_.size() + k - 1, std::nullopt, Stop::Before};
}

void FaultFileSystem::crash_after_mutation(std::size_t k) {
    std::lock_guard held(mutex_);
    mutation_plan_ = MutationPlan{mutations_.size() + k - 1, std::nullopt, Stop::After};
}

void FaultFileSystem::half_write_at_mutation(std::size_t k) {
    std::lock_guard held(mutex_);
    mutation_plan_ = MutationPlan{mutations_.size() + k - 1, std::nullopt, Stop::HalfWrite};
}

void FaultFileSystem::cap_writes(std::optional<std::size_t> max_bytes) {
    std::lock_guard held(mutex_);
    // An empty optional lifts the cap, while zero makes writes succeed with no bytes written.
    write_cap_ = max_bytes;
}

void FaultFileSystem::skip_flushes(bool skip) {
    std::lock_guard held(mutex_);
    skip_flushes_ = skip;
}

bool FaultFileSystem::skipping_flushes() const {
    std::lock_guard held(mutex_);
    return skip_flushes_;
}

// The plan reaches a skipped flush as it reaches a real one: counted, failed or stopped at before,
// and stopped at after it "returned". `target_error` is what the flush would have answered for a
// target that is not there.
auto FaultFileSystem::counted_flush(std::string_view operation, const std::string& detail,
                                    const std::function<std::optional<filesystem::IoError>()>& target_error) const
    -> R<void> {
    if (auto planned = intercept(operation, detail); planned) {
        return std::unexpected(*planned);
    }
    // Flushes through an open handle pass an empty function, so they have no target to check.
    const std::optional<filesystem::IoError> missing = target_error ? target_error() : std::nullopt;
    // Runs before the missing target is reported, so a stop planned after this flush also happens
    // when the flush would have failed.
    completed(operation);
    if (missing) {
        return std::unexpected(*missing);
    }
    return {};
}

auto FaultFileSystem::sync_file(const File& file) const -> R<void> {
    return skipping_flushes() ? counted_flush("sync_file", which(file), {}) : ForwardingFileSystem::sync_file(file);
}

auto FaultFileSystem::sync_directory(const Path& path) const -> R<void> {
    if (!skipping_flushes()) {
        return ForwardingFileSystem::sync_directory(path);
    }
    // The one flush that names its target by path fails as a real one for a path that is no
    // directory; opening it reaches no disk.
    return counted_flush("sync_directory", path.string(), [&]() -> std::optional<filesystem::IoError> {
        // Asking `inner()` directly goes past `intercept`, so this probe adds nothing to the
        // recorded calls.
        auto opened = inner()->open_directory(path);
        if (opened) return std::nullopt;
        return opened.error();
    });
}

auto FaultFileSystem::sync_directory_at(const Dir& dir) const -> R<void> {
    return skipping_flushes() ? counted_flush("sync_directory_at", where(dir), {})
                              : ForwardingFileSystem::sync_directory_at(dir);
}

void FaultFileSystem::hide_entry_types(bool hide) {
    std::lock_guard held(mutex_);
    hide_entry_types_ = hide;
}

std::vector<std::string> FaultFileSystem::calls() const {
    std::lock_guard held(mutex_);
    return calls_;
}

// Includes calls that were made to fail, since `intercept` counts before it looks at the plans.
std::size_t FaultFileSystem::call_count(const std::string& operation) const {
    std::lock_guard held(mutex_);
    const auto found = counts_.find(operation);
    return found == counts_.end() ? 0 : found->second;
}

std::vector<std::string> FaultFileSystem::mutations() const {
    std::lock_guard held(mutex_);
    return mutations_;
}

std::size_t FaultFileSystem::faults_injected() const {
    std::lock_guard held(mutex_);
    return faults_injected_;
}

std::optional<IoError> FaultFileSystem::intercept(std::string_view operation, const std::string& detail) const {
    std::lock_guard held(mutex_);
    calls_.emplace_back(operation);
    auto count = counts_.find(operation);
    if (count == counts_.end()) {
        count = counts_.emplace(std::string(operation), 0).first;
    }
    const std::size_t index = count->second++;
    if (is_mutating(operation)) {
        const std::size_t mutation = mutations_.size();
        // Recorded before the plan is consulted, so a failed mutation still uses up its number.
        mutations_.push_back(detail.empty() ? std::string(operation) : std::string(operation) + " " + detail);
        if (mutation_plan_ && mutation_plan_->index == mutation) {
            // A mutation error takes precedence over a plan for the operation by name.
            if (mutation_plan_->error) {
                ++faults_injected_;
                return mutation_plan_->error;
            }
            // A half write reaches here with its bytes already halved by `write_at`.
            const bool made = mutation_plan_->stop == Stop::After ||
                              (mutation_plan_->stop == Stop::HalfWrite && operation == "write_at");
            // `_exit` runs no destructors or exit handlers and flushes no stdio buffers, so
            // nothing gets tidied up as it would in a normal exit.
            if (!made) {
                ::_exit(crash_exit_status);
            }
            stop_when_completed_ = true;
        }
    }
    const auto plan = plans_.find(operation);
    if (plan != plans_.end() && index >= plan->second.after && index < plan->second.after + plan->second.times) {
        ++faults_injected_;
        return plan->second.error;
    }
    return std::nullopt;
}

// True means the planned error falls on this call and the caller has to fail it; the error itself
// is not handed back. Only `mutations_` grows here, so plans by operation name and `call_count` do
// not see companion calls.
bool FaultFileSystem::companion_mutation(const std::string& call) const {
    std::lock_guard held(mutex_);
    const std::size_t mutation = mutations_.size();
    mutations_.push_back(call);
    if (!mutation_plan_ || mutation_plan_->index != mutation) {
        return false;
    }
    if (mutation_plan_->error) {
        ++faults_injected_;
        return true;
    }
    // A companion's call cannot be half made: a half write stops before it, as for any call
    // other than `write_at`.
    if (mutation_plan_->stop != Stop::After) {
        ::_exit(crash_exit_status);
    }
    // The companion's call may make calls of this service inside it (the files a checkout
    // writes): the stop waits for the companion's call itself.
    stop_when_companion_completed_ = true;
    return false;
}

void FaultFileSystem::companion_completed() const {
    std::lock_guard held(mutex_);
    if (stop_when_companion_completed_) {
        ::_exit(crash_exit_status);
    }
}

void FaultFileSystem::completed(std::string_view) const {
    std::lock_guard held(mutex_);
    if (stop_when_completed_) {
        ::_exit(crash_exit_status);
    }
}

auto FaultFileSystem::write_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) const
    -> R<std::size_t> {
    std::optional<std::size_t> cap;
    {
        std::lock_guard held(mutex_);
        cap = write_cap_;
        // This write is not recorded yet, so its index equals the current size. The halving has to
        // come before forwarding, where `intercept` moves the count on. Five bytes become two, and
        // one byte becomes none.
        if (mutation_plan_ && !mutation_plan_->error && mutation_plan_->stop == Stop::HalfWrite &&
            mutation_plan_->index == mutations_.size()) {
            bytes = bytes.first(bytes.size() / 2);
        }
    }
    if (!cap) {
        return ForwardingFileSystem::write_at(file, offset, bytes);
    }
    // Nothing is forwarded for a zero cap, so `intercept` is called here to keep the write counted
    // and open to planned errors.
    if (*cap == 0) {
        if (auto planned = intercept("write_at", {}); planned) {
            return std::unexpected(*planned);
        }
        return std::size_t{0};
    }
    // The cap applies after any halving: ten bytes halved to five under a cap of three write
    // three. `min` is needed because `first` must not be asked for more than the span holds.
    return ForwardingFileSystem::write_at(file, offset, bytes.first(std::min(bytes.size(), *cap)));
}

auto FaultFileSystem::read_directory_at(const Dir& dir) const -> R<std::vector<filesystem::FsDirectoryEntry>> {
    auto entries = ForwardingFileSystem::read_directory_at(dir);
    bool hide = false;
    {
        std::lock_guard held(mutex_);
        hide = hide_entry_types_;
    }
    // A failed listing is returned unchanged; otherwise the entries stay and only their kind is
    // overwritten.
    if (entries && hide) {
        for (auto& entry : *entries) {
            entry.kind = filesystem::FsKind::Other;
        }
    }
    return entries;
}

}  // namespace qvt::test
