#include "diff/detail/plain_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "filesystem/unique_fd.hpp"
#include "git/repository_support.hpp"

namespace qvt::diff {

namespace {

// An error other than "no such file" may hide a file that exists: counted as one.
bool plain_may_exist(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return true;
    }
    return errno != ENOENT && errno != ENOTDIR;
}

// Whether `file` is in any directory of one of libgit2's search paths (system, global, XDG), where
// it looks for the attribute files shared by every repository.
model::Result<bool> plain_search_path_holds(int level, std::string_view file) {
    return git::search_path_holds(level, file, plain_may_exist);
}

// Configuration that changes a patch made from a diff but not one made from buffers: a converting
// `core.autocrlf` (anything but false, "input" included) and an attributes file named by the user.
model::Result<bool> plain_config_matters(git_repository* repository) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git::git_error());
    }
    const git::ConfigPtr config(raw);
    int autocrlf = 0;
    const int code = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
    if (code == 0 && autocrlf != 0) {
        return true;
    }
    if (code < 0 && code != GIT_ENOTFOUND) {
        git_error_clear();
        return true;
    }
    git_config_entry* entry = nullptr;
    const int found = git_config_get_entry(&entry, config.get(), "core.attributesfile");
    if (found == 0) {
        git_config_entry_free(entry);
        return true;
    }
    if (found != GIT_ENOTFOUND) {
        return std::unexpected(git::git_error());
    }
    return false;
}

// A tracked attribute file anywhere: libgit2 reads the index's copy where the worktree has none.
model::Result<bool> plain_index_has_attributes(git_repository* repository) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repository) < 0) {
        return std::unexpected(git::git_error());
    }
    const git::IndexPtr index(raw);
    constexpr std::string_view name = ".gitattributes";
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t position = 0; position < count; ++position) {
        const std::string_view path = git_index_get_byindex(index.get(), position)->path;
        if (path == name || (path.ends_with(name) && path[path.size() - name.size() - 1] == '/')) {
            return true;
        }
    }
    return false;
}

model::Result<bool> plain_attributes_may_apply(git_repository* repository) {
    if (QVT_TRY(plain_search_path_holds(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes")) ||
        QVT_TRY(plain_search_path_holds(GIT_CONFIG_LEVEL_XDG, "attributes")) ||
        QVT_TRY(plain_config_matters(repository))) {
        return true;
    }
    git::OwnedBuf info;
    if (git_repository_item_path(info.out(), repository, GIT_REPOSITORY_ITEM_INFO) < 0) {
        return std::unexpected(git::git_error());
    }
    if (plain_may_exist(std::string(info.view()) + "attributes")) {
        return true;
    }
    return plain_index_has_attributes(repository);
}

// A regular file's bytes as they stand; none where it is not one (any more) or cannot be read,
// which leaves the file to libgit2 and its own error.
std::optional<std::string> plain_read_regular(const std::string& path) {
    const filesystem::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    // Read straight into the string's storage: zeroing a large file's worth of it first is a pass of its own.
    std::string bytes;
    bool complete = true;
    bytes.resize_and_overwrite(static_cast<std::size_t>(info.st_size), [&](char* data, std::size_t size) {
        std::size_t filled = 0;
        while (filled < size) {
            const ssize_t got = ::read(fd.get(), data + filled, size - filled);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                complete = false;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        return filled;
    });
    if (!complete) {
        return std::nullopt;
    }
    return bytes;
}

// What a made patch's lines and names point into: freed after the patch.
struct PlainPatchHolder {
    git::BlobPtr old_blob;
    git::BlobPtr new_blob;
    std::string old_bytes;
    std::string new_bytes;
    std::string old_path;
    std::string new_path;
    git::PatchPtr patch;
};

// libgit2 1.5 runs a worktree file through its content filters (a converting `core.autocrlf`,
// `text`, `eol`, `ident`) into a buffer it never allocates when the file is empty, and freeing the
// patch then frees a static string: the process aborts. Such a side is never read here: its
// content is known to be empty.
bool emptied_in_worktree(const git_diff_delta& delta, bool worktree_is_old) {
    const git_diff_file& side = worktree_is_old ? delta.old_file : delta.new_file;
    const bool side_read = delta.status == GIT_DELTA_MODIFIED || delta.status == GIT_DELTA_RENAMED ||
                           delta.status == GIT_DELTA_COPIED ||
                           delta.status == (worktree_is_old ? GIT_DELTA_DELETED : GIT_DELTA_ADDED);
    return side_read && side.size == 0 && side.path != nullptr &&
           (side.mode == GIT_FILEMODE_BLOB || side.mode == GIT_FILEMODE_BLOB_EXECUTABLE);
}

// The size from which hashing a side's bytes again costs more than looking up its diff driver.
constexpr std::size_t large_side_bytes = 256 * 1024;

class PlainPatchMaker {
public:
    // `plain`: whether plain modifications may be patched from their contents alone; emptied
    // worktree files are patched here either way.
    PlainPatchMaker(git_repository* repository, std::string workdir, bool in_worktree, bool reverse, bool plain,
                    const git_diff_options& options)
        : repository_(repository), workdir_(std::move(workdir)), new_in_worktree_(in_worktree && !reverse),
          old_in_worktree_(in_worktree && reverse), plain_(plain), options_(options), emptied_options_(options) {
        // A reversed diff prints its prefixes swapped, as Git does; a patch made from contents
        // under the same options swaps its sides but not the prefixes.
        if (reverse) {
            std::swap(emptied_options_.old_prefix, emptied_options_.new_prefix);
        }
    }

    model::Result<std::shared_ptr<git_patch>> operator()(const git_diff_delta& delta) {
        if ((new_in_worktree_ || old_in_worktree_) && emptied_in_worktree(delta, old_in_worktree_)) {
            return emptied_patch(delta);
        }
        if (!plain_ || !plain_delta(delta) || attributes_above(delta.new_file.path)) {
            return nullptr;
        }
        auto holder = std::make_shared<PlainPatchHolder>();
        const std::string_view old_bytes =
            QVT_TRY(side_bytes(delta.old_file, false, holder->old_blob, holder->old_bytes));
        const std::string_view new_bytes =
            QVT_TRY(side_bytes(delta.new_file, new_in_worktree_, holder->new_blob, holder->new_bytes));
        if (old_bytes.data() == nullptr || new_bytes.data() == nullptr) {
            return nullptr;
        }
        // A large stored side is given as its blob: libgit2 takes a blob's id as it is, and hashes a
        // buffer's bytes again, which for a large file costs as much as the diff's own pass. A small
        // one is given as bytes: with a blob libgit2 looks up the file's diff driver in the
        // repository's attributes, dozens of system calls a file, where no attributes apply anyway.
        const bool large = old_bytes.size() >= large_side_bytes || new_bytes.size() >= large_side_bytes;
        git_patch* raw = nullptr;
        int made_code = 0;
        if (large && holder->old_blob && holder->new_blob) {
            made_code = git_patch_from_blobs(&raw, holder->old_blob.get(), delta.old_file.path, holder->new_blob.get(),
                                             delta.new_file.path, &options_);
        } else if (large && holder->old_blob) {
            made_code = git_patch_from_blob_and_buffer(&raw, holder->old_blob.get(), delta.old_file.path,
                                                       new_bytes.data(), new_bytes.size(), delta.new_file.path,
                                                       &options_);
        } else {
            made_code = git_patch_from_buffers(&raw, old_bytes.data(), old_bytes.size(), delta.old_file.path,
                                               new_bytes.data(), new_bytes.size(), delta.new_file.path, &options_);
        }
        if (made_code < 0) {
            return std::unexpected(git::git_error());
        }
        holder->patch.reset(raw);
        if (raw == nullptr) {
            return nullptr;
        }
        // Contents that no longer differ, or differ from what the diff hashed, are the diff's to report.
        const git_diff_delta& made = *git_patch_get_delta(holder->patch.get());
        if (made.status != GIT_DELTA_MODIFIED || !same_known_id(delta.old_file, made.old_file) ||
            !same_known_id(delta.new_file, made.new_file)) {
            return nullptr;
        }
        return std::shared_ptr<git_patch>(holder, holder->patch.get());
    }

private:
    // The patch of a delta whose worktree side is empty: the other side's blob against no bytes,
    // under the diff's own header (status, modes, names, similarity), which a patch made from
    // contents cannot know. The options' reverse flag puts the two sides back in the diff's order.
    model::Result<std::shared_ptr<git_patch>> emptied_patch(const git_diff_delta& delta) {
        auto holder = std::make_shared<PlainPatchHolder>();
        const git_diff_file& stored = old_in_worktree_ ? delta.new_file : delta.old_file;
        const bool stored_exists = delta.status != (old_in_worktree_ ? GIT_DELTA_DELETED : GIT_DELTA_ADDED);
        if (stored_exists && (stored.flags & GIT_DIFF_FLAG_VALID_ID) != 0) {
            holder->old_blob = QVT_TRY(git::held_blob(repository_, stored.id)).blob;
        }
        holder->old_path = delta.old_file.path != nullptr ? delta.old_file.path : delta.new_file.path;
        holder->new_path = delta.new_file.path != nullptr ? delta.new_file.path : delta.old_file.path;
        const std::string& stored_path = old_in_worktree_ ? holder->new_path : holder->old_path;
        const std::string& worktree_path = old_in_worktree_ ? holder->old_path : holder->new_path;
        git_patch* raw = nullptr;
        if (git_patch_from_blob_and_buffer(&raw, holder->old_blob.get(), stored_path.c_str(), "", 0,
                                           worktree_path.c_str(), &emptied_options_) < 0) {
            return std::unexpected(git::git_error());
        }
        holder->patch.reset(raw);
        if (raw == nullptr) {
            return model::fail(model::ErrorCode::InternalError, "no patch made for emptied file '" + worktree_path + "'");
        }
        // The patch owns its delta; only what the contents could not tell is taken from the diff.
        auto& made = const_cast<git_diff_delta&>(*git_patch_get_delta(raw));
        made.status = delta.status;
        made.similarity = delta.similarity;
        made.nfiles = delta.nfiles;
        made.old_file.mode = delta.old_file.mode;
        made.new_file.mode = delta.new_file.mode;
        made.old_file.path = holder->old_path.c_str();
        made.new_file.path = holder->new_path.c_str();
        return std::shared_ptr<git_patch>(holder, raw);
    }

    static bool plain_delta(const git_diff_delta& delta) {
        const std::uint32_t known = GIT_DIFF_FLAG_BINARY | GIT_DIFF_FLAG_NOT_BINARY;
        return delta.status == GIT_DELTA_MODIFIED && delta.old_file.mode == GIT_FILEMODE_BLOB &&
               delta.new_file.mode == GIT_FILEMODE_BLOB && delta.old_file.path != nullptr &&
               delta.new_file.path != nullptr && std::strcmp(delta.old_file.path, delta.new_file.path) == 0 &&
               (delta.flags & known) == 0;
    }

    static bool same_known_id(const git_diff_file& planned, const git_diff_file& made) {
        return (planned.flags & GIT_DIFF_FLAG_VALID_ID) == 0 || git_oid_equal(&planned.id, &made.id) != 0;
    }

    // An attribute file in the file's directory or any above it, up to the worktree's top.
    bool attributes_above(std::string_view path) {
        std::size_t cut = path.rfind('/');
        while (true) {
            const std::string directory(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1));
            auto [found, fresh] = directories_.try_emplace(directory, false);
            if (fresh) {
                found->second = plain_may_exist(workdir_ + directory + ".gitattributes");
            }
            if (found->second) {
                return true;
            }
            if (cut == std::string_view::npos || cut == 0) {
                return false;
            }
            cut = path.rfind('/', cut - 1);
        }
    }

    // One side's bytes; a null view where the side cannot be had here.
    model::Result<std::string_view> side_bytes(const git_diff_file& file, bool in_worktree, git::BlobPtr& blob,
                                               std::string& bytes) {
        if (in_worktree) {
            std::optional<std::string> read = plain_read_regular(workdir_ + file.path);
            if (!read) {
                return std::string_view();
            }
            bytes = std::move(*read);
            return std::string_view(bytes.data(), bytes.size());
        }
        if ((file.flags & GIT_DIFF_FLAG_VALID_ID) == 0) {
            return std::string_view();
        }
        git::HeldBlob held = QVT_TRY(git::held_blob(repository_, file.id));
        blob = std::move(held.blob);
        return held.bytes;
    }

    git_repository* repository_;
    std::string workdir_;
    bool new_in_worktree_;
    bool old_in_worktree_;
    bool plain_;
    git_diff_options options_;
    git_diff_options emptied_options_;
    std::unordered_map<std::string, bool> directories_;
};

}  // namespace

model::Result<git::DiffPatchMaker> plain_patch_maker(git_repository* repository,
                                                     const git::GitResolvedComparison& comparison,
                                                     const git::GitDiffInputs& inputs,
                                                     const git::DiffPrintChoices* print) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr) {
        return git::DiffPatchMaker();
    }
    const bool worktree_side = comparison.kind == git::ComparisonKind::IndexToWorktree ||
                               comparison.kind == git::ComparisonKind::TreeToWorktree;
    // A reversed diff's other files are left to libgit2: its patches of reversed deltas print
    // otherwise than patches made from the same two contents (prefixes and sides swapped again).
    const bool plain = !inputs.reverse && !QVT_TRY(plain_attributes_may_apply(repository));
    if (!plain && !worktree_side) {
        return git::DiffPatchMaker();
    }
    auto maker = std::make_shared<PlainPatchMaker>(repository, workdir, worktree_side, inputs.reverse, plain,
                                                   git::diff_options_of(inputs, print));
    return git::DiffPatchMaker([maker](const git_diff_delta& delta) { return (*maker)(delta); });
}

}  // namespace qvt::diff
