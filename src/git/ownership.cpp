// Whether a repository another user owns may be worked in, decided as git decides it: libgit2 1.5
// reads `safe.directory` without `*` or the command line's values, so its own check is off and
// every opening asks this one.

#include <git2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "git/configuration_sources.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"

namespace qvt::git {
namespace {

// The user git takes as the current one: the effective user, or for root the user `sudo` ran it
// for.
uid_t current_user() {
    const uid_t effective = ::geteuid();
    if (effective != 0) {
        return effective;
    }
    if (const char* sudo = std::getenv("SUDO_UID"); sudo != nullptr && *sudo != '\0') {
        unsigned long long value = 0;
        const std::string_view text(sudo);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc{} && end == text.data() + text.size() && value <= UINT_MAX) {
            return static_cast<uid_t>(value);
        }
    }
    return effective;
}

// Whether the current user owns `path` itself (a link is not followed); root also owns what is its
// own when run through `sudo`. A path that is not there holds nothing of another user.
bool owned_by_current_user(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return errno == ENOENT;
    }
    return status.st_uid == current_user() || (::geteuid() == 0 && status.st_uid == 0);
}

// A `safe.directory` value as git reads a path: `~/` and `~user/` from the home directories,
// `%(prefix)/` from the root.
std::optional<std::string> interpolated(std::string_view value) {
    constexpr std::string_view prefix = "%(prefix)/";
    if (value.starts_with(prefix)) {
        return std::string(value.substr(prefix.size() - 1));
    }
    if (!value.starts_with('~')) {
        return std::string(value);
    }
    const std::size_t slash = value.find('/');
    const std::string_view user = value.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : value.substr(slash);
    if (user.empty()) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            return std::nullopt;
        }
        return std::string(home) + std::string(rest);
    }
    const passwd* entry = ::getpwnam(std::string(user).c_str());
    if (entry == nullptr || entry->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(entry->pw_dir) + std::string(rest);
}

bool safe_directory(const ConfigName& name) {
    return name.section == "safe" && !name.subsection && name.key == "directory";
}

// Whether a `safe.directory` value of the system, global or command-line configuration names
// `path`, read in git's order: `*` names every repository, an empty value forgets those before it.
Result<bool> named_safe(const std::string& path) {
    git_config* raw = nullptr;
    if (git_config_open_default(&raw) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    QVT_TRY(read_default_configuration_as_git(config.get()));
    bool safe = false;
    // Lowest level first, as git reads them; the levels the repository adds are never read.
    constexpr std::array levels{static_cast<int>(GIT_CONFIG_LEVEL_PROGRAMDATA),
                                static_cast<int>(GIT_CONFIG_LEVEL_SYSTEM), static_cast<int>(GIT_CONFIG_LEVEL_XDG),
                                static_cast<int>(GIT_CONFIG_LEVEL_GLOBAL),
                                // The command line's values, where `read_default_configuration_as_git` puts them.
                                static_cast<int>(GIT_CONFIG_LEVEL_APP) + 1};
    for (const int level : levels) {
        git_config* level_raw = nullptr;
        const int opened = git_config_open_level(&level_raw, config.get(), static_cast<git_config_level_t>(level));
        if (opened == GIT_ENOTFOUND) {
            git_error_clear();
            continue;
        }
        if (opened < 0) {
            return std::unexpected(git_error());
        }
        const ConfigPtr at_level(level_raw);
        git_config_iterator* iterator_raw = nullptr;
        if (git_config_iterator_new(&iterator_raw, at_level.get()) < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_config_iterator, git_config_iterator_free> iterator(iterator_raw);
        git_config_entry* entry = nullptr;
        int code = 0;
        while ((code = next_config_entry(&entry, iterator.get(), &safe_directory)) == 0) {
            const std::string_view value = entry->value != nullptr ? entry->value : "";
            if (value.empty()) {
                safe = false;
            } else if (value == "*") {
                safe = true;
            } else if (const auto named = interpolated(value); named && *named == path) {
                safe = true;
            }
        }
        if (code != GIT_ITEROVER) {
            return std::unexpected(git_error());
        }
        git_error_clear();
    }
    return safe;
}

}  // namespace

int open_repository_as_git(git_repository** out, const std::string& path, unsigned flags) {
    ensure_libgit2();
    *out = nullptr;
    git_repository* raw = nullptr;
    if (const int code = git_repository_open_ext(&raw, path.c_str(), flags, nullptr); code < 0) {
        return code;
    }
    RepositoryPtr repository(raw);
    const char* workdir = git_repository_workdir(repository.get());
    const std::string git_dir = base::without_trailing_slashes(git_repository_path(repository.get()));
    std::optional<std::string> work_tree;
    std::optional<std::string> git_file;
    if (workdir != nullptr) {
        work_tree = base::without_trailing_slashes(workdir);
        const std::string dot_git = *work_tree + "/.git";
        struct stat status {};
        if (::lstat(dot_git.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            git_file = dot_git;
        }
    }
    const bool owned = (!git_file || owned_by_current_user(*git_file)) &&
                       (!work_tree || owned_by_current_user(*work_tree)) && owned_by_current_user(git_dir);
    if (!owned) {
        // The path that names the repository to git: its work tree, else its Git directory, as the
        // system resolves it (git names the directory it stands in).
        const std::string& named = work_tree ? *work_tree : git_dir;
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(named.c_str(), nullptr), &std::free);
        const auto safe = named_safe(real ? std::string(real.get()) : named);
        if (!safe) {
            git_error_set_str(GIT_ERROR_CONFIG, safe.error().message().c_str());
            return GIT_ERROR;
        }
        if (!*safe) {
            const std::string refused = "repository path '" + named + "' is not owned by current user";
            git_error_set_str(GIT_ERROR_CONFIG, refused.c_str());
            return GIT_EOWNER;
        }
    }
    note_repository_opened(repository.get());
    *out = repository.release();
    return 0;
}

}  // namespace qvt::git
