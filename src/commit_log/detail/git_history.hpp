#pragma once

// What only the history's own sources see of libgit2: the open repository behind a ready
// history, and a commit read into an entry.

#include "commit_log/entry.hpp"
#include "commit_log/history.hpp"
#include "git/libgit2.hpp"

namespace qvt::commit_log {

class HistoryRepository {
public:
    explicit HistoryRepository(git::RepositoryPtr repository) : repository_(std::move(repository)) {}
    [[nodiscard]] git_repository* get() const { return repository_.get(); }

private:
    git::RepositoryPtr repository_;
};

[[nodiscard]] CommitLogIdentity identity(const git_signature& signature);
[[nodiscard]] CommitLogEntry entry(const CommitLogTarget& target, const git_commit& commit);

}  // namespace qvt::commit_log
