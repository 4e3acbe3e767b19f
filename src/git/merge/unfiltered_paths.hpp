// Whether a work-tree path passes through none of libgit2's own filters, told without its attribute
// lookup: shared by the capture and by every status read as git lists it.

#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <git2.h>

#include "base/strings.hpp"
#include "filesystem/filesystem.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge {

// Whether a work-tree path passes through none of libgit2's own filters, told without libgit2's
// attribute lookup, which looks again at every attribute file above the path (and resolves its
// directory) at each call. A path is taken as unfiltered only where no converting `core.autocrlf`
// is set, no attribute file is named in the configuration or kept by the system, the user (XDG)
// or the repository (info/attributes), no `.gitattributes` is tracked anywhere, and none stands
// in the path's directory or any above it; every other path is asked of libgit2.
class UnfilteredPaths {
public:
    UnfilteredPaths(git_repository* repository, const filesystem::FileSystem& file_system)
        : repository_(repository), file_system_(file_system) {}

    Result<bool> certain(std::string_view relative) {
        if (!shared_) {
            shared_ = QVT_TRY(shared_sources());
        }
        if (*shared_) {
            return false;
        }
        for (std::size_t cut = relative.rfind('/');; cut = relative.rfind('/', cut - 1)) {
            const std::string directory(cut == std::string_view::npos ? std::string_view()
                                                                       : relative.substr(0, cut + 1));
            auto [found, fresh] = directories_.try_emplace(directory, false);
            if (fresh) {
                found->second = may_exist(workdir_ + directory + ".gitattributes");
            }
            if (found->second) {
                return false;
            }
            if (cut == std::string_view::npos || cut == 0) {
                return true;
            }
        }
    }

    // Whether `path` names an attribute file, in any case of its letters, as Git finds one.
    static bool names_attribute_file(std::string_view path) {
        constexpr std::string_view name = ".gitattributes";
        if (path.size() < name.size()) {
            return false;
        }
        const std::size_t at = path.size() - name.size();
        return base::equal_ignoring_ascii_case(path.substr(at), name) && (at == 0 || path[at - 1] == '/');
    }

private:
    // An error other than "no such file" may hide a file that exists: counted as one.
    bool may_exist(const std::string& full) const {
        const auto seen = file_system_.metadata(full);
        return seen || (seen.error().kind() != filesystem::IoErrorKind::NotFound &&
                        seen.error().kind() != filesystem::IoErrorKind::NotADirectory);
    }

    Result<bool> search_path_holds(int level, std::string_view file) const {
        return git::search_path_holds(level, file, [this](const std::string& full) { return may_exist(full); });
    }

    Result<bool> shared_sources() {
        const char* workdir = git_repository_workdir(repository_);
        if (workdir == nullptr) {
            return true;
        }
        workdir_ = workdir;
        git_config* raw = nullptr;
        if (git_repository_config_snapshot(&raw, repository_) < 0) {
            return std::unexpected(git_error());
        }
        const ConfigPtr config(raw);
        int autocrlf = 0;
        const int code = git_config_get_bool(&autocrlf, config.get(), "core.autocrlf");
        if (code == 0 ? autocrlf != 0 : !is_not_found(code)) {
            git_error_clear();
            return true;
        }
        git_config_entry* named = nullptr;
        const int found = git_config_get_entry(&named, config.get(), "core.attributesfile");
        if (found == 0) {
            git_config_entry_free(named);
            return true;
        }
        if (!is_not_found(found)) {
            return std::unexpected(git_error());
        }
        if (QVT_TRY(search_path_holds(GIT_CONFIG_LEVEL_SYSTEM, "gitattributes")) ||
            QVT_TRY(search_path_holds(GIT_CONFIG_LEVEL_XDG, "attributes"))) {
            return true;
        }
        OwnedBuf info;
        if (git_repository_item_path(info.out(), repository_, GIT_REPOSITORY_ITEM_INFO) < 0) {
            return std::unexpected(git_error());
        }
        if (may_exist(std::string(info.view()) + "attributes")) {
            return true;
        }
        // libgit2 reads a tracked attribute file from the index where the work tree has none.
        auto index = QVT_TRY(repository_index_of(repository_));
        const std::size_t count = git_index_entrycount(index.get());
        for (std::size_t i = 0; i < count; ++i) {
            if (names_attribute_file(git_index_get_byindex(index.get(), i)->path)) {
                return true;
            }
        }
        return false;
    }

    git_repository* repository_;
    const filesystem::FileSystem& file_system_;
    std::string workdir_;
    std::optional<bool> shared_;
    std::map<std::string, bool> directories_;
};

}  // namespace qvt::git::merge
