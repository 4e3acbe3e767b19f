#pragma once

#include "diff/repository.hpp"
#include "git/libgit2.hpp"

namespace qvt::diff {

struct DiffRepository::Impl {
    git::RepositoryPtr repository;
};

// The libgit2 repository behind a diff's repository.
[[nodiscard]] inline git_repository* libgit2_repository(const DiffRepository& repository) {
    return repository.impl().repository.get();
}

}  // namespace qvt::diff
