// Opening repositories, the backend's error conversions, and the repository facts: whether a
// repository is there, its paths, index, state, commits and committed files, and creation.

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "filesystem/filesystem.hpp"
#include "filesystem/io_error.hpp"
#include "git/configuration_sources.hpp"
#include "git/git2_repository.hpp"
#include "git/index_form.hpp"
#include "git/lock_failure.hpp"
#include "git/repository_support.hpp"
#include "git/revision_error.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;
using model::ModelError;

// The caller gets its own reference to the repository's index object; libgit2 keeps one index per
// open repository, so changes made through it are seen by other holders.
Result<IndexPtr> repository_index_of(git_repository* repository) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    return IndexPtr(raw);
}

// `unset` is the answer when the key is in no configuration file. A value that cannot be read as a
// boolean is an error and does not fall back to it.
Result<bool> config_flag(git_repository* repository, const char* key, bool unset) {
    git_config* raw = nullptr;
    // A snapshot gives one consistent view, even if a configuration file is rewritten during the
    // read.
    if (git_repository_config_snapshot(&raw, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ConfigPtr config(raw);
    int value = unset ? 1 : 0;
    if (const int code = git_config_get_bool(&value, config.get(), key); code == GIT_ENOTFOUND) {
        // A missing key is an ordinary answer here, so its error text is cleared; otherwise a
        // later `git_error` could report it for an unrelated failure.
        git_error_clear();
        return unset;
    } else if (code < 0) {
        return std::unexpected(git_error());
    }
    return value != 0;
}

// Returns the blob together with a view into its memory, so the bytes are valid only while the
// returned holder, or what it was moved into, keeps the blob.
Result<HeldBlob> held_blob(git_repository* repository, const git_oid& id) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository, &id) < 0) {
        return std::unexpected(git_error());
    }
    HeldBlob held{BlobPtr(raw), {}};
    const auto* content = static_cast<const char*>(git_blob_rawcontent(raw));
    // A null content pointer is replaced by an empty literal, so that the view never starts at
    // null. The size comes from the blob, so bytes after an embedded zero are kept.
    held.bytes = std::string_view(content == nullptr ? "" : content, static_cast<std::size_t>(git_blob_rawsize(raw)));
    return held;
}

// Copies the content, so the result does not depend on the blob as the view from `held_blob` does.
Result<std::string> blob_bytes(git_repository* repository, const git_oid& id) {
    return std::string(QVT_TRY(held_blob(repository, id)).bytes);
}

// Calls `visit` for each conflicted path until it answers true or fails. True means the visitor
// stopped the walk; false means every conflict was visited, or there was none.
Result<bool> each_conflict(git_index* index, const std::function<Result<bool>(const ConflictEntries&)>& visit) {
    git_index_conflict_iterator* raw = nullptr;
    if (git_index_conflict_iterator_new(&raw, index) < 0) {
        return std::unexpected(git_error());
    }
    const ConflictIteratorPtr iterator(raw);
    // A side on which the path does not exist is null, so a visitor must check each of the three
    // pointers before using it. The entries belong to the index and must not be freed.
    ConflictEntries conflict;
    int code = 0;
    while ((code = git_index_conflict_next(&conflict.ancestor, &conflict.ours, &conflict.theirs, iterator.get())) == 0) {
        if (QVT_TRY(visit(conflict))) {
            return true;
        }
    }
    // The end of the conflicts is itself a negative code, so only another code is a failure. The
    // end marker's error state is cleared below.
    if (code != GIT_ITEROVER) {
        return std::unexpected(git_error());
    }
    git_error_clear();
    return false;
}

// Opens a new handle on the repository, owned by the caller. Initialising libgit2 comes first
// because no other libgit2 call is valid before it.
Result<RepositoryPtr> open_repo(const std::string& path) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (const int code = open_repository_as_git(&raw, path); code < 0) {
        return std::unexpected(open_error(code, path));
    }
    RepositoryPtr repository(raw);
    // Noted before the configuration is read, so that a permission failure in that step can
    // already name its path relative to this repository.
    note_opened_repository(raw);
    QVT_TRY(read_configuration_as_git(repository.get()));
    return repository;
}

// Recognises a refusal over ownership in two shapes: libgit2's own code, or a "not found" from the
// configuration whose text names `'safe.directory'`. The class and the text are both tested,
// because "not found" alone usually means there is no repository.
bool is_owner_refusal(int code) {
    if (code == GIT_EOWNER) {
        return true;
    }
    const ::git_error* last = git_error_last();
    return code == GIT_ENOTFOUND && last != nullptr && last->klass == GIT_ERROR_CONFIG && last->message != nullptr &&
           std::string_view(last->message).find("'safe.directory'") != std::string_view::npos;
}

// Must run straight after the failed open, since it reads libgit2's last error. Failures other
// than an ownership refusal go to `git_error` unchanged.
ModelError open_error(int code, std::string_view path) {
    if (!is_owner_refusal(code)) {
        return git_error();
    }
    git_error_clear();
    const std::string shown = base::shown_name(path);
    std::string owners = "another user";
    struct stat status {};
    // The user ids are an addition to the message: when the path cannot be examined, the text
    // simply leaves them out. The effective user id is shown.
    if (::stat(std::string(path).c_str(), &status) == 0) {
        owners += " (uid " + std::to_string(status.st_uid) + ") than the current one (uid " +
                  std::to_string(::geteuid()) + ")";
    } else {
        owners += " than the current one";
    }
    return ModelError(ErrorCode::GitCommandFailed,
                      "repository '" + shown + "' is owned by " + owners +
                          ", and Git works in another user's repository only where it is told the repository is "
                          "safe: if you trust it, run `" +
                          command_on_arguments("git config --global --add safe.directory", {std::string(path)}) +
                          "` and run the command again, or make the current user its owner");
}

namespace {

// libgit2's texts where a file it hashes or stores shrank under it, and what this system says instead.
constexpr std::string_view changing_file_prefix = "error reading file for hashing";
// These prefixes are matched against the start of libgit2's English messages, so a change in its
// wording would send such failures to the general case at the end of `git_error`.
constexpr std::string_view changing_stream_prefix = "failed to read file into stream";
constexpr std::string_view changing_file_text =
    "a file of the work tree changed while it was read (another program is writing it), so it was not read whole; "
    "run the command again once that program has finished";
constexpr std::string_view held_lock_prefix = "failed to lock file '";
constexpr std::string_view held_lock_closing = "' for writing";
// The ending of this text is also a format: `held_lock_instruction` cuts the plain step off its
// end, and `is_held_lock_failure` searches for the part before it.
constexpr std::string_view held_lock_advice =
    "; another Git process holds it, or one was stopped before it finished: when no Git process runs in this "
    "repository, remove that file and run the command again";
// The advice is why the file may be there, then what to do; a caller's instruction can take the
// place of the second part.
constexpr std::string_view held_lock_plain_step = "remove that file and run the command again";
// The advice without its last step, so it ends in "in this repository, ". The assertion below
// keeps the two texts in agreement, since the cut counts characters and does not compare them.
constexpr std::string_view held_lock_reason =
    held_lock_advice.substr(0, held_lock_advice.size() - held_lock_plain_step.size());
static_assert(held_lock_advice.ends_with(held_lock_plain_step));

// The lock file a held-lock error carries.
struct HeldLockFileDetail final : model::ErrorDetail {
    // The path is carried as data so that callers need not extract it from the message.
    explicit HeldLockFileDetail(std::string lock) : path(std::move(lock)) {}
    std::string path;
};

// Attaches the path through a shared constant detail, which `held_lock_path` finds again by its
// type.
ModelError carrying_lock(ModelError error, std::string lock) {
    return std::move(error).with_detail(std::make_shared<const HeldLockFileDetail>(std::move(lock)));
}

// The lock file of `index` when it is there.
std::optional<std::string> held_index_lock(git_index* index) {
    // An index that exists only in memory has no file, and so no lock either.
    const char* file = git_index_path(index);
    if (file == nullptr) return std::nullopt;
    // Git's lock for a file is that file's name with `.lock` added, so `/r/.git/index` is guarded
    // by `/r/.git/index.lock`.
    std::string lock = std::string(file) + ".lock";
    std::error_code ec;
    // The form taking an error code does not throw; a lock that cannot be examined counts as not
    // there.
    if (!std::filesystem::exists(lock, ec)) return std::nullopt;
    return lock;
}

}  // namespace

// Builds the same wording that `git_error` makes from libgit2's own message, so the functions
// below treat both alike.
ModelError held_lock_error(const std::string& lock_path) {
    return carrying_lock(ModelError(ErrorCode::GitCommandFailed, std::string(held_lock_prefix) + lock_path +
                                                                     std::string(held_lock_closing) +
                                                                     std::string(held_lock_advice)),
                         lock_path);
}

// Answers only for errors that carry the lock detail; an error without a detail, or with another
// kind, gives nothing.
std::optional<std::string> held_lock_path(const ModelError& error) {
    if (const auto* held = dynamic_cast<const HeldLockFileDetail*>(error.detail().get())) {
        return held->path;
    }
    return std::nullopt;
}

// Tests the text alone, without the detail. It looks for the reason and not the whole advice, so a
// message whose last step was replaced is still recognised; the reason must come after the lock's
// name.
bool is_held_lock_failure(std::string_view message) {
    const std::size_t named = message.find(held_lock_prefix);
    return named != std::string_view::npos && message.find(held_lock_reason, named) != std::string_view::npos;
}

// Replaces the plain last step with a removal command and the caller's own next step, so the text
// ends "in this repository, run `…`, then …". A message that does not end with the full advice, or
// that comes without a lock path, is returned as it is.
std::string held_lock_instruction(std::string_view message, const std::optional<std::string>& lock,
                                  std::string_view then) {
    if (!lock || !is_held_lock_failure(message) || !message.ends_with(held_lock_advice)) return std::string(message);
    return std::string(message.substr(0, message.size() - held_lock_plain_step.size())) + "run `" +
           lock_removal_command({*lock}) + "`, then " + std::string(then);
}

namespace {

// The index forms Git writes that libgit2 refuses to read (it refuses the extension Git writes for
// each): named by the setting that made it, with the Git commands that make the index one full file
// again.
enum class IndexForm : std::uint8_t { Split, Sparse };

// Takes the four characters after the opening quote as the extension's signature. A message cut
// short there, or one naming another extension, gives nothing and stays an ordinary error.
std::optional<IndexForm> unreadable_index_form(std::string_view message) {
    constexpr std::string_view refused = "unsupported mandatory extension: '";
    if (!message.starts_with(refused)) return std::nullopt;
    const std::string_view signature = message.substr(refused.size(), 4);
    if (signature == "link") return IndexForm::Split;
    if (signature == "sdir") return IndexForm::Sparse;
    return std::nullopt;
}

// The repository a failure was met in (and, for an index it could not read, in which form),
// carried by the error so that a caller that knows the repository as the user does can name it and
// place the failure's commands there.
struct RepositoryFailureDetail final : model::ErrorDetail {
    // `form` is set only for an index that could not be read. `failure_placed` uses it to choose
    // between building the whole text anew and changing only its ending.
    RepositoryFailureDetail(std::string at, std::optional<IndexForm> index_form)
        : repository(std::move(at)), form(index_form) {}
    std::string repository;
    std::optional<IndexForm> form;
};

// What a failure met in a repository says the user does last, which a caller that knows what goes
// on replaces.
constexpr std::string_view again = "run the command again";

// The refusal's text: the commands placed in `shown` when it is given, then `then`.
std::string index_form_text(IndexForm form, const std::optional<std::string_view>& shown, std::string_view then) {
    // With `shown` as `lib` the text reads "… in 'lib' make it one file again"; without it no
    // place is named. An empty `then` falls back to the usual closing step.
    const std::string place = shown ? " in '" + std::string(*shown) + "'" : std::string();
    std::string text =
        form == IndexForm::Split
            ? "the Git index is a split index (core.splitIndex), which cannot be read here; `git config "
              "core.splitIndex false` then `git update-index --no-split-index`" + place + " make it one file again"
            : "the Git index is a sparse index (index.sparse), which cannot be read here; `git sparse-checkout "
              "disable`" + place + " makes it a full index again, every tracked file checked out";
    return text + ", then " + (then.empty() ? std::string(again) : std::string(then));
}

// The work tree (or, for a bare repository, the Git directory) this thread opened last: a failure
// that names a path under it names the path from there, as the user knows it in that checkout.
thread_local std::string opened_last;

// The system's reasons libgit2 puts after its text when the operating system refused the access.
constexpr std::string_view denied_reasons[] = {": Permission denied", ": Operation not permitted"};

// libgit2's answer to a refused access, as the user can act on it: which path, what Git could not
// do there and what to change. libgit2 calls it "is locked", which it is not: nothing else holds
// the file, the mode or owner of it or of its directory keeps this user out.
std::optional<std::string> permission_message(std::string_view message) {
    // Stays empty when the message ends with neither reason, which the test below turns into "not
    // a permission failure".
    std::string_view text;
    for (const std::string_view reason : denied_reasons) {
        if (message.ends_with(reason)) text = message.substr(0, message.size() - reason.size());
    }
    // The path runs from the first quote to the last, so a quote inside the path does not cut it
    // short. A single quote makes both positions equal and is rejected.
    const std::size_t opening = text.find('\'');
    const std::size_t closing = text.rfind('\'');
    if (text.empty() || opening == std::string_view::npos || closing <= opening) return std::nullopt;
    std::string path(text.substr(opening + 1, closing - opening - 1));
    // What libgit2 was doing: "failed remove - '…' is locked", "failed to create locked file '…'",
    // "could not open '…' for reading".
    std::string action;
    // The numbers below count the fixed words around the verb: 7 for "failed " and 3 for " - ", so
    // "failed remove - " leaves "remove". An unknown wording leaves the action empty, and the
    // message then omits it.
    const std::string_view before = text.substr(0, opening);
    // Tested before the more general "failed to " below, so that "failed to create locked file "
    // gives "create" and not "create locked file".
    if (before.starts_with("failed to create")) {
        action = "create";
    } else if (before.starts_with("failed ") && before.ends_with(" - ")) {
        action = std::string(before.substr(7, before.size() - 10));
    } else if (before.starts_with("could not ") && before.ends_with(" ")) {
        action = std::string(before.substr(10, before.size() - 11));
    } else if (before.starts_with("failed to ") && before.ends_with(" ")) {
        action = std::string(before.substr(10, before.size() - 11));
    }
    std::filesystem::path shown(path);
    if (!opened_last.empty()) {
        // Both paths are normalised as text, without touching the disk. With `/r/` opened last,
        // `/r/.git/index.lock` is shown as `.git/index.lock`, while a path outside would begin
        // with `..` and is kept whole.
        const std::filesystem::path base = std::filesystem::path(opened_last).lexically_normal();
        const std::filesystem::path relative = shown.lexically_normal().lexically_relative(base);
        if (!relative.empty() && *relative.begin() != "..") shown = relative;
    }
    std::filesystem::path directory = shown.parent_path();
    // A file at the top of the work tree has an empty parent once it is relative; "." names that
    // directory for the user.
    if (directory.empty()) directory = ".";
    const std::string named = base::bounded_operand(shown.string());
    return "permission denied" + (action.empty() ? std::string() : ": could not " + action) + " '" + named +
           "'; change the mode or owner of '" + named + "' or of its directory '" +
           base::bounded_operand(directory.string()) +
           "' so that this user may read and write there, then run the command again";
}

}  // namespace

// Prefers the work tree and uses the Git directory for a bare repository. A null repository clears
// the note, after which paths are shown as libgit2 gave them.
void note_opened_repository(git_repository* repository) {
    const char* work_dir = repository != nullptr ? git_repository_workdir(repository) : nullptr;
    const char* at = work_dir != nullptr ? work_dir : repository != nullptr ? git_repository_path(repository) : nullptr;
    // The path is copied, so the note does not depend on the repository staying open. It is kept
    // per thread, so each thread's failures are shown against the repository that thread opened.
    opened_last = at != nullptr ? at : "";
}

// Adds where the failure happened, without an index form, so `failure_placed` will change at most
// the closing step of its text.
ModelError met_in_repository(ModelError error, std::string repository) {
    return std::move(error).with_detail(std::make_shared<const RepositoryFailureDetail>(std::move(repository),
                                                                                        std::nullopt));
}

// Gives the repository named by `met_in_repository`, or the one `git_error` recorded for an
// unreadable index. Other errors have no repository to give.
std::optional<std::string> failed_repository(const ModelError& error) {
    if (const auto* failed = dynamic_cast<const RepositoryFailureDetail*>(error.detail().get())) {
        return failed->repository;
    }
    return std::nullopt;
}

// Rewrites an error for a caller that knows the repository's shown name and what the user should
// do next. An error without a repository detail passes through; the code and the detail are
// otherwise kept, so later callers can still read them.
ModelError failure_placed(const ModelError& error, std::string_view shown, std::string_view then) {
    const auto* failed = dynamic_cast<const RepositoryFailureDetail*>(error.detail().get());
    if (failed == nullptr) return error;
    // For an unreadable index the text is built again from the form, because the place belongs in
    // the middle of it and cannot be added at the end.
    if (failed->form) {
        return ModelError(error.code(), index_form_text(*failed->form, shown, then)).with_detail(error.detail());
    }
    const std::string& message = error.message();
    // Only a text that still ends with the usual closing step has one to replace: "…, then run the
    // command again" with `then` as "retry the merge" becomes "…, then retry the merge".
    if (then.empty() || !message.ends_with(again)) return error;
    return ModelError(error.code(), message.substr(0, message.size() - again.size()) + std::string(then))
        .with_detail(error.detail());
}

// Settles the submodule entries of the index by `tree`: a conflicted one takes the tree's commit
// if the tree has a submodule there, and those whose path is not in the tree are removed. The
// index is changed in memory only; writing it is left to the caller.
Result<void> drop_gitlinks_absent_from(git_index* index, git_tree* tree) {
    // Paths are collected before anything is removed, since removing entries shifts the positions
    // the loop walks by.
    std::vector<std::string> conflicted;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        // The stages of one conflicted path lie next to each other in the sorted index, so
        // comparing with the last name collected is enough to list each path once.
        if (entry->mode == GIT_FILEMODE_COMMIT && git_index_entry_is_conflict(entry) != 0 &&
            (conflicted.empty() || conflicted.back() != entry->path)) {
            conflicted.emplace_back(entry->path);
        }
    }
    for (const std::string& path : conflicted) {
        // Removes all the stages of the path, including those of sides that hold something other
        // than a submodule.
        if (git_index_conflict_remove(index, path.c_str()) < 0) {
            return std::unexpected(git_error());
        }
        git_tree_entry* raw = nullptr;
        const int code = git_tree_entry_bypath(&raw, tree, path.c_str());
        const TreeEntryPtr held(raw);
        if (code < 0) {
            git_error_clear();
            continue;
        }
        // When the tree holds a file or directory at this path, no submodule entry is put back and
        // the conflict just disappears.
        if (git_tree_entry_filemode(held.get()) != GIT_FILEMODE_COMMIT) {
            continue;
        }
        // The zeroed entry has no stage bits, so it is added as an ordinary resolved entry. `path`
        // is only borrowed, and `conflicted` keeps it alive through the call.
        git_index_entry added{};
        added.mode = GIT_FILEMODE_COMMIT;
        added.id = *git_tree_entry_id(held.get());
        added.path = path.c_str();
        if (git_index_add(index, &added) < 0) {
            return std::unexpected(git_error());
        }
    }
    // The second pass runs after the conflicts are settled, so it also meets the entries just
    // added; their paths are in the tree, so they stay.
    std::vector<std::string> absent;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        git_tree_entry* held = nullptr;
        if (entry->mode == GIT_FILEMODE_COMMIT && git_tree_entry_bypath(&held, tree, entry->path) < 0) {
            absent.emplace_back(entry->path);
        }
        // Each successful lookup allocates an entry that must be released; for entries not looked
        // up the pointer is null, which the call accepts.
        git_tree_entry_free(held);
    }
    // Failed lookups are an expected answer in the loop above, so the text they left must not be
    // taken for a later failure.
    git_error_clear();
    for (const std::string& path : absent) {
        if (git_index_remove(index, path.c_str(), 0) < 0) {
            return std::unexpected(git_error());
        }
    }
    return {};
}

// Names the file types that Git cannot store as content. Regular files, directories and symbolic
// links give nothing.
std::optional<std::string_view> unsupported_file_kind(unsigned mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return std::nullopt;
}

// Turns libgit2's last failure into the error users see. Call it straight after the failed call:
// it reads both `errno` and libgit2's last error, and a call in between may change either. The
// special cases are tried in order, and a text that fits none is passed on as it is.
ModelError git_error() {
    // libgit2 leaves no text of its own for a write the system refused (a full or read-only disk):
    // the system's reason, from the call that failed.
    const int refused = errno;
    if (disk_refusal_without_reason(refused)) {
        return io_error(refused).with_message("a write libgit2 made was refused: " + io_error(refused).message());
    }
    const ::git_error* last = git_error_last();
    std::string message = last != nullptr && last->message != nullptr ? last->message : "unknown libgit2 error";
    // Comes before the lock test, because "failed to lock file '…' for writing: Permission denied"
    // also begins like a held lock, though no other process holds the file.
    if (std::optional<std::string> denied = permission_message(message)) {
        return ModelError(ErrorCode::PermissionDenied, std::move(*denied));
    }
    if (message.starts_with(held_lock_prefix)) {
        // libgit2 names the file in its text alone ("failed to lock file '%s' for writing", perhaps
        // the system's reason after it): the file runs to the last closing, whatever it holds.
        const std::size_t closed = message.rfind(held_lock_closing);
        std::optional<std::string> lock;
        // The closing text begins with a quote, and the prefix ends with one. In "failed to lock
        // file ' for writing" both would be the same character, so the bound refuses that match
        // and no path is carried.
        if (closed != std::string::npos && closed >= held_lock_prefix.size()) {
            lock = message.substr(held_lock_prefix.size(), closed - held_lock_prefix.size());
        }
        // libgit2 may leave a dangling ": " where no system reason followed; it is removed so that
        // the advice, which begins with a semicolon, joins cleanly.
        while (!message.empty() && (message.back() == ' ' || message.back() == ':')) {
            message.pop_back();
        }
        message += held_lock_advice;
        ModelError error(ErrorCode::GitCommandFailed, std::move(message));
        if (!lock) return error;
        return carrying_lock(std::move(error), std::move(*lock));
    }
    if (message.starts_with(changing_file_prefix) || message.starts_with(changing_stream_prefix)) {
        // libgit2 read fewer bytes than the file's size a moment before: someone else is writing
        // the file, and nothing of it was stored.
        return ModelError(ErrorCode::GitCommandFailed, std::string(changing_file_text));
    }
    if (const std::optional<IndexForm> form = unreadable_index_form(message)) {
        // No place is known to the user here yet, so the commands are given without one; the
        // detail lets `failure_placed` add it later.
        return ModelError(ErrorCode::GitCommandFailed, index_form_text(*form, std::nullopt, {}))
            .with_detail(std::make_shared<const RepositoryFailureDetail>(opened_last, *form));
    }
    return ModelError(ErrorCode::GitCommandFailed, std::move(message));
}

// Must follow the failed call at once, because the default case reads libgit2's last error. The
// revision is shown bounded, so that a very long one does not fill the message.
ModelError revision_error(int code, std::string_view revision) {
    const std::string shown = base::bounded_operand(revision);
    switch (code) {
        case GIT_ENOTFOUND:
            return ModelError(ErrorCode::GitCommandFailed, "revision '" + shown + "' not found");
        case GIT_EAMBIGUOUS:
            return ModelError(ErrorCode::GitCommandFailed, "revision '" + shown + "' is ambiguous");
        case GIT_EINVALIDSPEC:
        case GIT_EBUFS:  // a name longer than any ref libgit2 will normalise
            return ModelError(ErrorCode::GitCommandFailed, "invalid revision '" + shown + "'");
        default:
            break;
    }
    // `:`, `:path` and `:0:path` (the index) answer a generic failure of the class of invalid
    // input ("unimplemented"); a failure of any other class is the repository's own.
    const ::git_error* last = git_error_last();
    if (last != nullptr && last->klass == GIT_ERROR_INVALID) {
        return ModelError(ErrorCode::GitCommandFailed, "invalid revision '" + shown + "'");
    }
    ModelError error = git_error();
    // Equal lengths are taken to mean that the bounded form shortened nothing, so the message
    // needs no replacement.
    if (shown.size() == revision.size()) {
        return error;
    }
    // libgit2 may quote what it was given; a long revision is shown bounded there too.
    std::string message = error.message();
    // Each search resumes after the text just put in, so the loop moves forward and does not
    // search its own replacement.
    for (std::size_t at = message.find(revision); at != std::string::npos;
         at = message.find(revision, at + shown.size())) {
        message.replace(at, revision.size(), shown);
    }
    return std::move(error).with_message(std::move(message));
}

ModelError not_a_commit_error(std::string_view revision) {
    return ModelError(ErrorCode::GitCommandFailed,
                      "revision '" + base::bounded_operand(revision) + "' is not a commit");
}

// For a failed index write: a lock file present now is taken as the cause and named by its path.
// Otherwise libgit2's own error is reported.
ModelError index_write_error(git_index* index) {
    if (const std::optional<std::string> lock = held_index_lock(index)) {
        return held_lock_error(*lock);
    }
    return git_error();
}

// Lets a caller stop before it changes anything when the index lock is already there. It only
// looks and takes no lock itself, so the later write can still meet one and needs its own error
// handling.
Result<void> require_index_unlocked(git_repository* repository) {
    auto index = QVT_TRY(repository_index_of(repository));
    if (const std::optional<std::string> lock = held_index_lock(index.get())) {
        return std::unexpected(held_lock_error(*lock));
    }
    return {};
}

ModelError io_error(int os_error) {
    return filesystem::io_error(filesystem::IoError::from_os(os_error));
}

// True for a full disk, an exceeded quota or a read-only file system, and only when libgit2's text
// does not already hold the system's reason. If the text does hold it, the message is kept,
// because it may also name the file.
bool disk_refusal_without_reason(int os_error) {
    if (os_error != ENOSPC && os_error != EDQUOT && os_error != EROFS) {
        return false;
    }
    const ::git_error* last = git_error_last();
    return last == nullptr || last->message == nullptr ||
           std::string_view(last->message).find(std::strerror(os_error)) == std::string_view::npos;
}

// A path without a repository answers false; other failures to open it are passed on as errors, so
// false does not also mean "could not tell".
Result<bool> Git2Repository::is_repository(const std::string& path) const {
    return QVT_TRY(handles_->lease_if_present(path)).has_value();
}

// In a linked work tree the two directories differ: `git_dir` is the work tree's own, and
// `common_dir` is the one shared with the main repository.
Result<GitRepositoryPaths> Git2Repository::repository_paths(const std::string& path) const {
    auto repository = QVT_TRY(reading(path));
    GitRepositoryPaths paths;
    paths.git_dir = git_repository_path(repository.get());
    paths.common_dir = git_repository_commondir(repository.get());
    // A bare repository has no work tree, and the field then keeps its initial value.
    if (const char* work_dir = git_repository_workdir(repository.get()); work_dir != nullptr) {
        paths.work_dir = work_dir;
    }
    return paths;
}

Result<GitRepositoryState> Git2Repository::repository_state(const std::string& path) const {
    auto repository = QVT_TRY(reading(path));
    const int state = git_repository_state(repository.get());
    // The cast below relies on this enumeration having the same order as libgit2's states, with
    // `ApplyMailboxOrRebase` as the last. A number outside that range is refused and not turned
    // into a value without a name.
    if (state < 0 || state > static_cast<int>(GitRepositoryState::ApplyMailboxOrRebase)) {
        return fail(ErrorCode::GitCommandFailed, "unknown repository state " + std::to_string(state));
    }
    return static_cast<GitRepositoryState>(state);
}

// True when the id names a commit or a tag that leads to one. Malformed and abbreviated ids answer
// false, without the repository being opened.
Result<bool> Git2Repository::commit_exists(const std::string& path, const std::string& id) const {
    ensure_libgit2();
    git_oid oid;
    // The length is tested as well because libgit2 accepts a shorter prefix here and fills the
    // rest with zeros, which would then be looked up as a different id.
    if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0 || id.size() != GIT_OID_HEXSZ) {
        return false;
    }
    auto repository = QVT_TRY(reading(path));
    git_object* raw = nullptr;
    const int code = git_object_lookup(&raw, repository.get(), &oid, GIT_OBJECT_ANY);
    ObjectPtr object(raw);
    if (is_not_found(code)) {
        return false;
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    git_object* peeled_raw = nullptr;
    const int peeled_code = git_object_peel(&peeled_raw, object.get(), GIT_OBJECT_COMMIT);
    ObjectPtr peeled(peeled_raw);
    // A tree or blob exists but cannot be peeled to a commit, so it answers false like an absent
    // object.
    return peeled_code == 0;
}

namespace {

// The normalised relative form of a committed file path, or nothing when it is absolute or
// has a leading "." or any ".." component.
std::optional<std::string> normalized_relative(const std::string& file) {
    if (file.empty() || file.front() == '/') {
        return std::nullopt;
    }
    std::string normalized;
    std::size_t start = 0;
    bool first = true;
    // The bound includes the end of the text, so that the component after the last slash is seen
    // too; for `a/` that component is empty and is skipped. Each turn moves `start` past the
    // slash, which ends the loop.
    while (start <= file.size()) {
        const std::size_t end = std::min(file.find('/', start), file.size());
        const std::string component = file.substr(start, end - start);
        start = end + 1;
        if (component == "..") {
            return std::nullopt;
        }
        // A "." is refused only as the first component and is dropped later on: `a/./b//c` becomes
        // `a/b/c`, while `./a` gives nothing.
        if (component == ".") {
            if (first) {
                return std::nullopt;
            }
            continue;
        }
        first = false;
        if (component.empty()) {
            continue;
        }
        if (!normalized.empty()) {
            normalized += '/';
        }
        normalized += component;
    }
    if (normalized.empty()) {
        return std::nullopt;
    }
    return normalized;
}

}  // namespace

// Reads the file from the commit's tree, so neither the index nor the work tree matters. A path
// that the commit does not have is an absent value; a path that is a directory is an error.
Result<std::optional<std::string>> Git2Repository::read_file_at_commit(const std::string& path,
                                                                       const std::string& commit,
                                                                       const std::string& file) const {
    // The path is checked before the repository is opened, so a bad request fails the same way
    // whatever the repository's condition.
    const std::optional<std::string> relative = normalized_relative(file);
    if (!relative) {
        return fail(ErrorCode::InvalidRequest, "committed file path must be normalized and relative: '" + file + "'");
    }
    auto repository = QVT_TRY(reading(path));
    git_oid oid;
    if (git_oid_fromstrn(&oid, commit.data(), commit.size()) < 0) {
        return std::unexpected(git_error());
    }
    git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repository.get(), &oid) < 0) {
        return std::unexpected(git_error());
    }
    CommitPtr commit_object(commit_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, commit_object.get()) < 0) {
        return std::unexpected(git_error());
    }
    TreePtr tree(tree_raw);
    git_tree_entry* entry_raw = nullptr;
    const int code = git_tree_entry_bypath(&entry_raw, tree.get(), relative->c_str());
    TreeEntryPtr entry(entry_raw);
    if (is_not_found(code)) {
        return std::optional<std::string>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    git_object* object_raw = nullptr;
    if (git_tree_entry_to_object(&object_raw, repository.get(), entry.get()) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr object(object_raw);
    // A path may also lead to a directory, whose object is a tree; the type must be known before
    // the cast below.
    if (git_object_type(object.get()) != GIT_OBJECT_BLOB) {
        return fail(ErrorCode::GitCommandFailed, "committed path '" + file + "' is not a file");
    }
    // A blob looked up as an object is a blob; libgit2 documents the cast.
    const auto* blob = reinterpret_cast<const git_blob*>(object.get());
    const auto size = static_cast<std::size_t>(git_blob_rawsize(blob));
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob));
    // Built from pointer and size, so content with zero bytes is returned whole, without any
    // line-ending conversion.
    return std::optional<std::string>(std::string(bytes, size));
}

// Copies the index into plain values that outlive the repository handle. A conflicted path appears
// once for each stage it has, so a path is not a unique key in the result.
Result<GitIndexSnapshot> Git2Repository::repository_index(const std::string& path) const {
    auto repository = QVT_TRY(open_repo(path));
    git_index* index_raw = nullptr;
    if (git_repository_index(&index_raw, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    IndexPtr index(index_raw);
    GitIndexSnapshot snapshot;
    if (const char* index_path = git_index_path(index.get()); index_path != nullptr) {
        snapshot.index_path = index_path;
    }
    const std::size_t count = git_index_entrycount(index.get());
    snapshot.entries.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
        const git_index_entry* entry = git_index_get_byindex(index.get(), position);
        if (entry == nullptr) {
            continue;
        }
        GitIndexEntry copy;
        copy.path = entry->path;
        // The id is stored as raw bytes and not as hex text, so it needs converting before it is
        // shown or compared with ids given as text.
        copy.id.assign(reinterpret_cast<const char*>(entry->id.id), GIT_OID_RAWSZ);
        copy.mode = entry->mode;
        copy.file_size = entry->file_size;
        copy.dev = entry->dev;
        copy.ino = entry->ino;
        copy.uid = entry->uid;
        copy.gid = entry->gid;
        copy.ctime = {entry->ctime.seconds, entry->ctime.nanoseconds};
        copy.mtime = {entry->mtime.seconds, entry->mtime.nanoseconds};
        // The flags are copied as libgit2 holds them; the stage of an entry is among their bits,
        // and that is what tells the sides of a conflict apart.
        copy.flags = entry->flags;
        copy.flags_extended = entry->flags_extended;
        snapshot.entries.push_back(std::move(copy));
    }
    return snapshot;
}

// Creates a repository with a work tree and returns the path as it was given. A failure after the
// initialisation leaves the new directory in place, and since an existing repository is refused, a
// second call on that path fails.
Result<std::string> Git2Repository::create_repo(const std::string& path) const {
    ensure_libgit2();
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // Missing parent directories are created as well, and an existing repository at the path is an
    // error and is not initialised again.
    options.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE |
                    GIT_REPOSITORY_INIT_NO_REINIT;
    options.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
    // Set explicitly, so the first branch does not depend on the user's `init.defaultBranch`.
    options.initial_head = "main";
    git_repository* raw = nullptr;
    if (git_repository_init_ext(&raw, path.c_str(), &options) < 0) {
        return std::unexpected(git_error());
    }
    RepositoryPtr repository(raw);
    QVT_TRY(give_new_git_dir_git_modes(git_repository_path(repository.get())));
    // Line-ending settings of the user's global configuration must not reach the repositories
    // this system makes, so they are pinned in the repository's own configuration file.
    git_config* config_raw = nullptr;
    if (git_repository_config(&config_raw, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    ConfigPtr config(config_raw);
    git_config* local_raw = nullptr;
    // The repository's configuration combines several levels. Opening the local level alone makes
    // certain that the settings below land in the repository's own file and not in the user's.
    if (git_config_open_level(&local_raw, config.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) {
        return std::unexpected(git_error());
    }
    ConfigPtr local(local_raw);
    // Both settings are needed: the first turns off automatic conversion, and the second fixes the
    // line ending for files that attributes mark as text. Local values take precedence over global
    // ones.
    if (git_config_set_bool(local.get(), "core.autocrlf", 0) < 0 ||
        git_config_set_string(local.get(), "core.eol", "lf") < 0) {
        return std::unexpected(git_error());
    }
    return path;
}

}  // namespace qvt::git
