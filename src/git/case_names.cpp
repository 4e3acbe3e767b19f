#include "git/case_names.hpp"

#include <utility>

#include "base/strings.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {

Result<CaseNames> CaseNames::of(git_repository* repository) {
    CaseNames names;
    names.index_ = QVT_TRY(repository_index_of(repository));
    names.caps_ = git_index_caps(names.index_.get());
    if ((names.caps_ & GIT_INDEX_CAPABILITY_IGNORE_CASE) == 0) {
        names.index_.reset();
        return names;
    }
    if (git_index_set_caps(names.index_.get(), names.caps_ & ~GIT_INDEX_CAPABILITY_IGNORE_CASE) < 0) {
        return std::unexpected(git_error());
    }
    return names;
}

CaseNames::CaseNames(CaseNames&& other) noexcept
    : index_(std::move(other.index_)), caps_(other.caps_), folded_(std::move(other.folded_)) {}

CaseNames::~CaseNames() {
    if (index_) {
        // Setting the capabilities it had cannot fail: it only sorts the entries again.
        static_cast<void>(git_index_set_caps(index_.get(), caps_));
    }
}

bool CaseNames::hides(std::string_view path) const {
    if (!index_) {
        return false;
    }
    if (!folded_) {
        // Read once the status or diff has brought the index up to date with its file.
        folded_.emplace();
        const std::size_t count = git_index_entrycount(index_.get());
        for (std::size_t i = 0; i < count; ++i) {
            if (const git_index_entry* entry = git_index_get_byindex(index_.get(), i); entry != nullptr) {
                folded_->insert(base::ascii_lowered(entry->path));
            }
        }
    }
    return folded_->contains(base::ascii_lowered(path));
}

CaseStatusList entries_as_git(StatusListPtr list, const CaseNames& names) {
    CaseStatusList listed{std::move(list), {}};
    const std::size_t count = git_status_list_entrycount(listed.list.get());
    listed.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const git_status_entry* entry = git_status_byindex(listed.list.get(), i);
        if (entry == nullptr) {
            continue;
        }
        const git_diff_delta* worktree = entry->index_to_workdir;
        // Only an untracked file can be a twin: a tracked one was compared under its own name.
        if (entry->status == GIT_STATUS_WT_NEW && worktree != nullptr && worktree->new_file.path != nullptr &&
            names.hides(worktree->new_file.path)) {
            continue;
        }
        listed.entries.push_back(entry);
    }
    return listed;
}

Result<CaseStatusList> status_as_git(git_repository* repository, const git_status_options& options) {
    const CaseNames names = QVT_TRY(CaseNames::of(repository));
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repository, &options) < 0) {
        return std::unexpected(git_error());
    }
    return entries_as_git(StatusListPtr(raw), names);
}

}  // namespace qvt::git
