/*
 * Strips unsuitable remote URLs from the local Git configuration of a clone's repositories and
 * reports which remotes lost one. install_destination_git handles the repositories in turn: a
 * first pass over the configuration notes the keys, with url_remote picking them and
 * origin_is_kept judging their values, and a second pass deletes them. A failure returns at once,
 * and deletions made up to that point are not rolled back.
 */
#include "local_clone/git_config.hpp"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/utf8.hpp"
#include "repo_inspect/git_support.hpp"

namespace qvt::local_clone {
namespace fs = std::filesystem;

namespace {

// Only text is lowered, so prefix has to be given in lower case. The cast to unsigned char is
// needed because std::tolower is undefined for negative values.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The remote name of a "remote.<name>.url" or "remote.<name>.pushurl" key.
std::optional<std::string> url_remote(std::string_view key) {
    constexpr std::string_view prefix = "remote.";
    if (!key.starts_with(prefix)) {
        return std::nullopt;
    }
    for (std::string_view suffix : {std::string_view(".pushurl"), std::string_view(".url")}) {
        // The strict size test demands a name of at least one character. "remote.origin.url" has
        // 17 characters; taking off 7 for the prefix and 4 for the suffix leaves "origin". A name
        // that contains dots itself comes through whole.
        if (key.size() > prefix.size() + suffix.size() && key.ends_with(suffix)) {
            return std::string(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size()));
        }
    }
    return std::nullopt;
}

InstallPortError failure(const fs::path& directory, const std::string& message) {
    return InstallPortError::configuration(directory.string() + ": " + message);
}

// Call this directly after the failing libgit2 call, since a later call can replace the stored
// error.
std::string last_message(int code) { return repo_inspect::last_failure(code).message; }

}  // namespace

bool origin_is_kept(std::string_view url) {
    if (starts_with_ci(url, "file:")) {
        return false;
    }
    if (!url.empty() && (url[0] == '/' || url[0] == '\\' || url[0] == '~')) {
        return false;
    }
    if (url.starts_with("./") || url.starts_with("../")) {
        return false;
    }
    // A drive path such as "C:/work" contains a colon and would pass the test below as a remote
    // address, so it is caught here first.
    if (url.size() >= 3 && std::isalpha(static_cast<unsigned char>(url[0])) && url[1] == ':' &&
        (url[2] == '/' || url[2] == '\\')) {
        return false;
    }
    // Without a colon there is neither a scheme nor a host:path form, so the text is taken as a
    // relative path. "git@host:repo" has one and is kept.
    if (url.find(':') == std::string_view::npos) {
        return false;
    }
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = url.substr(scheme + 3);
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos &&
                                            authority.substr(0, at).find(':') != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

PortResult<std::vector<std::string>> install_destination_git(const fs::path& destination,
                                                             const std::vector<DestinationRepository>& repositories) {
    std::vector<std::string> out;
    for (const DestinationRepository& repository : repositories) {
        const fs::path directory = repository.relative.empty() ? destination : destination / repository.relative;
        // The no-search flag stops libgit2 from walking up to a parent directory. Otherwise a
        // directory that is not a repository could open the one around it, and the wrong
        // configuration would be edited.
        auto opened = repo_inspect::open_exact(directory, GIT_REPOSITORY_OPEN_NO_SEARCH);
        if (!opened) {
            return std::unexpected(failure(directory, opened.error().message));
        }
        git_config* raw_config = nullptr;
        if (int code = git_repository_config(&raw_config, opened->get()); code < 0) {
            return std::unexpected(failure(directory, last_message(code)));
        }
        repo_inspect::ConfigPtr config(raw_config);
        git_config* raw_local = nullptr;
        // Reading and deleting go through the local level alone, so the user's global and system
        // settings are neither judged nor changed.
        if (int code = git_config_open_level(&raw_local, config.get(), GIT_CONFIG_LEVEL_LOCAL); code < 0) {
            return std::unexpected(failure(directory, last_message(code)));
        }
        repo_inspect::ConfigPtr local(raw_local);

        // Keys are noted first and deleted later, so the configuration does not change during the
        // walk. The inner braces release the iterator before the first deletion.
        std::vector<std::pair<std::string, std::string>> noted;
        {
            git_config_iterator* raw_iterator = nullptr;
            if (int code = git_config_iterator_new(&raw_iterator, local.get()); code < 0) {
                return std::unexpected(failure(directory, last_message(code)));
            }
            repo_inspect::ConfigIteratorPtr iterator(raw_iterator);
            while (true) {
                git_config_entry* entry = nullptr;
                int code = git_config_next(&entry, iterator.get());
                if (code == GIT_ITEROVER) {
                    break;
                }
                if (code < 0) {
                    return std::unexpected(failure(directory, last_message(code)));
                }
                std::string key = entry->name;
                if (!base::valid_utf8(key)) {
                    return std::unexpected(failure(directory, "a configuration key is not valid UTF-8"));
                }
                auto remote = url_remote(key);
                if (!remote) {
                    continue;
                }
                // A key written without a value has a null pointer here, from which std::string
                // must not be built.
                std::string value = entry->value ? entry->value : "";
                if (!base::valid_utf8(value) || !origin_is_kept(value)) {
                    noted.emplace_back(std::move(key), std::move(*remote));
                }
            }
        }
        std::vector<std::string> removed;
        for (const auto& [key, remote] : noted) {
            // The pattern matches every value, so a key listed several times is removed as a
            // whole. If two of its values were noted, the second round finds nothing left, and
            // GIT_ENOTFOUND from the fallback is then no error.
            if (git_config_delete_multivar(local.get(), key.c_str(), ".*") < 0) {
                if (int code = git_config_delete_entry(local.get(), key.c_str()); code < 0) {
                    // Already gone with an earlier pair of the same key.
                    if (code != GIT_ENOTFOUND) {
                        return std::unexpected(failure(directory, key + ": " + last_message(code)));
                    }
                }
            }
            // A remote may lose both its url and its pushurl, yet it is reported once.
            if (std::find(removed.begin(), removed.end(), remote) == removed.end()) {
                removed.push_back(remote);
            }
        }
        std::sort(removed.begin(), removed.end());
        for (const std::string& remote : removed) {
            out.push_back(repository.label + ": " + remote);
        }
    }
    return out;
}

}  // namespace qvt::local_clone
