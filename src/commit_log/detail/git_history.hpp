#pragma once

// What only the history's own sources see of libgit2: the open repository behind a ready
// history, and a commit read into an entry.

#include <algorithm>
#include <string>
#include <vector>

#include "commit_log/entry.hpp"
#include "commit_log/history.hpp"
#include "git/libgit2.hpp"

namespace qvt::commit_log {

class HistoryRepository {
public:
    explicit HistoryRepository(git::RepositoryPtr repository, std::vector<std::string> shallow = {})
        : repository_(std::move(repository)), shallow_(std::move(shallow)) {}
    [[nodiscard]] git_repository* get() const { return repository_.get(); }
    // The commits a shallow repository's history is cut at (sorted); empty for a complete one.
    [[nodiscard]] const std::vector<std::string>& shallow() const { return shallow_; }
    // Whether `id` is such a commit: it is shown, as git shows it, with no parents.
    [[nodiscard]] bool cut_at(const std::string& id) const {
        return std::binary_search(shallow_.begin(), shallow_.end(), id);
    }

private:
    git::RepositoryPtr repository_;
    std::vector<std::string> shallow_;
};

[[nodiscard]] CommitLogIdentity identity(const git_signature& signature);
[[nodiscard]] CommitLogEntry entry(const CommitLogTarget& target, const git_commit& commit);

}  // namespace qvt::commit_log
