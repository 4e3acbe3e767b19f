// A preservation stash read back into the pre-image of the checkout it was made from: the
// first parent is the commit it was made on, the second holds the index, the stash commit
// itself the working tree and an optional third parent the untracked files.

#include <algorithm>
#include <vector>

#include "git/merge/preservation_image.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge::preservation_image {
namespace {

// Marks a stash whose content does not have the expected form, as distinct from a failed libgit2
// call, which is reported as a Git error.
std::unexpected<model::ModelError> decode_refusal(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

// Copies the raw id, so the result stays valid after the tree that `oid` points into is freed.
ObjectIdBytes tree_oid_bytes(const git_oid& oid) {
    return {oid.id, oid.id + GIT_OID_RAWSZ};
}

// Walks with an explicit stack of open trees so that a deep tree cannot exhaust the call
// stack; each frame keeps its next entry, so leaves come out in the tree's own order.
Result<void> flatten_into(git_repository* repository, const git_tree* root, FlatTree& out) {
    // `owned` is empty for the root, which the caller keeps alive, and holds each subtree until
    // its frame is popped. `tree` is the pointer to read through in both cases.
    struct OpenTree {
        TreePtr owned;
        const git_tree* tree;
        std::string prefix;
        std::size_t next = 0;
    };
    std::vector<OpenTree> open;
    open.push_back(OpenTree{nullptr, root, "", 0});
    while (!open.empty()) {
        OpenTree& top = open.back();
        if (top.next >= git_tree_entrycount(top.tree)) {
            open.pop_back();
            continue;
        }
        // `next` moves on before any descent, so the parent resumes at the following entry once
        // the subtree is popped. It also has to happen before the push below, which may reallocate
        // the vector and leave `top` dangling.
        const git_tree_entry* entry = git_tree_entry_byindex(top.tree, top.next++);
        const std::string name = git_tree_entry_name(entry);
        std::string path = top.prefix.empty() ? name : top.prefix + "/" + name;
        const git_oid* id = git_tree_entry_id(entry);
        // Only leaves are recorded, so an empty subtree leaves no trace. A gitlink has the commit
        // type, so it is kept as a leaf and not entered.
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
            git_tree* subtree = nullptr;
            if (git_tree_lookup(&subtree, repository, id) < 0) {
                return std::unexpected(git_error());
            }
            TreePtr owned(subtree);
            open.push_back(OpenTree{std::move(owned), subtree, std::move(path), 0});
            continue;
        }
        // The raw mode is the one stored in the tree; the other libgit2 accessor normalizes it,
        // which would hide a difference in recorded bits.
        const auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry));
        if (!out.emplace(std::move(path), TreeImage{tree_oid_bytes(*id), mode}).second) {
            return decode_refusal("duplicate tree path");
        }
    }
    return {};
}

Result<CommitPtr> lookup_stash_commit(git_repository* repository, const git_oid& id) {
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, repository, &id) < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(commit);
}

Result<CommitPtr> stash_parent(const git_commit* commit, unsigned int position) {
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, commit, position) < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(parent);
}

// The tree handle is needed only during the walk, because the flat map holds copies of paths, ids
// and modes.
Result<FlatTree> flatten_commit_tree(git_repository* repository, const git_commit* commit) {
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) < 0) {
        return std::unexpected(preservation_git_error(git_error().message()));
    }
    const TreePtr owned(tree);
    return flatten_tree(repository, tree);
}

void drop_private_paths(FlatTree& tree, const std::vector<std::string>& excluded) {
    std::erase_if(tree, [&](const auto& item) { return is_excluded(item.first, excluded); });
}

}  // namespace

// Returns a copy, so the caller can use and change it after the lock is released.
std::optional<WorktreeFile> KnownFiles::find(const ObjectIdBytes& blob_id) const {
    const std::lock_guard lock(mutex_);
    if (const auto found = blobs_.find(blob_id); found != blobs_.end()) {
        return found->second;
    }
    return std::nullopt;
}

void KnownFiles::keep(const ObjectIdBytes& blob_id, const WorktreeFile& file) {
    const std::lock_guard lock(mutex_);
    // Nothing is evicted: once full, further blobs are simply not remembered and get digested
    // again. An id already present keeps its first entry, which is sound because a blob id fixes
    // the content.
    if (blobs_.size() < capacity_) {
        blobs_.emplace(blob_id, file);
    }
}

std::optional<KnownFiles::Digest> KnownFiles::find(const Stamp& stamp) const {
    const std::lock_guard lock(mutex_);
    if (const auto found = files_.find(stamp); found != files_.end()) {
        return found->second;
    }
    return std::nullopt;
}

void KnownFiles::keep(const std::string& relative, const Stamp& stamp, const Digest& digest) {
    const std::lock_guard lock(mutex_);
    // A full table skips even the replacement of a stamp it already holds. The path is added only
    // together with a digest, which is what may_hold relies on.
    if (files_.size() < capacity_) {
        files_.insert_or_assign(stamp, digest);
        paths_.insert(relative);
    }
}

// False means no digest was kept under this path. True promises less: the file may have a
// different stamp by now, so find still has to be asked.
bool KnownFiles::may_hold(const std::string& relative) const {
    const std::lock_guard lock(mutex_);
    return paths_.contains(relative);
}

std::optional<GitPreservationStashEvidence> KnownFiles::find_stash(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    if (const auto found = stashes_.find(key); found != stashes_.end()) {
        return found->second;
    }
    return std::nullopt;
}

void KnownFiles::keep_stash(const std::string& key, const GitPreservationStashEvidence& evidence) {
    const std::lock_guard lock(mutex_);
    if (stashes_.size() < capacity_) {
        stashes_.insert_or_assign(key, evidence);
    }
}

// Turns one tree leaf into its working-tree form by mode. A gitlink is answered first from its id
// alone, since that id names a commit of another repository and there is no blob to read.
Result<WorktreeImage> TreeForms::of(const TreeImage& leaf) {
    if (leaf.mode == 0160000) {
        return WorktreeGitlink{leaf.object_id};
    }
    // Any execute bit counts: 0100755 & 0111 is 0111, while 0100644 & 0111 is 0.
    const bool executable = (leaf.mode & 0111) != 0;
    if (leaf.mode != 0120000) {
        // The executable flag belongs to the tree entry and not to the blob, so it is set afresh
        // on the cached copy; the same blob may be executable at one path and not at another.
        // Symlinks skip the cache because it holds only regular-file forms.
        if (auto file = known_->find(leaf.object_id)) {
            file->executable = executable;
            return *file;
        }
    }
    git_oid id;
    // git_oid_fromraw reads a fixed number of bytes, so the length must be checked before the
    // call.
    if (leaf.object_id.size() != GIT_OID_RAWSZ || git_oid_fromraw(&id, leaf.object_id.data()) < 0) {
        return decode_refusal("unsupported Git object-id length");
    }
    // Digested where libgit2 holds the blob, never copied.
    const HeldBlob blob = QVT_TRY(held_blob(repository_, id));
    // A view into the held blob, which must therefore stay alive until the link target is copied
    // or the file digested.
    const std::string_view content = blob.bytes;
    if (leaf.mode == 0120000) {
        return WorktreeSymlink{std::string(content)};
    }
    WorktreeFile file = QVT_TRY(file_of(content, executable));
    known_->keep(leaf.object_id, file);
    return file;
}

model::ModelError preservation_git_error(std::string message) {
    return model::ModelError(model::ErrorCode::GitCommandFailed, std::move(message));
}

Result<FlatTree> flatten_tree(git_repository* repository, const git_tree* tree) {
    FlatTree out;
    QVT_TRY(flatten_into(repository, tree, out));
    return out;
}

std::string preservation_stash_message(const std::string& preservation_id) {
    return "qvt:stash_" + preservation_id + ": merge preservation";
}

// Accepts the bare message or the form Git gives a named stash. For "On main: M" the rest is
// "main: M", the separator is at 4, and what follows from 6 must equal M. Branch names cannot
// contain a colon, so the first ": " ends the branch part. An empty branch part is refused.
bool canonical_stash_message(std::string_view recorded, std::string_view expected) {
    if (recorded == expected) {
        return true;
    }
    if (recorded.size() < 3 || !recorded.starts_with("On ")) {
        return false;
    }
    const std::string_view rest = recorded.substr(3);
    const auto separator = rest.find(": ");
    return separator != std::string_view::npos && separator != 0 && rest.substr(separator + 2) == expected;
}

Result<GitPreservationStashEvidence> decode_stash(git_repository* repository, const git_oid& stash_id,
                                                  const std::string& expected_message, KnownFiles* known) {
    // The message is part of the key because it is stored in the evidence. The newline cannot
    // occur in the hex id, so the two parts cannot run together.
    const std::string key = oid_hex(stash_id) + '\n' + expected_message;
    if (known != nullptr) {
        if (auto kept = known->find_stash(key)) {
            return *std::move(kept);
        }
    }
    const auto stash = QVT_TRY(lookup_stash_commit(repository, stash_id));
    const unsigned int parents = git_commit_parentcount(stash.get());
    // Two parents mean no untracked files were recorded, three mean they were. Any other count is
    // refused before a parent is read.
    if (parents != 2 && parents != 3) {
        return decode_refusal("preservation stash has an unknown parent layout");
    }
    const auto base = QVT_TRY(stash_parent(stash.get(), 0));
    const auto index_commit = QVT_TRY(stash_parent(stash.get(), 1));
    const auto excluded = raw_excluded_paths({});
    FlatTree base_map = QVT_TRY(flatten_commit_tree(repository, base.get()));
    FlatTree index_map = QVT_TRY(flatten_commit_tree(repository, index_commit.get()));
    FlatTree worktree_map = QVT_TRY(flatten_commit_tree(repository, stash.get()));
    FlatTree untracked_map;
    if (parents == 3) {
        const auto untracked_commit = QVT_TRY(stash_parent(stash.get(), 2));
        untracked_map = QVT_TRY(flatten_commit_tree(repository, untracked_commit.get()));
    }
    // Has to run before the image is built and the maps are compared; otherwise a change to an
    // excluded path alone would set a flag or alter the digest.
    for (FlatTree* map : {&base_map, &index_map, &worktree_map, &untracked_map}) {
        drop_private_paths(*map, excluded);
    }

    Image image;
    TreeForms forms(repository, known);
    // A path in the index but not in the working-tree map keeps an empty worktree side, which
    // records a file deleted from the checkout.
    for (const auto& [path, leaf] : index_map) {
        ImageEntry entry;
        entry.index.push_back(IndexImage{leaf.object_id, leaf.mode, 0, 0});
        if (const auto found = worktree_map.find(path); found != worktree_map.end()) {
            entry.worktree = QVT_TRY(forms.of(found->second));
        }
        image.emplace(path, std::move(entry));
    }
    // Adds paths the index lacks, with an empty index side. The working-tree map goes first, so
    // its entry stands if the untracked map has the same path.
    for (const FlatTree* map : {&worktree_map, &untracked_map}) {
        for (const auto& [path, leaf] : *map) {
            if (!image.contains(path)) {
                image.emplace(path, ImageEntry{{}, QVT_TRY(forms.of(leaf))});
            }
        }
    }
    // The flags come from whole-map comparisons: a staged edit that the working tree also holds
    // gives staged true and unstaged false.
    const bool staged = base_map != index_map;
    const bool unstaged = index_map != worktree_map;
    const bool untracked = !untracked_map.empty();
    const GitPreservationImage digest = QVT_TRY(encode(image, staged, unstaged, untracked));
    // Stores the expected message, not the recorded one, so the "On main: " prefix does not enter
    // the evidence.
    GitPreservationStashEvidence evidence{oid_hex(stash_id),    expected_message, oid_hex(*git_commit_id(base.get())),
                                          digest.preimage_sha256, staged,           unstaged,
                                          untracked};
    // Reached only after every step succeeded, so a failed decode is never cached and is tried
    // again next time.
    if (known != nullptr) {
        known->keep_stash(key, evidence);
    }
    return evidence;
}

// Returns evidence for each matching stash in stash-list order, and an empty list when none
// matches. One matching stash that cannot be decoded fails the whole call.
Result<std::vector<GitPreservationStashEvidence>> decode_stashes(const std::string& path,
                                                                 const std::string& preservation_id,
                                                                 KnownFiles* known) {
    auto repository = QVT_TRY(open_repo(path));
    const std::string expected = preservation_stash_message(preservation_id);
    struct Listed {
        git_oid id;
        std::string message;
    };
    std::vector<Listed> listed;
    // Without captures the lambda converts to the C callback type, so the vector travels through
    // `payload`. Id and message are copied because libgit2 lends them only for the call; returning
    // 0 keeps the iteration going.
    const auto collect = [](std::size_t, const char* message, const git_oid* id, void* payload) -> int {
        static_cast<std::vector<Listed>*>(payload)->push_back(Listed{*id, message != nullptr ? message : ""});
        return 0;
    };
    if (git_stash_foreach(repository.get(), collect, &listed) < 0) {
        return std::unexpected(git_error());
    }
    std::vector<GitPreservationStashEvidence> evidence;
    for (const Listed& stash : listed) {
        if (canonical_stash_message(stash.message, expected)) {
            evidence.push_back(QVT_TRY(decode_stash(repository.get(), stash.id, expected, known)));
        }
    }
    return evidence;
}

}  // namespace qvt::git::merge::preservation_image
