// Preservation stashes: a participant's uncommitted work put into a native stash whose message
// names the preservation, so that it survives the merge and is found again without any other
// record. The checked form acts only on the exact checkout whose pre-image digest the journal
// persisted, re-reads everything right before the native write, and verifies the stash after.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/strings.hpp"
#include "git/merge/preservation.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/merge/recovery_support.hpp"
#include "git/merge/unfiltered_paths.hpp"
#include "git/case_names.hpp"
#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_guard.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git::merge::preservation {
namespace {

namespace image = preservation_image;

std::unexpected<model::ModelError> stash_refusal(model::ErrorCode code, std::string message) {
    return model::fail(code, std::move(message));
}

std::unexpected<model::ModelError> evidence_mismatch(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

std::vector<GitStashEntry> stashes_of(const std::vector<GitStashEntry>& all, const std::string& message) {
    std::vector<GitStashEntry> kept;
    std::copy_if(all.begin(), all.end(), std::back_inserter(kept),
                 [&](const GitStashEntry& entry) { return image::canonical_stash_message(entry.message, message); });
    return kept;
}

bool eligible_work(const GitStatus& status, bool include_untracked) {
    return status.staged > 0 || status.unstaged > 0 || (include_untracked && status.untracked > 0);
}

bool holds_work(const GitPreservationImage& capture) {
    return capture.staged || capture.unstaged || capture.untracked;
}

// --- The native stash the preservation writes --------------------------------------------------
//
// The commits are git's own stash layout: the index commit on HEAD, the untracked files' commit
// without a parent, and the work-tree commit on HEAD, the index commit and the untracked files'
// commit. Every index shape git makes is taken as git's stash takes it: a gitlink is kept as the
// commit the index records (the submodule's own checkout is never read nor written), a rename, a
// path taken out of the index and a mode staged alone are the index as it stands.

Result<CommitPtr> head_commit_of(git_repository* repository) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repository, "HEAD^{commit}") < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(reinterpret_cast<git_commit*>(raw));
}

Result<git_oid> commit_of_tree(git_repository* repository, const git_signature* signature, const std::string& message,
                               const git_oid& tree_id, const std::vector<const git_commit*>& parents) {
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repository, &tree_id) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr tree(raw);
    git_oid id;
    std::vector<const git_commit*> list = parents;
    if (git_commit_create(&id, repository, nullptr, signature, signature, nullptr, message.c_str(), tree.get(),
                          list.size(), list.data()) < 0) {
        return std::unexpected(git_error());
    }
    return id;
}

Result<CommitPtr> lookup_commit(git_repository* repository, const git_oid& id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repository, &id) < 0) {
        return std::unexpected(git_error());
    }
    return CommitPtr(raw);
}

bool trusts_file_mode(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        git_error_clear();
        return true;
    }
    int value = 1;
    if (git_config_get_bool(&value, raw, "core.filemode") < 0) {
        git_error_clear();
        value = 1;
    }
    git_config_free(raw);
    return value != 0;
}

// The blob of the regular file at `full`, whose path no filter reaches: its bytes streamed into the
// object database as they are, as libgit2 writes an unfiltered file, without libgit2's attribute
// lookup for the path (which resolves the path's directory again for each file). A file whose
// length moves while it is read is refused, as libgit2 refuses it.
Result<git_oid> unfiltered_blob(git_repository* repository, const filesystem::FileSystem& file_system,
                                const std::filesystem::path& full, std::vector<std::uint8_t>& buffer) {
    auto file = file_system.open_file(full);
    if (!file) {
        return std::unexpected(filesystem::io_error(file.error()));
    }
    auto length = file_system.file_len(*file);
    if (!length) {
        return std::unexpected(filesystem::io_error(length.error()));
    }
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_odb, git_odb_free> odb(odb_raw);
    git_odb_stream* stream_raw = nullptr;
    if (git_odb_open_wstream(&stream_raw, odb.get(), *length, GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error());
    }
    const Libgit2Ptr<git_odb_stream, git_odb_stream_free> stream(stream_raw);
    std::uint64_t written = 0;
    while (written < *length) {
        auto count = file_system.read_at(*file, written, buffer);
        if (!count) {
            return std::unexpected(filesystem::io_error(count.error()));
        }
        if (*count == 0) {
            break;
        }
        const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(*count, *length - written));
        if (git_odb_stream_write(stream.get(), reinterpret_cast<const char*>(buffer.data()), taken) < 0) {
            return std::unexpected(git_error());
        }
        written += taken;
    }
    if (written != *length) {
        return model::fail(model::ErrorCode::GitCommandFailed,
                           "file changed before we could read it: '" + full.string() + "'");
    }
    git_oid id;
    if (git_odb_stream_finalize_write(&id, stream.get()) < 0) {
        return std::unexpected(git_error());
    }
    return id;
}

// The index entry git's stash records for the work-tree form at `relative`, its blob written as
// `git add` writes it; none where the work tree holds no file or link there. A file whose path
// `unfiltered` is certain no filter reaches is streamed in as it is.
Result<std::optional<git_index_entry>> workdir_entry(git_repository* repository,
                                                     const filesystem::FileSystem& file_system,
                                                     const std::filesystem::path& workdir, const char* relative,
                                                     const git_index_entry* tracked, bool trust_mode,
                                                     UnfilteredPaths& unfiltered, std::vector<std::uint8_t>& buffer) {
    auto metadata = file_system.metadata(workdir / relative);
    if (!metadata) {
        const filesystem::IoErrorKind kind = metadata.error().kind();
        if (kind == filesystem::IoErrorKind::NotFound || kind == filesystem::IoErrorKind::NotADirectory) {
            return std::optional<git_index_entry>{};
        }
        return std::unexpected(filesystem::io_error(metadata.error()));
    }
    if (metadata->kind != filesystem::FsKind::File && metadata->kind != filesystem::FsKind::Symlink) {
        return std::optional<git_index_entry>{};
    }
    git_index_entry entry{};
    entry.path = relative;
    if (metadata->kind == filesystem::FsKind::Symlink) {
        entry.mode = GIT_FILEMODE_LINK;
    } else if (!trust_mode && tracked != nullptr &&
               (tracked->mode == GIT_FILEMODE_BLOB || tracked->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
        entry.mode = tracked->mode;
    } else {
        entry.mode = metadata->executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    }
    entry.file_size = static_cast<std::uint32_t>(metadata->len);
    if (metadata->kind == filesystem::FsKind::File && QVT_TRY(unfiltered.certain(relative))) {
        entry.id = QVT_TRY(unfiltered_blob(repository, file_system, workdir / relative, buffer));
    } else if (git_blob_create_from_workdir(&entry.id, repository, relative) < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<git_index_entry>{entry};
}

// A tracked file `list` still finds changed that passes through a filter driver only Git runs (the
// status takes back those Git stages as their index entry) is refused before anything is written:
// its bytes would be kept here unfiltered.
Result<void> refuse_changes_through_filters(git_repository* repository, const CaseStatusList& list) {
    ForeignFilters drivers(repository);
    for (const git_status_entry* status : list.entries) {
        if (status->index_to_workdir == nullptr || (status->status & GIT_STATUS_WT_MODIFIED) == 0) {
            continue;
        }
        const char* path = status->index_to_workdir->new_file.path;
        if (path == nullptr) {
            continue;
        }
        if (const auto driver = QVT_TRY(drivers.of(path))) {
            return image::filtered_change_refusal(path, *driver, image::LiveUse::Preserve,
                                                  "so its stash here would keep it unfiltered; nothing was stashed");
        }
    }
    return {};
}

struct SavedStash {
    git_oid id;
    CommitPtr base;
    // The untracked files the stash holds, which the reset takes away.
    std::vector<std::string> untracked;
    // The tracked paths the reset writes back.
    std::vector<std::string> tracked;
};

// The tracked paths of `list` (either side of a change staged or not), but those in `left`: what a
// reset writes back when Git sees the paths in `left` unchanged. Every other path of the base is
// the same in the index and the work tree, so the reset need not look at it again.
std::vector<std::string> paths_written_back(const CaseStatusList& list, const std::set<std::string>& left) {
    std::set<std::string> paths;
    for (const git_status_entry* status : list.entries) {
        if ((static_cast<unsigned>(status->status) & ~static_cast<unsigned>(GIT_STATUS_WT_NEW)) == 0) {
            continue;
        }
        for (const git_diff_delta* delta : {status->head_to_index, status->index_to_workdir}) {
            if (delta == nullptr) {
                continue;
            }
            for (const char* path : {delta->old_file.path, delta->new_file.path}) {
                if (path != nullptr && !left.contains(path)) {
                    paths.insert(path);
                }
            }
        }
    }
    return std::vector<std::string>(paths.begin(), paths.end());
}

// Writes the stash commits of the checkout and points `refs/stash` at the work-tree commit, its
// ref-log entry `On <branch>: <message>`; changes nothing in the work tree or the index.
Result<SavedStash> write_stash(git_repository* repository, const filesystem::FileSystem& file_system,
                               UnfilteredPaths& unfiltered,
                               const git_signature* signature, const std::string& message, bool include_untracked) {
    CommitPtr base = QVT_TRY(head_commit_of(repository));
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ReferencePtr head(head_raw);
    const char* branch = git_reference_shorthand(head.get());
    const char* summary = git_commit_summary(base.get());
    const std::string on = std::string(branch != nullptr ? branch : "(no branch)") + ": " +
                           oid_hex(*git_commit_id(base.get())).substr(0, 7) + " " + (summary != nullptr ? summary : "");
    const std::string stash_message = "On " + std::string(branch != nullptr ? branch : "(no branch)") + ": " + message;

    auto index = QVT_TRY(repository_index_of(repository));
    const char* workdir_raw = git_repository_workdir(repository);
    if (workdir_raw == nullptr) {
        return model::fail(model::ErrorCode::GitCommandFailed, "cannot stash changes in a bare repository");
    }
    const std::filesystem::path workdir = workdir_raw;

    git_status_options options;
    if (git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION) < 0) {
        return std::unexpected(git_error());
    }
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = include_untracked ? (GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS) : 0;
    // The untracked files git's own stash takes: a case twin of a tracked file is none of them.
    const CaseStatusList list = QVT_TRY(status_as_git(repository, options, &file_system));

    QVT_TRY(refuse_changes_through_filters(repository, list));
    const std::set<std::string>& unchanged = list.unchanged_through_filters;

    git_oid index_tree;
    if (git_index_write_tree(&index_tree, index.get()) < 0) {
        return std::unexpected(git_error());
    }
    const git_oid index_id =
        QVT_TRY(commit_of_tree(repository, signature, "index on " + on + "\n", index_tree, {base.get()}));
    const CommitPtr index_commit = QVT_TRY(lookup_commit(repository, index_id));

    std::vector<std::string> untracked_paths;
    const bool trust_mode = trusts_file_mode(repository);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);

    git_index* worktree_raw = nullptr;
    git_index* untracked_raw = nullptr;
    if (git_index_new(&worktree_raw) < 0) {
        return std::unexpected(git_error());
    }
    const IndexPtr worktree(worktree_raw);
    if (git_index_new(&untracked_raw) < 0) {
        return std::unexpected(git_error());
    }
    const IndexPtr untracked(untracked_raw);
    const std::size_t tracked_count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < tracked_count; ++i) {
        if (git_index_add(worktree.get(), git_index_get_byindex(index.get(), i)) < 0) {
            return std::unexpected(git_error());
        }
    }
    for (const git_status_entry* status : list.entries) {
        if (status->index_to_workdir == nullptr) {
            continue;
        }
        const git_diff_delta& delta = *status->index_to_workdir;
        const char* path = delta.new_file.path != nullptr ? delta.new_file.path : delta.old_file.path;
        const unsigned bits = status->status;
        if ((bits & GIT_STATUS_WT_NEW) != 0) {
            // A repository of the user's inside this one stays where it is, as git's stash leaves it.
            if (!include_untracked || untracked_repository(bits, path)) {
                continue;
            }
            auto entry = QVT_TRY(
                workdir_entry(repository, file_system, workdir, path, nullptr, trust_mode, unfiltered, buffer));
            if (entry) {
                if (git_index_add(untracked.get(), &*entry) < 0) {
                    return std::unexpected(git_error());
                }
                untracked_paths.emplace_back(path);
            }
            continue;
        }
        // A submodule is the commit the index records, whatever it has checked out.
        if ((compared_status_bits(*status) & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE)) ==
            0) {
            continue;
        }
        const git_index_entry* tracked = git_index_get_bypath(index.get(), path, 0);
        auto entry =
            QVT_TRY(workdir_entry(repository, file_system, workdir, path, tracked, trust_mode, unfiltered, buffer));
        if (entry ? git_index_add(worktree.get(), &*entry) < 0 : git_index_remove(worktree.get(), path, 0) < 0) {
            return std::unexpected(git_error());
        }
    }

    std::vector<const git_commit*> parents{base.get(), index_commit.get()};
    CommitPtr untracked_commit;
    if (!untracked_paths.empty()) {
        git_oid untracked_tree;
        if (git_index_write_tree_to(&untracked_tree, untracked.get(), repository) < 0) {
            return std::unexpected(git_error());
        }
        const git_oid untracked_id =
            QVT_TRY(commit_of_tree(repository, signature, "untracked files on " + on + "\n", untracked_tree, {}));
        untracked_commit = QVT_TRY(lookup_commit(repository, untracked_id));
        parents.push_back(untracked_commit.get());
    }
    git_oid worktree_tree;
    if (git_index_write_tree_to(&worktree_tree, worktree.get(), repository) < 0) {
        return std::unexpected(git_error());
    }
    const git_oid stash_id =
        QVT_TRY(commit_of_tree(repository, signature, stash_message + "\n", worktree_tree, parents));
    QVT_TRY(point_stash_ref(repository, stash_id, stash_message));
    return SavedStash{stash_id, std::move(base), std::move(untracked_paths), paths_written_back(list, unchanged)};
}

// Whether no filter of libgit2's applies to any of `paths`, none of them an attribute file.
Result<bool> written_unfiltered(UnfilteredPaths& unfiltered, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (UnfilteredPaths::names_attribute_file(path) || !QVT_TRY(unfiltered.certain(path))) {
            return false;
        }
    }
    return true;
}

// The checkout put back at the stash's base once its work is in the stash, as `git clean` of the
// untracked files the stash holds and `git reset --hard` put it: exactly those untracked files
// removed (with the directories they leave empty), every tracked file written through the
// work-tree writer, the index the commit's tree. A gitlink the commit does not hold leaves the
// index first: its submodule's checkout stays where it is, a repository of the user's, as every
// other one inside the checkout does.
Result<void> reset_after_stash(git_repository* repository, const filesystem::FileSystem& file_system,
                               UnfilteredPaths& unfiltered, const SavedStash& saved) {
    const std::filesystem::path workdir = git_repository_workdir(repository);
    for (const std::string& path : saved.untracked) {
        if (auto removed = file_system.remove_file(workdir / path);
            !removed && removed.error().kind() != filesystem::IoErrorKind::NotFound) {
            return std::unexpected(filesystem::io_error(removed.error()));
        }
        // A directory left empty goes too; one that still holds anything stays, as it is.
        for (std::filesystem::path parent = std::filesystem::path(path).parent_path(); !parent.empty();
             parent = parent.parent_path()) {
            if (!file_system.remove_directory(workdir / parent)) {
                break;
            }
        }
    }
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, saved.base.get()) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr tree(tree_raw);
    auto index = QVT_TRY(repository_index_of(repository));
    QVT_TRY(drop_gitlinks_absent_from(index.get(), tree.get()));
    {
        // A case twin the stash did not take stays where it is, as git's stash leaves it.
        const CaseNames names = QVT_TRY(CaseNames::of(repository));
        WorktreeWriter writer(repository);
        // A file Git sees unchanged stays as it is, as git's reset leaves it, also where libgit2
        // would write it without the filter only Git runs.
        std::vector<char*> listed;
        for (const std::string& path : saved.tracked) {
            listed.push_back(const_cast<char*>(path.c_str()));
        }
        git_checkout_options options = writer.checkout_options(GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH);
        options.paths = git_strarray{listed.data(), listed.size()};
        // libgit2 looks up each written file's attributes afresh; where no filter can apply to any path
        // written back (and no attribute file is among them) the blobs go out as they are, as the filters
        // would leave them.
        options.disable_filters = QVT_TRY(written_unfiltered(unfiltered, saved.tracked)) ? 1 : 0;
        // Measured against the index rather than the base's tree, whose entries carry no size, a file
        // whose size changed is seen changed without being read and hashed once more.
        options.baseline_index = index.get();
        if (!listed.empty() &&
            git_checkout_tree(repository, reinterpret_cast<const git_object*>(saved.base.get()), &options) < 0) {
            return std::unexpected(writer.failure());
        }
        QVT_TRY(writer.finish());
    }
    if (git_index_read_tree(index.get(), tree.get()) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(record_stat_of_unstated_entries(repository, index.get()));
    if (git_index_write(index.get()) < 0) {
        return std::unexpected(index_write_error(index.get()));
    }
    return {};
}

// Two work-tree forms as the pre-image tells them apart: a file by its length, digest and
// executable bit, whichever reading named its blob.
bool same_form(const std::optional<image::WorktreeImage>& a, const std::optional<image::WorktreeImage>& b) {
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    const auto* file_a = std::get_if<image::WorktreeFile>(&*a);
    const auto* file_b = std::get_if<image::WorktreeFile>(&*b);
    if (file_a != nullptr && file_b != nullptr) {
        return file_a->size == file_b->size && file_a->sha256 == file_b->sha256 &&
               file_a->executable == file_b->executable;
    }
    return *a == *b;
}

Result<image::FlatTree> leaves_of(git_repository* repository, const git_commit* commit,
                                  const std::vector<std::string>& excluded) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr tree(raw);
    image::FlatTree leaves = QVT_TRY(image::flatten_tree(repository, tree.get()));
    std::erase_if(leaves, [&](const auto& leaf) { return image::is_excluded(leaf.first, excluded); });
    return leaves;
}

const image::TreeImage* leaf_at(const image::FlatTree& leaves, const std::string& path) {
    const auto found = leaves.find(path);
    return found == leaves.end() ? nullptr : &found->second;
}

bool same_leaf(const image::TreeImage* a, const image::TreeImage* b) {
    return a == nullptr || b == nullptr ? a == b : *a == *b;
}

// The stash `stash_id`, made on the checkout's HEAD, whose reset after the save a stop cut short:
// every path's index entry and work-tree form is still the stash's or already its base's, and the
// checkout holds nothing else. Nothing there is then kept anywhere but in the stash, and what is
// left of the reset is the one `reset_after_stash` makes for the stash: the stash, its base and
// the paths that reset removes and writes back. None where the checkout is anything else; where
// HEAD is the stash's base, `beside` (when given) takes the paths held otherwise.
Result<std::optional<SavedStash>> reset_cut_short(git_repository* repository, const filesystem::FileSystem& file_system,
                                                  const std::string& path, const git_oid& stash_id,
                                                  image::KnownFiles* known, std::vector<std::string>* beside = nullptr) {
    const CommitPtr stash = QVT_TRY(lookup_commit(repository, stash_id));
    const unsigned parents = git_commit_parentcount(stash.get());
    if (parents != 2 && parents != 3) {
        return std::optional<SavedStash>{};
    }
    const auto parent = [&](unsigned position) -> Result<CommitPtr> {
        git_commit* raw = nullptr;
        if (git_commit_parent(&raw, stash.get(), position) < 0) {
            return std::unexpected(git_error());
        }
        return CommitPtr(raw);
    };
    CommitPtr base = QVT_TRY(parent(0));
    const CommitPtr head = QVT_TRY(head_commit_of(repository));
    if (git_oid_equal(git_commit_id(head.get()), git_commit_id(base.get())) == 0) {
        return std::optional<SavedStash>{};
    }
    const std::vector<std::string> excluded = image::raw_excluded_paths({});
    const image::FlatTree based = QVT_TRY(leaves_of(repository, base.get(), excluded));
    const CommitPtr index_commit = QVT_TRY(parent(1));
    const image::FlatTree indexed = QVT_TRY(leaves_of(repository, index_commit.get(), excluded));
    const image::FlatTree worked = QVT_TRY(leaves_of(repository, stash.get(), excluded));
    image::FlatTree untracked_leaves;
    if (parents == 3) {
        const CommitPtr untracked_commit = QVT_TRY(parent(2));
        untracked_leaves = QVT_TRY(leaves_of(repository, untracked_commit.get(), excluded));
    }
    const image::FlatTree& untracked = untracked_leaves;
    const image::LiveCapture live = QVT_TRY(
        image::live_entries_in(repository, file_system, path, true, nullptr, excluded, image::LiveUse::Preserve, known));

    std::set<std::string> paths;
    for (const auto& [at, entry] : live.image) paths.insert(at);
    for (const image::FlatTree* leaves : {&based, &indexed, &worked, &untracked}) {
        for (const auto& [at, leaf] : *leaves) paths.insert(at);
    }
    image::TreeForms forms(repository, known);
    const auto form_of = [&](const image::TreeImage* leaf) -> Result<std::optional<image::WorktreeImage>> {
        if (leaf == nullptr) {
            return std::optional<image::WorktreeImage>{};
        }
        return std::optional<image::WorktreeImage>{QVT_TRY(forms.of(*leaf))};
    };
    const auto index_form = [](const image::TreeImage* leaf) {
        std::vector<image::IndexImage> entries;
        if (leaf != nullptr) {
            entries.push_back(image::IndexImage{leaf->object_id, leaf->mode, 0, 0});
        }
        return entries;
    };
    SavedStash saved{stash_id, std::move(base), {}, {}};
    bool own = true;
    const auto held_otherwise = [&](const std::string& at) {
        own = false;
        if (beside != nullptr) beside->push_back(at);
        return beside == nullptr;
    };
    for (const std::string& at : paths) {
        const auto seen = live.image.find(at);
        const std::vector<image::IndexImage> live_index =
            seen != live.image.end() ? seen->second.index : std::vector<image::IndexImage>{};
        const std::optional<image::WorktreeImage> live_form =
            seen != live.image.end() ? seen->second.worktree : std::nullopt;
        const image::TreeImage* in_base = leaf_at(based, at);
        const image::TreeImage* in_index = leaf_at(indexed, at);
        const image::TreeImage* in_worktree = leaf_at(worked, at);
        const image::TreeImage* in_untracked = leaf_at(untracked, at);
        if (live_index != index_form(in_index) && live_index != index_form(in_base)) {
            if (held_otherwise(at)) return std::optional<SavedStash>{};
            continue;
        }
        const std::optional<image::WorktreeImage> stashed =
            QVT_TRY(form_of(in_worktree != nullptr ? in_worktree : in_untracked));
        const std::optional<image::WorktreeImage> committed = QVT_TRY(form_of(in_base));
        if (!same_form(live_form, stashed) && !same_form(live_form, committed)) {
            if (held_otherwise(at)) return std::optional<SavedStash>{};
            continue;
        }
        if (in_untracked != nullptr && in_index == nullptr) {
            saved.untracked.push_back(at);
        } else if (!same_leaf(in_base, in_index) || !same_leaf(in_base, in_worktree)) {
            saved.tracked.push_back(at);
        }
    }
    if (!own) {
        return std::optional<SavedStash>{};
    }
    return std::optional<SavedStash>{std::move(saved)};
}

// The stash `made` verified once its checkout is reset: the one stash of the preservation, its
// identity the persisted action's, and nothing of the work left in the checkout.
Result<GitStashPushResult> verified_stash(const filesystem::FileSystem& file_system, const std::string& path,
                                          const GitCheckedPreservationInputs& inputs, const git_oid& made,
                                          image::KnownFiles* known) {
    const std::string message = image::preservation_stash_message(inputs.preservation_id);
    const std::string stash_text = oid_hex(made);
    const auto after = QVT_TRY(image::decode_stashes(path, inputs.preservation_id, known));
    const GitPreservationImage left = QVT_TRY(image::capture(file_system, path, inputs.include_untracked, known));
    const bool exact = after.size() == 1 && after.front().stash_object_id == stash_text &&
                       after.front().message == message && after.front().head_commit == inputs.head_commit &&
                       after.front().preimage_sha256 == inputs.preimage_sha256 && !holds_work(left);
    if (!exact) {
        return evidence_mismatch("preservation stash failed exact post-mutation verification");
    }
    return GitStashPushResult{stash_text, message, left};
}

// Whether the newest entry of `refs/stash`'s log names `stash`: where the reference is elsewhere,
// the save stopped between the two. A stash listed further down stays listed where it is.
Result<bool> newest_stash_entry_is(git_repository* repository, const git_oid& stash) {
    git_reflog* raw = nullptr;
    if (git_reflog_read(&raw, repository, "refs/stash") < 0) {
        return std::unexpected(git_error());
    }
    const ReflogPtr log(raw);
    return git_reflog_entrycount(log.get()) > 0 &&
           git_oid_equal(git_reflog_entry_id_new(git_reflog_entry_byindex(log.get(), 0)), &stash) != 0;
}

// The rest of the step a stop cut short once the checkout's own stash `done` was recorded, as the
// save would have ended it: `refs/stash` on the stash (a stop between its log entry and the
// reference leaves the reference behind, the log already listing the stash), then the reset of
// the checkout. A checkout holding anything but the stash's work and its base's files is refused,
// nothing written.
Result<GitStashPushResult> finish_cut_short_reset(git_repository* repository, const filesystem::FileSystem& file_system,
                                                  const std::string& path, const GitCheckedPreservationInputs& inputs,
                                                  const GitPreservationStashEvidence& done, image::KnownFiles* known) {
    const git_oid stash = QVT_TRY(parse_commit(repository, done.stash_object_id));
    const std::optional<SavedStash> saved = QVT_TRY(reset_cut_short(repository, file_system, path, stash, known));
    if (!saved) {
        return evidence_mismatch("native preservation stash is missing, duplicated, or disagrees with the persisted action");
    }
    QVT_TRY(require_no_obstacles(repository, nullptr, inputs.include_untracked));
    if (const std::optional<git_oid> target = stash_ref_target(repository);
        (!target || git_oid_equal(&*target, &stash) == 0) && QVT_TRY(newest_stash_entry_is(repository, stash))) {
        QVT_TRY(drop_unreferenced_stash_entries(repository));
        const CommitPtr made = QVT_TRY(lookup_commit(repository, stash));
        const char* summary = git_commit_summary(made.get());
        const ReflogStamp stamp = QVT_TRY(ReflogStamp::of(repository, {"refs/stash"}));
        QVT_TRY(point_stash_ref(repository, stash, summary != nullptr ? summary : ""));
        QVT_TRY(stamp.sign_added(repository, inputs.signed_at_ms));
    }
    UnfilteredPaths unfiltered(repository, file_system);
    QVT_TRY(reset_after_stash(repository, file_system, unfiltered, *saved));
    return verified_stash(file_system, path, inputs, stash, known);
}

}  // namespace

Result<std::optional<std::vector<std::string>>> paths_beside_preservation_stash(const filesystem::FileSystem& file_system,
                                                                               const std::string& path,
                                                                               const std::string& stash_object_id,
                                                                               image::KnownFiles* known) {
    auto repository = QVT_TRY(open_repo(path));
    const git_oid stash = QVT_TRY(parse_commit(repository.get(), stash_object_id));
    std::vector<std::string> beside;
    if (QVT_TRY(reset_cut_short(repository.get(), file_system, path, stash, known, &beside)) || !beside.empty()) {
        return std::optional<std::vector<std::string>>{std::move(beside)};
    }
    return std::optional<std::vector<std::string>>{};
}

Result<void> check_preservation_id(const std::string& preservation_id) {
    if (preservation_id.empty() ||
        !std::all_of(preservation_id.begin(), preservation_id.end(), base::is_portable_char)) {
        return stash_refusal(model::ErrorCode::InvalidRequest, "invalid merge preservation id '" + preservation_id + "'");
    }
    return {};
}

Result<GitStashPushResult> stash_for_merge_preservation(const GitRepository& backend, const std::string& path,
                                                        const GitPreservationInputs& inputs) {
    QVT_TRY(check_preservation_id(inputs.preservation_id));
    const std::string message = image::preservation_stash_message(inputs.preservation_id);
    const std::string unclean =
        "merge preservation requires a clean integration state and an index without unresolved entries";
    const GitStatus status = QVT_TRY(backend.status_with_options(path, false));
    if (status.conflicted > 0) {
        return stash_refusal(model::ErrorCode::MergeRecoveryRequired, unclean);
    }
    {
        auto repository = QVT_TRY(open_repo(path));
        if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) {
            return stash_refusal(model::ErrorCode::MergeRecoveryRequired, unclean);
        }
    }
    const auto kept = stashes_of(QVT_TRY(backend.stash_list(path)), message);
    if (kept.size() == 1) {
        if (status.dirty) {
            return stash_refusal(model::ErrorCode::MergeDrift,
                                 "repository contains new work after preservation stash '" + kept.front().oid + "'");
        }
        return GitStashPushResult{kept.front().oid, message};
    }
    if (kept.size() > 1) {
        return stash_refusal(model::ErrorCode::MergeRecoveryRequired,
                             "multiple native stashes use preservation id 'stash_" + inputs.preservation_id + "'");
    }
    if (!eligible_work(status, inputs.include_untracked)) {
        return stash_refusal(model::ErrorCode::MergeRecoveryRequired,
                             "repository has no eligible staged, unstaged, or untracked work to preserve");
    }
    const GitStashPushResult pushed =
        QVT_TRY(backend.stash_push(path, message, GitStashPushFlags{.include_untracked = inputs.include_untracked, .signed_at_ms = inputs.signed_at_ms}));
    const auto after = stashes_of(QVT_TRY(backend.stash_list(path)), message);
    if (std::none_of(after.begin(), after.end(), [&](const GitStashEntry& e) { return e.oid == pushed.oid; })) {
        return stash_refusal(model::ErrorCode::StashIncomplete,
                             "preservation stash '" + pushed.oid + "' was not verified after creation");
    }
    return pushed;
}

Result<GitStashPushResult> stash_for_merge_preservation_checked(const GitRepository& backend,
                                                                const filesystem::FileSystem& file_system,
                                                                const std::string& path,
                                                                const GitCheckedPreservationInputs& inputs,
                                                                image::KnownFiles* known) {
    QVT_TRY(check_preservation_id(inputs.preservation_id));
    auto repository = QVT_TRY(open_repo(path));
    const git_oid head = QVT_TRY(parse_commit(repository.get(), inputs.head_commit));
    const std::string branch_ref = "refs/heads/" + inputs.branch;
    QVT_TRY(require_attached_head(repository.get(), branch_ref, head));
    if (git_repository_state(repository.get()) != GIT_REPOSITORY_STATE_NONE) {
        return evidence_mismatch("preservation stash no longer has a clean native Git state");
    }
    const std::string message = image::preservation_stash_message(inputs.preservation_id);
    const GitStatus status = QVT_TRY(backend.status_with_options(path, false));
    if (status.conflicted > 0) {
        return evidence_mismatch("preservation stash has unresolved index entries");
    }

    const std::vector<GitStashEntry> listed = QVT_TRY(backend.stash_list(path));
    const auto decoded = QVT_TRY(image::decode_stashes(path, inputs.preservation_id, known));
    const GitPreservationImage captured = QVT_TRY(image::capture(file_system, path, inputs.include_untracked, known));
    const std::string disagree = "native preservation stash is missing, duplicated, or disagrees with the persisted action";
    if (decoded.size() == 1) {
        const GitPreservationStashEvidence& done = decoded.front();
        const bool ours = done.message == message && done.head_commit == inputs.head_commit &&
                          done.preimage_sha256 == inputs.preimage_sha256;
        if (ours && !holds_work(captured)) {
            return GitStashPushResult{done.stash_object_id, message, captured};
        }
        if (ours) {
            return finish_cut_short_reset(repository.get(), file_system, path, inputs, done, known);
        }
        return evidence_mismatch(disagree);
    }
    if (decoded.size() > 1) {
        return evidence_mismatch(disagree);
    }
    if (!eligible_work(status, inputs.include_untracked)) {
        return evidence_mismatch("repository has no eligible work matching the persisted stash action");
    }
    if (captured.preimage_sha256 != inputs.preimage_sha256 || !holds_work(captured)) {
        return evidence_mismatch("preservation checkout no longer matches the persisted stash preimage");
    }

    // The mutation boundary: the Git state the decision rested on is read again right before the
    // native write, to narrow the window in which another process could change it. The checkout was
    // captured just now, with nothing written since; the write reads it again as it stashes it, and
    // the stash it made is checked against the persisted pre-image after.
    auto signature = QVT_TRY(merge_signature_at(repository.get(), inputs.signed_at_ms));
    const std::string changed = "preservation checkout or stash set changed at the native mutation boundary";
    if (auto attached = require_attached_head(repository.get(), branch_ref, head); !attached) {
        if (attached.error().code() == model::ErrorCode::PreservationEvidenceMismatch) {
            return evidence_mismatch(changed);
        }
        return std::unexpected(std::move(attached).error());
    }
    if (QVT_TRY(backend.repository_state(path)) != GitRepositoryState::None) {
        return evidence_mismatch(changed);
    }
    if (QVT_TRY(backend.stash_list(path)) != listed || !QVT_TRY(image::decode_stashes(path, inputs.preservation_id, known)).empty()) {
        return evidence_mismatch(changed);
    }

    QVT_TRY(require_no_obstacles(repository.get(), nullptr, inputs.include_untracked));
    // Which paths no filter reaches, read once for the stash's reads and the reset's writes: between
    // them only the object database and the stash ref change, and the reset asks after it took away
    // the untracked files it stashed, so at most an attribute file already gone still counts.
    UnfilteredPaths unfiltered(repository.get(), file_system);
    // A save of this stash stopped between its log entry and its reference, where the reference
    // did not exist yet, left an entry git's list would show beside the one made now.
    QVT_TRY(drop_unreferenced_stash_entries(repository.get()));
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of(repository.get(), {"refs/stash"}));
    const SavedStash saved =
        QVT_TRY(write_stash(repository.get(), file_system, unfiltered, signature.get(), message, inputs.include_untracked));
    QVT_TRY(stamp.sign_added(repository.get(), inputs.signed_at_ms));
    QVT_TRY(reset_after_stash(repository.get(), file_system, unfiltered, saved));
    return verified_stash(file_system, path, inputs, saved.id, known);
}

}  // namespace qvt::git::merge::preservation
