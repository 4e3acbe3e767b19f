/*
 * Wraps lstat, realpath and directory reading so that failures come back as errno values instead
 * of exceptions or partial results.
 */
#include "repo_inspect/disk.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qvt::repo_inspect {

std::expected<struct stat, int> link_status(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::unexpected(errno);
    }
    return status;
}

std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) {
    // With a null buffer realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::unexpected(errno);
    }
    return std::filesystem::path(resolved.get());
}

std::expected<std::vector<ListedEntry>, int> list_directory(const std::filesystem::path& path) {
    struct CloseDir {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> directory(::opendir(path.c_str()));
    if (!directory) {
        return std::unexpected(errno);
    }
    std::vector<ListedEntry> entries;
    while (true) {
        // readdir returns null both at the end and on error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                // Entries gathered so far are dropped. The errno value is copied before closedir
                // runs and could change it.
                return std::unexpected(errno);
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        entries.push_back({name, entry->d_type});
    }
    return entries;
}

}  // namespace qvt::repo_inspect
