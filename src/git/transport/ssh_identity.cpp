/*
 * Picks the private key file for an SSH operation and returns an error when the chosen file cannot
 * be used. Selection::from_options turns the request's options into absolute paths without opening
 * the files. for_remote then checks the URL, asks the shared cache and on a miss calls
 * resolve_remote, which takes the first matching source and has validate_file open the winner. The
 * cache is the one state shared between calls, guarded by its own mutex. configured_identity and
 * set_configured_identity read and write the per-remote text in the repository's local
 * configuration, which resolve_remote later turns into a path.
 */
#include "git/transport/ssh_identity.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "filesystem/unique_fd.hpp"
#include "git/configuration_sources.hpp"
#include "git/configured_remote.hpp"
#include "git/libgit2.hpp"
#include "git/repository_support.hpp"
#include "git/transport/protocol_policy.hpp"
#include "model/attribution.hpp"

namespace qvt::git::identity {
namespace {

using model::ErrorCode;
using model::fail;

constexpr std::string_view unavailable_text =
    "selected SSH identity is unavailable or not a regular file; no agent fallback was attempted";
constexpr std::string_view non_ssh_override_text =
    "a per-remote SSH identity override names a non-SSH destination; use --identity PATH, which non-SSH "
    "destinations ignore, or no override for that remote";

// A nonempty HOME wins; otherwise the password database is asked for the real user's directory.
// Nothing is returned when neither gives a nonempty path.
std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    // sysconf answers -1 when the system states no limit, so a buffer of 16384 bytes stands in.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so the return code alone
    // does not prove that one was found.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
        return std::nullopt;
    }
    // pw_dir points into the local buffer, so the text is copied out before the buffer goes.
    return std::string(found->pw_dir);
}

// Lets libgit2 judge the name as part of a remote-tracking reference: "origin" becomes
// "refs/remotes/origin/HEAD" and passes, while "a..b" fails because reference names may not hold
// "..". A NUL is refused beforehand, since c_str() would end the name there and only the front
// part would be judged.
bool valid_remote_name(const std::string& name) {
    if (model::trim_unicode_white_space(name).empty() || name.find('\0') != std::string::npos) {
        return false;
    }
    ensure_libgit2();
    int valid = 0;
    const std::string reference = "refs/remotes/" + name + "/HEAD";
    return git_reference_name_is_valid(&valid, reference.c_str()) == 0 && valid != 0;
}

// For the remote "origin" the key is "remote.origin.qvtSshIdentity".
std::string config_key(const std::string& remote) { return "remote." + remote + ".qvtSshIdentity"; }

// The repository-local configuration level, where the per-remote identity lives.
Result<ConfigPtr> local_config(git_repository* repository) {
    // The repository's configuration stacks several levels. Opening just the local one makes a
    // write or delete land in this repository's own file and leave the user's global settings
    // alone.
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr all(raw);
    git_config* local = nullptr;
    if (git_config_open_level(&local, all.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) {
        return std::unexpected(git_error());
    }
    return ConfigPtr(local);
}

// Reads the local level alone, so the same key in a global or system file has no effect. A
// repository without that level has no stored identity, which is an empty answer here, while
// local_config, needed for writing, reports it as an error.
Result<std::optional<std::string>> read_local_identity(git_repository* repository, const std::string& remote) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr all(raw);
    git_config* local_raw = nullptr;
    const int opened = git_config_open_level(&local_raw, all.get(), GIT_CONFIG_LEVEL_LOCAL);
    // Takes ownership before the code is looked at, so every return below releases the handle;
    // after a failed open it is simply null.
    const ConfigPtr local(local_raw);
    if (opened == GIT_ENOTFOUND) {
        return std::optional<std::string>();
    }
    if (opened < 0) {
        return std::unexpected(git_error());
    }
    return config_text(local.get(), config_key(remote));
}

Result<RepositoryPtr> open_with_remote(const std::string& repository_path, const std::string& remote) {
    auto repository = QVT_TRY(open_repo(repository_path));
    if (!QVT_TRY(configured_remote(repository.get(), remote))) {
        // No libgit2 call has failed here, so the error text is set by hand for git_error() to
        // pick up like any other libgit2 failure.
        git_error_set_str(GIT_ERROR_CONFIG, ("remote '" + remote + "' does not exist").c_str());
        return std::unexpected(git_error());
    }
    return repository;
}

// Each source in resolve_remote ends here, so no path leaves that function without a fresh file
// check.
Result<std::optional<SelectedIdentity>> selected(std::string path, SelectionSource source) {
    QVT_TRY(validate_file(path));
    return std::optional<SelectedIdentity>(SelectedIdentity{std::move(path), source});
}

}  // namespace

// With base "/work", "keys/id" gives "/work/keys/id", and an absolute text replaces the base, as
// the path operator does. The "~" and "~/" forms must be tested before the general "~" case, which
// would otherwise refuse them as "~user".
Result<std::string> resolve_path(const std::string& base, const std::string& text) {
    if (model::trim_unicode_white_space(text).empty() || text.find('\0') != std::string::npos) {
        return fail(ErrorCode::InvalidRequest, "SSH identity requires a nonempty file path");
    }
    std::filesystem::path joined;
    if (text == "~" || text.starts_with("~/")) {
        const auto home = home_directory();
        if (!home) {
            return fail(ErrorCode::InvalidRequest, "cannot resolve home directory for SSH identity");
        }
        // substr(2) drops "~/" with its slash: "~/.ssh/id" leaves ".ssh/id". Joining "/.ssh/id"
        // instead would discard the home directory, because an absolute right-hand side wins.
        joined = text == "~" ? std::filesystem::path(*home) : std::filesystem::path(*home) / text.substr(2);
    } else if (text.starts_with("~")) {
        return fail(ErrorCode::InvalidRequest, "SSH identity supports ~/ paths, not ~user paths");
    } else {
        joined = std::filesystem::path(base) / text;
    }
    // The error_code form reports failure as a value instead of throwing, for instance when a
    // relative base needs a current directory that cannot be read.
    std::error_code error;
    auto absolute = std::filesystem::absolute(joined, error);
    if (error) {
        return fail(ErrorCode::InvalidRequest, "cannot resolve SSH identity path");
    }
    return absolute.string();
}

// Checks twice: stat keeps an open from being tried on something already known not to be a regular
// file, and fstat judges what was really opened. All failures share one text. The descriptor
// closes on return; callers go on with the path.
Result<void> validate_file(const std::string& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
        return fail(ErrorCode::PermissionDenied, std::string(unavailable_text));
    }
    // Non-blocking, so a FIFO swapped in after the check cannot hang the operation.
    const filesystem::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return fail(ErrorCode::PermissionDenied, std::string(unavailable_text));
    }
    return {};
}

// "git@host:repo" is SSH: its first colon is at 8 with no slash before it. "C:/repo" is not, as
// its colon at 1 is below 2, and neither is "./a:b", which has a slash before the colon. Any text
// with "://" is decided by its scheme alone.
bool is_ssh_destination(std::string_view url) {
    if (url.find("://") != std::string_view::npos) {
        return url.starts_with("ssh://");
    }
    if (url.starts_with("/")) {
        return false;
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon < 2) {
        return false;
    }
    return url.substr(0, colon).find('/') == std::string_view::npos;
}

Result<Selection> Selection::from_options(const std::string& base, const protocol::TransportOptions& options) {
    Selection selection;
    if (options.ssh_identity) {
        selection.default_identity = QVT_TRY(resolve_path(base, *options.ssh_identity));
    }
    // Names and paths are settled here, but whether the files exist is left to validate_files or
    // to the moment of use.
    for (const auto& entry : options.remote_ssh_identities) {
        if (!valid_remote_name(entry.remote)) {
            return fail(ErrorCode::InvalidRequest, "invalid remote name in SSH identity override");
        }
        auto path = QVT_TRY(resolve_path(base, entry.identity_path));
        // emplace leaves an existing entry alone and returns false, so a second override for the
        // same remote is an error and neither one silently wins.
        if (!selection.remote_overrides.emplace(entry.remote, std::move(path)).second) {
            return fail(ErrorCode::InvalidRequest, "duplicate remote SSH identity override");
        }
    }
    // Copies of this selection share the pointer and so the answers and the mutex.
    selection.cache = std::make_shared<IdentityCache>();
    return selection;
}

Result<void> Selection::validate_files() const {
    if (default_identity) {
        QVT_TRY(validate_file(*default_identity));
    }
    for (const auto& [name, path] : remote_overrides) {
        QVT_TRY(validate_file(path));
    }
    return {};
}

// An override for a remote outside the list, such as a misspelt name, is an error, so the caller
// learns that it would have had no effect.
Result<void> Selection::validate_remote_names(const std::vector<std::string>& remotes) const {
    for (const auto& [name, path] : remote_overrides) {
        if (std::find(remotes.begin(), remotes.end(), name) == remotes.end()) {
            return fail(ErrorCode::InvalidRequest, "SSH identity override names unused remote " + name);
        }
    }
    return {};
}

Result<std::optional<SelectedIdentity>> resolve_remote(const Selection& selection, git_repository* repository,
                                                       const std::optional<std::string>& remote,
                                                       const std::string& url) {
    // Without a remote name this is end(), the same value as a failed lookup, so the tests below
    // need no separate case.
    const auto override_path = remote ? selection.remote_overrides.find(*remote) : selection.remote_overrides.end();
    // For a destination that is not SSH, a default identity is ignored because it covers the whole
    // request, while an override aimed at this very remote is refused as a contradiction.
    if (!is_ssh_destination(url)) {
        if (override_path != selection.remote_overrides.end()) {
            return fail(ErrorCode::InvalidRequest, std::string(non_ssh_override_text));
        }
        return std::optional<SelectedIdentity>();
    }
    if (override_path != selection.remote_overrides.end()) {
        return selected(override_path->second, SelectionSource::InvocationRemote);
    }
    if (selection.default_identity) {
        return selected(*selection.default_identity, SelectionSource::InvocationDefault);
    }
    if (repository != nullptr && remote) {
        const auto stored = QVT_TRY(read_local_identity(repository, *remote));
        if (stored) {
            const char* work_dir = git_repository_workdir(repository);
            // A relative stored path counts from the working directory. A bare repository has
            // none, so its Git directory is the base.
            const std::string base = work_dir != nullptr ? work_dir : git_repository_path(repository);
            auto path = QVT_TRY(resolve_path(base, *stored));
            return selected(std::move(path), SelectionSource::LocalConfiguration);
        }
    }
    // Success with an empty value means that no source named a file, which callers must keep apart
    // from an error about a named file.
    return std::optional<SelectedIdentity>();
}

Result<std::optional<SelectedIdentity>> for_remote(const Selection& selection, git_repository* repository,
                                                   const std::optional<std::string>& remote, const std::string& url) {
    // Every transport call asks here first. A URL with a line break or a terminal's control in it is
    // no remote anyone means, and libgit2 would echo it unescaped in its refusal.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            // Where char is signed, the byte 0xC3 of a UTF-8 letter reads as -61 and would pass
            // for a control below 0x20. As an unsigned char it is 195 and is accepted.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        })) {
        return fail(ErrorCode::InvalidRequest,
                    "remote URL '" + base::shown_name(base::without_url_password(url)) + "' holds a control character");
    }
    // Nor does it reach a transport git would refuse it under the same configuration.
    QVT_TRY(transport::check_transport_allowed(repository, url));
    if (!selection.cache) {
        return resolve_remote(selection, repository, remote, url);
    }
    IdentityCache& cache = *selection.cache;
    const std::lock_guard lock(cache.mutex);
    // A call without a repository gets an empty first field, so it cannot share an entry with any
    // repository's path. The URL is part of the key because it decides whether an identity applies
    // at all.
    IdentityCache::Key key{repository != nullptr ? std::optional<std::string>(git_repository_path(repository))
                                                 : std::nullopt,
                           remote, url};
    // An entry holding no identity is a hit too and is returned without a file check. The choice
    // made for a key holds for as long as its entry does.
    if (const auto hit = cache.entries.find(key); hit != cache.entries.end()) {
        if (hit->second) {
            // The file may have gone since it was first handed out.
            QVT_TRY(validate_file(hit->second->path));
        }
        return hit->second;
    }
    // A failure returns from here before the entry is stored, so errors are not remembered and the
    // next call tries again.
    auto answer = QVT_TRY(resolve_remote(selection, repository, remote, url));
    cache.entries.emplace(std::move(key), answer);
    return answer;
}

Result<std::optional<std::string>> configured_identity(const std::string& repository_path,
                                                       const std::string& remote) {
    const auto repository = QVT_TRY(open_with_remote(repository_path, remote));
    return read_local_identity(repository.get(), remote);
}

Result<void> set_configured_identity(const std::string& repository_path, const std::string& remote,
                                     const std::optional<std::string>& text) {
    // The remote is checked before anything is written; setting the key for an unknown name would
    // otherwise create a configuration section for it.
    const auto repository = QVT_TRY(open_with_remote(repository_path, remote));
    const auto config = QVT_TRY(local_config(repository.get()));
    const std::string key = config_key(remote);
    if (text) {
        // The text is stored as given, so "~/" and relative forms are resolved at each later
        // resolution, not now.
        if (git_config_set_string(config.get(), key.c_str(), text->c_str()) < 0) {
            return std::unexpected(git_error());
        }
        return {};
    }
    const int code = git_config_delete_entry(config.get(), key.c_str());
    if (code < 0 && code != GIT_ENOTFOUND) {
        return std::unexpected(git_error());
    }
    return {};
}

}  // namespace qvt::git::identity
