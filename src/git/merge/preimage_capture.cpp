// The live side of the pre-image: the index as libgit2 reads it, the status list for the work
// flags and the untracked files, and the working tree read through the `FileSystem` service.

#include <algorithm>
#include <set>

#include "base/hex.hpp"
#include "base/strings.hpp"
#include "base/sha256_stream.hpp"
#include "git/merge/preservation_image.hpp"
#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge::preservation_image {
namespace {

constexpr std::string_view kCheckedArtifactsTree = ".qvt/checked-artifacts";
constexpr std::string_view kCatalogFinalTree = ".qvt/catalog-final";

std::unexpected<model::ModelError> capture_refusal(std::string message) {
    return model::fail(model::ErrorCode::PreservationEvidenceMismatch, std::move(message));
}

ObjectIdBytes oid_bytes(const git_oid& oid) {
    return {oid.id, oid.id + GIT_OID_RAWSZ};
}

std::string status_entry_path(const git_status_entry& entry) {
    const git_diff_delta* delta = entry.index_to_workdir != nullptr ? entry.index_to_workdir : entry.head_to_index;
    if (delta == nullptr) {
        return {};
    }
    const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    return path != nullptr ? path : "";
}

// A working-tree file read through in pieces of one buffer, so that neither its size nor the
// number of files sets what is held at once.
// For a comparison with a commit the file is named by its Git blob id, as Git hashes the bytes
// (no filter), else by its length and SHA-256.
Result<WorktreeFile> digest_file(const filesystem::FileSystem& file_system, const std::filesystem::path& full,
                                 bool executable, LiveUse use, std::vector<std::uint8_t>& buffer) {
    auto file = file_system.open_file(full);
    if (!file) {
        return std::unexpected(filesystem::io_error(file.error()));
    }
    auto length = file_system.file_len(*file);
    if (!length) {
        return std::unexpected(filesystem::io_error(length.error()));
    }
    base::Sha256Stream digest;
    base::Sha1Stream blob;
    const std::string header = "blob " + std::to_string(*length) + '\0';
    blob.update(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    std::uint64_t size = 0;
    for (;;) {
        auto count = file_system.read_at(*file, size, buffer);
        if (!count) {
            return std::unexpected(filesystem::io_error(count.error()));
        }
        if (*count == 0) {
            break;
        }
        (use == LiveUse::Compare ? blob.update(std::span(buffer).first(*count))
                                 : digest.update(std::span(buffer).first(*count)));
        size += *count;
    }
    if (use == LiveUse::Compare) {
        const auto id = blob.finish();
        if (!id) {
            return model::fail(model::ErrorCode::InternalError, "the Git blob id of a checkout file could not be computed");
        }
        // A file that changed length while it was read is named by no blob; it matches nothing.
        return WorktreeFile{0, {}, size == *length ? ObjectIdBytes(id->begin(), id->end()) : ObjectIdBytes{}, executable};
    }
    const auto sha256 = digest.finish();
    if (!sha256) {
        return model::fail(model::ErrorCode::InternalError, "SHA-256 of a pre-image entry could not be computed");
    }
    return WorktreeFile{size, *sha256, {}, executable};
}

Result<void> read_worktree_forms(const filesystem::FileSystem& file_system, const std::string& root, Image& image,
                                 LiveUse use) {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (auto& [relative, entry] : image) {
        std::stable_sort(entry.index.begin(), entry.index.end(),
                         [](const IndexImage& a, const IndexImage& b) { return a.stage < b.stage; });
        const std::filesystem::path full = std::filesystem::path(root) / relative;
        auto metadata = file_system.metadata(full);
        if (!metadata) {
            // A file or a link where a directory of tracked files was: as Git sees it, the tracked
            // file is deleted, and what stands in the directory's place is untracked.
            const filesystem::IoErrorKind kind = metadata.error().kind();
            if (kind == filesystem::IoErrorKind::NotFound ||
                (!entry.index.empty() && (kind == filesystem::IoErrorKind::NotADirectory ||
                                          kind == filesystem::IoErrorKind::FilesystemLoop))) {
                entry.worktree.reset();
                continue;
            }
            return std::unexpected(filesystem::io_error(metadata.error()));
        }
        switch (metadata->kind) {
        case filesystem::FsKind::File:
            entry.worktree = QVT_TRY(digest_file(file_system, full, metadata->executable, use, buffer));
            break;
        case filesystem::FsKind::Directory:
            if (!entry.index.empty() && entry.index.front().mode == 0160000) {
                // A submodule is its recorded commit, whatever it has checked out.
                entry.worktree = WorktreeGitlink{entry.index.front().object_id};
                break;
            }
            if (!entry.index.empty()) {
                // A directory the user put where a file is tracked: as Git sees it, the file is
                // deleted and what the directory holds is untracked, each file an entry of its own.
                entry.worktree.reset();
                break;
            }
            return capture_refusal("unsupported worktree file kind at '" + full.string() + "'");
        case filesystem::FsKind::Symlink: {
            auto target = file_system.link_target(full);
            if (!target) {
                return std::unexpected(filesystem::io_error(target.error()));
            }
            entry.worktree = WorktreeSymlink{target->native()};
            break;
        }
        default: {
            // Git keeps files, links and directories only: the way takes the tracked file back.
            const std::string removal = command_on_arguments("rm --", {relative});
            std::string way = "'" + base::shown_name(relative) +
                              "' is neither a file, a link nor a directory (a FIFO, socket or device), which Git "
                              "cannot keep; remove it";
            way += entry.index.empty() ? ", in the member: `" + removal + "`"
                                       : " and take the tracked file back from the index, in the member: `" +
                                             removal + "` then `" + command_on_paths("checkout", {relative}) + "`";
            return capture_refusal("unsupported worktree file kind at '" + full.string() + "': " + way +
                                   ", then run the command again");
        }
        }
    }
    return {};
}

}  // namespace

std::vector<std::string> raw_excluded_paths(const std::vector<std::string>& additional) {
    std::vector<std::string> excluded{std::string(kCheckedArtifactsTree), std::string(kCatalogFinalTree)};
    for (std::string path : additional) {
        while (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        excluded.push_back(std::move(path));
    }
    return excluded;
}

bool is_excluded(const std::string& path, const std::vector<std::string>& excluded) {
    return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& entry) {
        // An empty entry (a path made only of '/') excludes nothing.
        if (entry.empty()) {
            return false;
        }
        return path == entry || (path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/');
    });
}

Result<LiveCapture> live_entries(const filesystem::FileSystem& file_system, const std::string& path,
                                 bool include_untracked, const GitRootManagedForm* clean_form,
                                 const std::vector<std::string>& excluded, LiveUse use) {
    auto repository = QVT_TRY(open_repo(path));
    return live_entries_in(repository.get(), file_system, path, include_untracked, clean_form, excluded, use);
}

Result<LiveCapture> live_entries_in(git_repository* repository, const filesystem::FileSystem& file_system,
                                    const std::string& path, bool include_untracked,
                                    const GitRootManagedForm* clean_form, const std::vector<std::string>& excluded,
                                    LiveUse use) {
    auto index = QVT_TRY(repository_index_of(repository));
    LiveCapture live;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* raw = git_index_get_byindex(index.get(), i);
        if (raw == nullptr || is_excluded(raw->path, excluded)) {
            continue;
        }
        if (raw->flags > 0x3fff || raw->flags_extended != 0) {
            if (use == LiveUse::Compare) {
                // The flag hides the file's state from Git itself: nothing here can say whether the
                // checkout holds the commit, so the user is told which file and how to clear it.
                return model::fail(model::ErrorCode::DirtyMember,
                                   "index entry '" + std::string(raw->path) +
                                       "' is marked assume-valid, skip-worktree or intent-to-add, so the checkout "
                                       "cannot be compared with a commit; clear the mark (git update-index "
                                       "--no-assume-unchanged --no-skip-worktree, or stage the file) and run the "
                                       "command again");
            }
            return capture_refusal("assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable");
        }
        const auto stage = static_cast<std::uint8_t>(raw->flags >> 12);
        ImageEntry& entry = live.image[raw->path];
        if (std::any_of(entry.index.begin(), entry.index.end(),
                        [&](const IndexImage& image) { return image.stage == stage; })) {
            return capture_refusal("duplicate index path/stage");
        }
        entry.index.push_back(IndexImage{oid_bytes(raw->id), raw->mode, 0, stage});
    }

    std::set<std::string> managed;
    if (clean_form != nullptr) {
        managed = {clean_form->marker_index.path, clean_form->lock_index.path};
    }

    git_status_options options;
    if (git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION) < 0) {
        return std::unexpected(git_error());
    }
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Rename detection stays off in both directions: a rename is its deletion and its addition.
    options.flags = include_untracked ? (GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS) : 0;
    git_status_list* raw_list = nullptr;
    if (git_status_list_new(&raw_list, repository, &options) < 0) {
        return std::unexpected(git_error());
    }
    const StatusListPtr list(raw_list);
    const std::size_t entries = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < entries; ++i) {
        const git_status_entry* status = git_status_byindex(list.get(), i);
        if (status == nullptr) {
            continue;
        }
        const std::string entry_path = status_entry_path(*status);
        if (is_excluded(entry_path, excluded) || managed.contains(entry_path)) {
            continue;
        }
        const unsigned bits = status->status;
        if (untracked_repository(bits, entry_path)) {
            // A repository of the user's inside this one: no file of it, and git's reset and stash
            // leave it where it is, as every step here does.
            continue;
        }
        if ((bits & GIT_STATUS_CONFLICTED) != 0) {
            return capture_refusal("unresolved index entries are not preservable");
        }
        if ((bits & (GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                     GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE)) != 0) {
            live.staged = true;
        }
        if ((bits & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE |
                     GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE)) != 0) {
            live.unstaged = true;
        }
        if ((bits & GIT_STATUS_WT_NEW) != 0) {
            live.untracked = true;
            if (include_untracked) {
                live.image.try_emplace(entry_path);
            }
        }
    }

    QVT_TRY(read_worktree_forms(file_system, path, live.image, use));
    if (clean_form != nullptr) {
        QVT_TRY(substitute_managed(live.image, *clean_form));
    }
    return live;
}

Result<GitPreservationImage> capture(const filesystem::FileSystem& file_system, const std::string& path,
                                     bool include_untracked) {
    auto live = QVT_TRY(live_entries(file_system, path, include_untracked, nullptr, raw_excluded_paths({})));
    return encode(live.image, live.staged, live.unstaged, live.untracked);
}

Result<GitPreservationImage> capture_normalized(const filesystem::FileSystem& file_system, const std::string& path,
                                                const GitRootManagedForm& clean_form,
                                                const std::vector<std::string>& additional_excluded) {
    auto live =
        QVT_TRY(live_entries(file_system, path, true, &clean_form, raw_excluded_paths(additional_excluded)));
    return encode(live.image, live.staged, live.unstaged, live.untracked);
}

Result<void> substitute_managed(Image& image, const GitRootManagedForm& clean_form) {
    QVT_TRY(substitute(image, clean_form.marker_index.path,
                       clean_form.marker ? &*clean_form.marker : nullptr, clean_form.marker_index));
    return substitute(image, clean_form.lock_index.path, &clean_form.lock, clean_form.lock_index);
}

Result<void> substitute(Image& image, const std::string& path, const GitCandidateFile* clean_file,
                        const GitRootManagedIndexFact& fact) {
    image.erase(path);
    ImageEntry entry;
    if (fact.entry) {
        const std::string& oid = fact.entry->oid;
        const auto decoded = (oid.size() == 40 || oid.size() == 64) ? base::hex_decode(oid) : std::nullopt;
        if (!decoded) {
            return capture_refusal("invalid complete Git object id");
        }
        const std::uint32_t flags = (fact.entry->assume_valid ? 1U : 0U) | (fact.entry->skip_worktree ? 2U : 0U) |
                                    (fact.entry->intent_to_add ? 4U : 0U);
        entry.index.push_back(IndexImage{*decoded, fact.entry->mode, flags, fact.entry->stage});
    }
    if (clean_file != nullptr) {
        entry.worktree = QVT_TRY(file_of(clean_file->bytes, false));
    }
    if (!entry.index.empty() || entry.worktree) {
        image.emplace(path, std::move(entry));
    }
    return {};
}

}  // namespace qvt::git::merge::preservation_image
