// Cloning, and reading one file of a remote repository through a throw-away bare clone.

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "base/strings.hpp"
#include "base/url_credentials.hpp"
#include "git/repository_support.hpp"
#include "git/transport/fetch_quarantine.hpp"
#include "git/transport/remote.hpp"
#include "git/transport/upload_pack_transport.hpp"
#include "git/transport/transport_internal.hpp"
#include "git/url/url.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git::transport {
namespace {

using model::ErrorCode;
using protocol::TransportOperation;
using transport_support::CallbackPayload;

// The remote of a clone gets the caller's name instead of libgit2's "origin". Its URL is rewritten
// by the `url.<base>.insteadOf` rules here rather than by libgit2, whose own rewriting matches
// every configuration entry against a pattern and keeps each match's data for the life of the
// process (`next_config_entry`): some 300 KB a clone, for every member a workspace clone made.
// The configuration keeps the URL as given, as git's clone keeps it.
int create_named_remote(git_remote** out, git_repository* repository, const char* /*name*/, const char* url,
                        void* payload) {
    const auto& remote_name = *static_cast<const std::string*>(payload);
    git_config* raw = nullptr;
    if (const int code = git_repository_config_snapshot(&raw, repository); code < 0) {
        return code;
    }
    const ConfigPtr config(raw);
    std::string rewritten;
    if (const int code = fetch_url_rewritten(rewritten, config.get(), url); code < 0) {
        return code;
    }
    git_remote_create_options options = GIT_REMOTE_CREATE_OPTIONS_INIT;
    options.repository = repository;
    options.name = remote_name.c_str();
    options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
    git_remote* created = nullptr;
    if (const int code = git_remote_create_with_opts(&created, url, &options); code < 0) {
        return code;
    }
    RemotePtr remote(created);
    if (rewritten != url) {
        if (const int code = git_remote_set_instance_url(remote.get(), rewritten.c_str()); code < 0) {
            return code;
        }
    }
    *out = remote.release();
    return 0;
}

// Line-ending settings of the user's global configuration must not reach a clone: every file
// is checked out exactly as stored, and later checkouts must do the same.
Result<void> pin_line_endings(const std::string& path) {
    const auto repository = QVT_TRY(open_repo(path));
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    git_config* local_raw = nullptr;
    if (git_config_open_level(&local_raw, config.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr local(local_raw);
    if (git_config_set_bool(local.get(), "core.autocrlf", 0) < 0 ||
        git_config_set_string(local.get(), "core.eol", "lf") < 0) {
        return std::unexpected(git_error());
    }
    return {};
}

void note_checked_out(const char* path, std::size_t, std::size_t, void* payload) {
    if (path != nullptr) {
        static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
    }
}

// libgit2 makes a checked-out file 0644 or 0755 under the mask, where git makes it 0666 or 0777.
Result<void> give_checkout_git_modes(git_repository* repository, const std::vector<std::string>& written) {
    const char* workdir = git_repository_workdir(repository);
    if (workdir == nullptr || written.empty()) {
        return {};
    }
    auto index = QVT_TRY(repository_index_of(repository));
    const mode_t umask = process_umask();
    for (const std::string& relative : written) {
        const git_index_entry* entry = git_index_get_bypath(index.get(), relative.c_str(), 0);
        if (entry != nullptr && (entry->mode == GIT_FILEMODE_BLOB || entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
            QVT_TRY(give_git_file_mode(workdir, relative, entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE, umask));
        }
    }
    return {};
}

// libgit2 logs a clone as "clone: from {url}" with the URL as given; git logs it without the
// user name and password, which must not sit in the ref logs in the clear.
Result<void> anonymize_clone_logs(git_repository* repository, const std::string& url) {
    const std::string shown = base::anonymized_url(url);
    if (shown == url && !base::holds_url_password(url)) {
        return {};
    }
    return reword_ref_logs(repository, [&](const std::string& message) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = message.find(url); at != std::string::npos; at = message.find(url, from)) {
            out.append(message, from, at - from).append(shown);
            from = at + url.size();
        }
        out.append(message, from);
        return base::holds_url_password(out) ? base::redact_url_passwords(out) : out;
    });
}

std::string lowered_trimmed(const std::string& text) {
    return base::ascii_lowered(base::trim(text));
}

// A fresh directory under the system's temporary location, removed with its contents.
class ScratchDirectory {
public:
    ScratchDirectory() = default;
    ~ScratchDirectory() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    [[nodiscard]] Result<void> create() {
        std::error_code error;
        auto base = std::filesystem::temp_directory_path(error);
        if (error) {
            return model::fail(ErrorCode::IoError, error.message());
        }
        std::string pattern = (base / "qvt-remote-file-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(io_error(errno));
        }
        path_ = pattern;
        return {};
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

bool is_access_refusal(int code, int error_class, const std::string& message) {
    const std::string m = lowered_trimmed(message);
    if (code == GIT_EAUTH && m.find("proxy") == std::string::npos) {
        return true;
    }
    if (error_class == GIT_ERROR_HTTP) {
        static constexpr std::array<std::string_view, 8> texts = {
            "request failed with status code: 401",
            "request failed with status code: 403",
            "request failed with status code: 404",
            "server authentication required but no callback set",
            "server requires authentication that we do not support",
            "unexpected http status code: 401",
            "unexpected http status code: 403",
            "unexpected http status code: 404",
        };
        for (const auto text : texts) {
            if (m == text) {
                return true;
            }
        }
    }
    if (error_class == GIT_ERROR_SSH) {
        if (m == "repository not found." || m == "error: repository not found.") {
            return true;
        }
        if (m.size() > 20 && m.starts_with("error: permission to ") && m.find(" denied to ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

Result<GitCloneResult> clone_repo_named(const TransportContext& context, const std::string& url,
                                        const std::string& target, const std::string& remote,
                                        const GitProgressCallback& progress) {
    QVT_TRY(ensure_clone_target_is_empty(target));
    const auto identity = QVT_TRY(identity::for_remote(context.selection, nullptr, remote, url));
    const auto attempt = context.observations.begin(target, remote, TransportOperation::Clone, identity);

    const transport_support::ProgressCallback forward = [&](const GitTransferProgress& report) {
        if (progress) {
            progress(report);
        }
    };
    CallbackPayload payload;
    payload.identity = identity;
    payload.attempt = attempt;
    payload.credential_helper = context.credential_helper;
    payload.progress = &forward;
    git_clone_options options = GIT_CLONE_OPTIONS_INIT;
    options.bare = 0;
    options.local = GIT_CLONE_LOCAL_AUTO;
    options.remote_cb = create_named_remote;
    options.remote_cb_payload = const_cast<std::string*>(&remote);
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    options.checkout_opts.disable_filters = 1;
    // Folders as git makes them: mkdir masks the mode with the user's mask (libgit2's own is 0755).
    options.checkout_opts.dir_mode = 0777;
    std::vector<std::string> checked_out;
    options.checkout_opts.progress_cb = note_checked_out;
    options.checkout_opts.progress_payload = &checked_out;
    options.fetch_opts = transport_support::fetch_options_with_progress(payload);
    options.fetch_opts.callbacks.transport = file_url_transport;

    git_repository* raw = nullptr;
    int code = git_clone(&raw, url.c_str(), target.c_str(), &options);
    // libgit2 removed what the failed clone wrote; git's own upload-pack skips the ref name
    // libgit2's local transport refused.
    if (code < 0 && refused_ref_name() && local_transport_url(url)) {
        checked_out.clear();
        options.fetch_opts.callbacks.transport = upload_pack_transport;
        code = git_clone(&raw, url.c_str(), target.c_str(), &options);
    }
    context.observations.skipped_refs(remote, payload.skipped_refs);
    RepositoryPtr cloned(raw);
    if (code < 0) {
        const Libgit2Failure failure = last_failure(code);
        const bool refused = is_access_refusal(failure.code, failure.error_class, failure.message) &&
                             url_scheme::git_host(url).has_value();
        return model::fail(refused ? ErrorCode::RemoteRejected : ErrorCode::GitCommandFailed, failure.message);
    }
    // What the clone received from a server is checked as a fetch checks it; the caller removes
    // the clone. A repository on this machine is copied, or sent whole by git's `upload-pack`,
    // and has nothing to leave out (git's clone of a local path does not check either).
    if (!local_transport_url(url)) {
        git_odb* odb = nullptr;
        if (git_repository_odb(&odb, cloned.get()) < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_odb, git_odb_free> objects(odb);
        if (const auto missing = QVT_TRY(first_missing_object(cloned.get(), objects.get(), {}))) {
            return model::fail(ErrorCode::GitCommandFailed, incomplete_fetch_message(remote, url, *missing));
        }
    }
    attempt.succeeded();
    QVT_TRY(anonymize_clone_logs(cloned.get(), url));
    QVT_TRY(give_checkout_git_modes(cloned.get(), checked_out));
    cloned.reset();
    QVT_TRY(pin_line_endings(target));
    const auto repository = QVT_TRY(open_repo(target));
    auto head = QVT_TRY(repo_head(repository.get()));
    return GitCloneResult{target, std::move(head)};
}

Result<std::optional<std::string>> read_remote_file(const TransportContext& context, const std::string& url,
                                                    const std::string& remote, const std::string& file) {
    ScratchDirectory scratch;
    QVT_TRY(scratch.create());
    const auto identity = QVT_TRY(identity::for_remote(context.selection, nullptr, remote, url));
    const auto attempt = context.observations.begin(std::string(), remote, TransportOperation::Clone, identity);

    CallbackPayload payload;
    payload.identity = identity;
    payload.attempt = attempt;
    payload.credential_helper = context.credential_helper;
    git_clone_options options = GIT_CLONE_OPTIONS_INIT;
    options.bare = 1;
    options.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    options.fetch_opts = transport_support::remote_fetch_options(payload);
    options.fetch_opts.callbacks.transport = file_url_transport;
    const std::string probe = (scratch.path() / "probe.git").string();
    git_repository* raw = nullptr;
    int code = git_clone(&raw, url.c_str(), probe.c_str(), &options);
    if (code < 0 && refused_ref_name() && local_transport_url(url)) {
        options.fetch_opts.callbacks.transport = upload_pack_transport;
        code = git_clone(&raw, url.c_str(), probe.c_str(), &options);
    }
    context.observations.skipped_refs(remote, payload.skipped_refs);
    if (code < 0) {
        return std::unexpected(network_error());
    }
    const RepositoryPtr repository(raw);
    attempt.succeeded();

    git_object* head_raw = nullptr;
    if (git_revparse_single(&head_raw, repository.get(), "HEAD^{commit}") < 0) {
        return std::unexpected(git_error());
    }
    const ObjectPtr head(head_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, reinterpret_cast<git_commit*>(head.get())) < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr tree(tree_raw);
    git_tree_entry* entry_raw = nullptr;
    const int found = git_tree_entry_bypath(&entry_raw, tree.get(), file.c_str());
    const TreeEntryPtr entry(entry_raw);
    if (found == GIT_ENOTFOUND) {
        return std::optional<std::string>();
    }
    if (found < 0) {
        return std::unexpected(git_error());
    }
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
        return model::fail(ErrorCode::GitCommandFailed, "remote path '" + file + "' is not a file");
    }
    return std::optional<std::string>(QVT_TRY(blob_bytes(repository.get(), *git_tree_entry_id(entry.get()))));
}

}  // namespace qvt::git::transport
