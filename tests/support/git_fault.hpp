#pragma once

// The fault-injecting Git backend of the tests, built on the forwarding one: every operation goes
// to a real backend, and every call of a mutating role (it changes a repository's references,
// index, work tree, stashes or configuration, or a peer's) is first counted on a `FaultFileSystem`,
// the schedule, as "git.<operation> <path>". The forwarding backend routes each of them through
// one hook, so this one names none of them. One plan on the schedule thus reaches the filesystem's
// and Git's mutations alike, in the vocabulary of fs_fault.hpp:
// - `fail_mutation(k, ...)`: when the k-th mutating call is a Git one, it answers a
//   `GitCommandFailed` error (or the error given to `fail_with`) without reaching the backend;
// - `crash_at_mutation(k)` / `crash_after_mutation(k)`: the process ends with `_exit` before
//   the call reaches the backend or right after it returned (a forked child only: see
//   fault_sweep.hpp). A Git call cannot be half made; `half_write_at_mutation` stops before it.
// Reading operations pass through uncounted, as the schedule's reads do.
//
//   auto fs = qvt::test::FaultFileSystem::create();
//   qvt::git::test_support::FaultGitRepository git(std::make_shared<Git2Repository>(...), *fs);
//   fs->fail_mutation(3, IoError::from_os(EIO));    // the third mutation, whichever service makes it
//
// Inside `test::sweep`, build it over the service the scenario is given; the sweep's counts and
// fault points then cover both.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/error.hpp"
#include "support/forwarding_git.hpp"
#include "support/fs_fault.hpp"
#include "support/services.hpp"

namespace qvt::git::test_support {

class FaultGitRepository final : public ForwardingGitRepository {
public:
    // `schedule` must outlive this backend.
    FaultGitRepository(std::shared_ptr<const GitRepository> inner, const ::qvt::test::FaultFileSystem& schedule)
        : ForwardingGitRepository(std::move(inner)), schedule_(schedule) {}

    // The error a failed call answers; by default `GitCommandFailed` naming the call.
    void fail_with(model::ModelError error) {
        std::lock_guard held(mutex_);
        error_ = std::move(error);
    }
    // This backend's mutating calls so far, in order, as the schedule records them; failed ones
    // included.
    [[nodiscard]] std::vector<std::string> mutations() const {
        std::lock_guard held(mutex_);
        return mutations_;
    }

private:
    [[nodiscard]] std::optional<model::ModelError> before_mutation(std::string_view operation,
                                                                   const std::string& detail) const override {
        const std::string recorded = "git." + std::string(operation) + " " + detail;
        std::optional<model::ModelError> planned;
        {
            std::lock_guard held(mutex_);
            mutations_.push_back(recorded);
            planned = error_;
        }
        if (!schedule_.companion_mutation(recorded)) {
            return std::nullopt;
        }
        if (planned) {
            return planned;
        }
        return model::ModelError(model::ErrorCode::GitCommandFailed, "injected fault: " + recorded);
    }
    void after_mutation() const override { schedule_.companion_completed(); }

    const ::qvt::test::FaultFileSystem& schedule_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> mutations_;
    std::optional<model::ModelError> error_;
};

}  // namespace qvt::git::test_support

namespace qvt::test {

// A services bundle over `fs` and a fresh libgit2 backend whose mutations count on `schedule` (a
// sweep's or a test's fault service), so that filesystem and Git calls share one count.
[[nodiscard]] inline git::OperationServices counted_services(filesystem::FileSystemPtr fs,
                                                             const FaultFileSystem& schedule) {
    auto git = std::make_shared<git::test_support::FaultGitRepository>(
        std::make_shared<git::Git2Repository>(git::Git2Repository::create()), schedule);
    return services_over(std::move(fs), std::move(git));
}

// The same with the libgit2 backend's own file system service `fs` too: the steps inside one Git
// call (a file it removes through the service) count as well, each a point where a sweep can stop
// the process half-way through that call.
[[nodiscard]] inline git::OperationServices counted_services_inside_git(filesystem::FileSystemPtr fs,
                                                                        const FaultFileSystem& schedule) {
    auto git = std::make_shared<git::test_support::FaultGitRepository>(
        std::make_shared<git::Git2Repository>(git::Git2Repository::with_file_system(fs)), schedule);
    return services_over(std::move(fs), std::move(git));
}

}  // namespace qvt::test
