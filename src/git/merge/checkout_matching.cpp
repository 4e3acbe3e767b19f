// Yes-or-no observations of whether a repository is exactly in a recorded state: a checkout at
// a commit on its branch, or the root's index (and working tree) holding exactly the
// publication's managed files. Errors are reserved for failures to read.

#include <algorithm>

#include "git/merge/preservation.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge::preservation {
namespace {

// Walks the whole index, because one path can hold several entries: a conflict leaves up to three,
// at stages 1 to 3. An empty result therefore means the path is in the index at no stage. The
// pointers belong to the index and are valid only while it lives unchanged.
std::vector<const git_index_entry*> entries_at(git_index* index, const std::string& path) {
    std::vector<const git_index_entry*> found;
    const std::size_t count = git_index_entrycount(index);
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (entry != nullptr && path == entry->path) {
            found.push_back(entry);
        }
    }
    return found;
}

// Computes the id the bytes would have as a blob without writing an object, so the comparison
// leaves the object database as it was.
Result<git_oid> candidate_blob_id(const GitCandidateFile& candidate) {
    git_oid oid;
    if (git_odb_hash(&oid, candidate.bytes.data(), candidate.bytes.size(), GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error());
    }
    return oid;
}

// The single entry of `path` when it has the candidate's blob as a regular, non-executable
// file at stage 0; `strict` also refuses every flag beyond the name length.
Result<bool> candidate_entry_matches(git_index* index, const GitCandidateFile& candidate, bool strict) {
    const auto found = entries_at(index, candidate.path);
    if (found.empty()) {
        return false;
    }
    const git_oid blob = QVT_TRY(candidate_blob_id(candidate));
    if (found.size() != 1) {
        return false;
    }
    const git_index_entry& entry = *found.front();
    // Bits 12 and 13 of the flags are the stage, the low 12 the name length. For `a.txt`, 0x0005
    // passes both ways and 0x2005 (stage 2) fails both. 0x8005 (assume-valid) passes only when not
    // strict: 0x8005 >> 12 is 8, and 8 & 3 is 0.
    const bool flags_ok = strict ? (entry.flags <= 0x0fff && entry.flags_extended == 0)
                                 : ((entry.flags >> 12) & 0x3) == 0;
    return flags_ok && entry.mode == 0100644 && git_oid_equal(&entry.id, &blob) != 0;
}

// Hands the repository out beside its index, so that the caller keeps it open while using the
// index. Callers declare the repository first, and so the index is released before it.
Result<IndexPtr> open_index(const std::string& path, RepositoryPtr& repository) {
    repository = QVT_TRY(open_repo(path));
    return repository_index_of(repository.get());
}

}  // namespace

Result<bool> checkout_matches_commit(const GitRepository& backend, const filesystem::FileSystem& file_system,
                                     const std::string& path, const std::string& branch, const std::string& commit) {
    auto repository = QVT_TRY(open_repo(path));
    if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) {
        return false;
    }
    const GitHeadState head = QVT_TRY(repo_head(repository.get()));
    if (head.detached || head.branch != branch || head.commit != commit) {
        return false;
    }
    // The branch is read again by its full reference name through the backend, so the answer rests
    // on the reference itself as well as on what HEAD resolved to.
    const auto branch_commit = QVT_TRY(backend.read_ref(path, "refs/heads/" + branch));
    if (branch_commit != commit) {
        return false;
    }
    return preservation_image::checkout_matches_commit_except(file_system, repository.get(), path, commit, {});
}

// Stops at the first mismatch, so a read failure on a later path is not reported once an earlier
// path has already settled the answer as false.
Result<bool> index_matches_candidate_files(const filesystem::FileSystem& file_system, const std::string& path,
                                           const std::vector<GitCandidateFile>& candidates,
                                           const std::vector<std::string>& absent) {
    RepositoryPtr repository;
    auto index = QVT_TRY(open_index(path, repository));
    for (const GitCandidateFile& candidate : candidates) {
        // Not strict: an entry flagged assume-valid still passes, since the file's own bytes are
        // compared below whatever the flag says.
        if (!QVT_TRY(candidate_entry_matches(index.get(), candidate, false))) {
            return false;
        }
        const std::filesystem::path full = std::filesystem::path(path) / candidate.path;
        auto metadata = file_system.metadata(full);
        if (!metadata) {
            // A missing file is an answer, not a failure; any other metadata error leaves the
            // question open and is returned as an error.
            if (metadata.error().kind() == filesystem::IoErrorKind::NotFound) {
                return false;
            }
            return std::unexpected(filesystem::io_error(metadata.error()));
        }
        if (metadata->kind != filesystem::FsKind::File) {
            return false;
        }
        auto bytes = file_system.read(full);
        if (!bytes) {
            return std::unexpected(filesystem::io_error(bytes.error()));
        }
        // Compares length and content, zero bytes included. The executable bit has to agree as
        // well, since the index entry was required to be mode 0100644.
        if (std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) != candidate.bytes ||
            metadata->executable) {
            return false;
        }
    }
    for (const std::string& gone : absent) {
        if (!entries_at(index.get(), gone).empty()) {
            return false;
        }
        auto metadata = file_system.metadata(std::filesystem::path(path) / gone);
        // Anything found at the path, a directory included, means it is not absent. Here the
        // failed lookup is the good case, provided that its kind is NotFound.
        if (metadata) {
            return false;
        }
        if (metadata.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(metadata.error()));
        }
    }
    return true;
}

// Looks at the index alone and never at the work tree, which is why the entries are held to the
// strict flag rule here. With both lists empty the answer is true.
Result<bool> index_entries_match_candidate_files(const std::string& path,
                                                 const std::vector<GitCandidateFile>& candidates,
                                                 const std::vector<std::string>& absent) {
    RepositoryPtr repository;
    auto index = QVT_TRY(open_index(path, repository));
    for (const GitCandidateFile& candidate : candidates) {
        if (!QVT_TRY(candidate_entry_matches(index.get(), candidate, true))) {
            return false;
        }
    }
    return std::all_of(absent.begin(), absent.end(),
                       [&](const std::string& gone) { return entries_at(index.get(), gone).empty(); });
}

}  // namespace qvt::git::merge::preservation
