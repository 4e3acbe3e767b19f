#include "diff/detail/plain_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
    git::OwnedBuf list;
    if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, list.out()) < 0) {
        return std::unexpected(git::git_error());
    }
    std::string_view rest = list.view();
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(GIT_PATH_LIST_SEPARATOR), rest.size());
        const std::string_view directory = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!directory.empty() && plain_may_exist(std::string(directory) + "/" + std::string(file))) {
            return true;
        }
    }
    return false;
}

// Configuration that changes a patch made from a diff but not one made from buffers: a converting
// `core.autocrlf` (anything but false, "input" included), an attributes file named by the user,
// and an abbreviation length the diff takes from the repository.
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
    for (const char* name : {"core.attributesfile", "core.abbrev"}) {
        git_config_entry* entry = nullptr;
        const int found = git_config_get_entry(&entry, config.get(), name);
        if (found == 0) {
            git_config_entry_free(entry);
            return true;
        }
        if (found != GIT_ENOTFOUND) {
            return std::unexpected(git::git_error());
        }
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

class PlainFd {
public:
    explicit PlainFd(int fd) : fd_(fd) {}
    ~PlainFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainFd(const PlainFd&) = delete;
    PlainFd& operator=(const PlainFd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// A regular file's bytes as they stand; none where it is not one (any more) or cannot be read,
// which leaves the file to libgit2 and its own error.
std::optional<std::string> plain_read_regular(const std::string& path) {
    const PlainFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// What a made patch's lines point into: freed after the patch.
struct PlainPatchHolder {
    git::BlobPtr old_blob;
    git::BlobPtr new_blob;
    std::string old_bytes;
    std::string new_bytes;
    git::PatchPtr patch;
};

class PlainPatchMaker {
public:
    PlainPatchMaker(git_repository* repository, std::string workdir, bool new_in_worktree,
                    const git_diff_options& options)
        : repository_(repository), workdir_(std::move(workdir)), new_in_worktree_(new_in_worktree), options_(options) {}

    model::Result<std::shared_ptr<git_patch>> operator()(const git_diff_delta& delta) {
        if (!plain_delta(delta) || attributes_above(delta.new_file.path)) {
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
        git_patch* raw = nullptr;
        if (git_patch_from_buffers(&raw, old_bytes.data(), old_bytes.size(), delta.old_file.path, new_bytes.data(),
                                   new_bytes.size(), delta.new_file.path, &options_) < 0) {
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
        git_blob* raw = nullptr;
        if (git_blob_lookup(&raw, repository_, &file.id) < 0) {
            return std::unexpected(git::git_error());
        }
        blob.reset(raw);
        const auto* content = static_cast<const char*>(git_blob_rawcontent(blob.get()));
        const auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
        return std::string_view(content == nullptr ? "" : content, size);
    }

    git_repository* repository_;
    std::string workdir_;
    bool new_in_worktree_;
    git_diff_options options_;
    std::unordered_map<std::string, bool> directories_;
};

}  // namespace

model::Result<git::DiffPatchMaker> plain_patch_maker(git_repository* repository,
                                                     const git::GitResolvedComparison& comparison,
                                                     const git::GitDiffInputs& inputs,
                                                     const git::DiffPrintChoices* print) {
    const char* workdir = git_repository_workdir(repository);
    // A reversed diff is left to libgit2 whole: its patches of reversed deltas print otherwise than
    // patches made from the same two contents (prefixes and sides swapped again).
    if (workdir == nullptr || inputs.reverse || QVT_TRY(plain_attributes_may_apply(repository))) {
        return git::DiffPatchMaker();
    }
    const bool worktree_side = comparison.kind == git::ComparisonKind::IndexToWorktree ||
                               comparison.kind == git::ComparisonKind::TreeToWorktree;
    auto maker = std::make_shared<PlainPatchMaker>(repository, workdir, worktree_side,
                                                   git::diff_options_of(inputs, print));
    return git::DiffPatchMaker([maker](const git_diff_delta& delta) { return (*maker)(delta); });
}

}  // namespace qvt::diff
