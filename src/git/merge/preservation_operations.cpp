// The backend's entries into the preservation layer: backup refs, preservation stashes,
// pre-images and the checkout and candidate-file observations.

#include "git/git2_repository.hpp"
#include "git/merge/preservation.hpp"
#include "git/merge/preservation_image.hpp"

namespace qvt::git {

// Hands the backend's preservation calls to the free functions that do the work, adding what the
// backend itself holds: its file system, its store of known digests and, for two comparisons, a
// leased repository. Results and errors come back as those functions give them. The store is
// shared between the calls that receive it, so contents digested while taking a pre-image need not
// be read again when a stash or a checkout is checked later.
Result<std::vector<GitPreservationStashEvidence>> Git2Repository::preservation_stashes(
    const std::string& path, const std::string& preservation_id) const {
    QVT_TRY(merge::preservation::check_preservation_id(preservation_id));
    return merge::preservation_image::decode_stashes(path, preservation_id, known_files_.get());
}

Result<std::optional<std::vector<std::string>>> Git2Repository::paths_beside_preservation_stash(
    const std::string& path, const std::string& stash_object_id) const {
    // The store is lent as a plain pointer and stays the backend's. This method is `const`, yet
    // the callee may still add to the store, because a smart pointer's constness does not reach
    // what it points to.
    return merge::preservation::paths_beside_preservation_stash(*file_system_, path, stash_object_id,
                                                                known_files_.get());
}

Result<GitBackupRef> Git2Repository::create_backup_ref(const std::string& path, const std::string& reference,
                                                       const std::string& commit) const {
    // Works from the path alone: neither the file system nor the store is needed, as a reference
    // involves no working file.
    return merge::preservation::create_backup_ref(path, reference, commit);
}

Result<GitBackupRef> Git2Repository::create_backup_ref_checked(const std::string& path, const GitBackupRefInputs& inputs,
                                                               const std::string& reference,
                                                               const std::string& commit) const {
    // `inputs` moves ahead of the reference name here; the two strings after it have the same
    // type, so swapping them would still compile.
    return merge::preservation::create_backup_ref_checked(path, inputs, reference, commit);
}

Result<void> Git2Repository::delete_backup_ref_checked(const std::string& path, const std::string& reference,
                                                       const std::string& expected) const {
    // `expected` is the commit the reference must still be at, which the callee takes as `commit`.
    return merge::preservation::delete_backup_ref_checked(path, reference, expected);
}

Result<GitStashPushResult> Git2Repository::stash_for_merge_preservation(const std::string& path,
                                                                        const GitPreservationInputs& inputs) const {
    // The backend passes itself, so the callee can call back into it; this unchecked form gets
    // neither the file system nor the store.
    return merge::preservation::stash_for_merge_preservation(*this, path, inputs);
}

Result<GitStashPushResult> Git2Repository::stash_for_merge_preservation_checked(
    const std::string& path, const GitCheckedPreservationInputs& inputs) const {
    // Unlike the unchecked form, this one also receives the file system and the store, so blobs
    // whose form is already held are not read again and new ones are added.
    return merge::preservation::stash_for_merge_preservation_checked(*this, *file_system_, path, inputs,
                                                                     known_files_.get());
}

Result<GitPreservationImage> Git2Repository::preservation_image(const std::string& path,
                                                                bool include_untracked) const {
    // `include_untracked` is the caller's choice here, while the root's pre-image below counts
    // untracked files regardless.
    return merge::preservation_image::capture(*file_system_, path, include_untracked, known_files_.get());
}

Result<GitPreservationImage> Git2Repository::root_preservation_image(
    const std::string& path, const GitRootManagedForm& form, const std::vector<std::string>& excluded_paths) const {
    // `excluded_paths` comes on top of the private trees that the capture leaves out by itself.
    return merge::preservation_image::capture_normalized(*file_system_, path, form, excluded_paths,
                                                         known_files_.get());
}

Result<GitDirectRefObservation> Git2Repository::observe_direct_ref(const std::string& path,
                                                                   const std::string& reference) const {
    return merge::preservation::observe_direct_ref(path, reference);
}

Result<bool> Git2Repository::checkout_matches_commit(const std::string& path, const std::string& branch,
                                                     const std::string& commit) const {
    // The store is not passed on, so digests held by this backend are not offered to this
    // comparison.
    return merge::preservation::checkout_matches_commit(*this, *file_system_, path, branch, commit);
}

Result<bool> Git2Repository::checkout_matches_commit_except(const std::string& path, const std::string& commit,
                                                            const std::vector<std::string>& left_out) const {
    // The lease is held in a local so that it outlasts the comparison, which only borrows the raw
    // pointer; a failure to obtain it returns here, before anything is compared. It must be opened
    // at the same `path` that is passed on, since the callee takes both as one repository.
    const LeasedRepository repository = QVT_TRY(reading(path));
    return merge::preservation_image::checkout_matches_commit_except(*file_system_, repository.get(), path, commit,
                                                                     left_out, known_files_.get());
}

Result<bool> Git2Repository::checkout_matches_commit_with_overlay(const std::string& path, const std::string& commit,
                                                                  const GitCheckoutOverlay& overlay) const {
    const LeasedRepository repository = QVT_TRY(reading(path));
    // The overlay names what to disregard, separately for the working tree and the index, where
    // the comparison above takes one list of paths to leave out.
    return merge::preservation_image::checkout_matches_commit_with_overlay(*file_system_, repository.get(), path, commit,
                                                                           overlay, known_files_.get());
}

Result<bool> Git2Repository::index_matches_candidate_files(const std::string& path,
                                                           const std::vector<GitCandidateFile>& candidates,
                                                           const std::vector<std::string>& paths) const {
    // `paths` arrives as the callee's `absent`, a list apart from the candidates.
    return merge::preservation::index_matches_candidate_files(*file_system_, path, candidates, paths);
}

Result<bool> Git2Repository::index_entries_match_candidate_files(const std::string& path,
                                                                 const std::vector<GitCandidateFile>& candidates,
                                                                 const std::vector<std::string>& paths) const {
    // Without the file system, this variant has only the path and the two lists to go by, so it
    // suits a question about index entries alone.
    return merge::preservation::index_entries_match_candidate_files(path, candidates, paths);
}

}  // namespace qvt::git
