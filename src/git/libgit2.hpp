#pragma once

// Owning handles for libgit2 objects and the library's process-wide initialisation. Business
// code holds libgit2 objects only through these handles, so every early return frees them.

#include <git2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::git {

// Initialises libgit2 once per process, from whichever thread gets here first. The library is
// never shut down: backends are made per request for the life of the process.
void ensure_libgit2();

// How many files the process may have open at once (its soft limit, once `ensure_libgit2` has
// raised it), or a large figure when the system sets none.
[[nodiscard]] std::size_t open_file_limit();

template <typename T, void (*Free)(T*)>
struct Libgit2Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};

template <typename T, void (*Free)(T*)>
using Libgit2Ptr = std::unique_ptr<T, Libgit2Deleter<T, Free>>;

// Gives what libgit2 made in the repository's Git directory since it was opened git's shared modes
// (`settle_shared_modes`), then frees it.
void close_repository(git_repository* repository);
using RepositoryPtr = Libgit2Ptr<git_repository, close_repository>;
using ReferencePtr = Libgit2Ptr<git_reference, git_reference_free>;
using ObjectPtr = Libgit2Ptr<git_object, git_object_free>;
using CommitPtr = Libgit2Ptr<git_commit, git_commit_free>;
using TreePtr = Libgit2Ptr<git_tree, git_tree_free>;
using TreeEntryPtr = Libgit2Ptr<git_tree_entry, git_tree_entry_free>;
using BlobPtr = Libgit2Ptr<git_blob, git_blob_free>;
using PatchPtr = Libgit2Ptr<git_patch, git_patch_free>;
using IndexPtr = Libgit2Ptr<git_index, git_index_free>;
using IndexIteratorPtr = Libgit2Ptr<git_index_iterator, git_index_iterator_free>;
using ConflictIteratorPtr = Libgit2Ptr<git_index_conflict_iterator, git_index_conflict_iterator_free>;
using StatusListPtr = Libgit2Ptr<git_status_list, git_status_list_free>;
using BranchIteratorPtr = Libgit2Ptr<git_branch_iterator, git_branch_iterator_free>;
using AnnotatedCommitPtr = Libgit2Ptr<git_annotated_commit, git_annotated_commit_free>;
using ConfigPtr = Libgit2Ptr<git_config, git_config_free>;
using RemotePtr = Libgit2Ptr<git_remote, git_remote_free>;
using DiffPtr = Libgit2Ptr<git_diff, git_diff_free>;
using SignaturePtr = Libgit2Ptr<git_signature, git_signature_free>;
using ReflogPtr = Libgit2Ptr<git_reflog, git_reflog_free>;

// A libgit2 string array whose strings are owned by the caller's `std::string`s; it borrows
// their storage and must not outlive them.
class BorrowedStrarray {
public:
    explicit BorrowedStrarray(const std::vector<std::string>& strings);
    [[nodiscard]] const git_strarray* get() const { return &array_; }

private:
    std::vector<char*> pointers_;
    git_strarray array_{};
};

// Frees a `git_strarray` filled by libgit2.
class OwnedStrarray {
public:
    OwnedStrarray() = default;
    ~OwnedStrarray() { git_strarray_dispose(&array_); }
    OwnedStrarray(const OwnedStrarray&) = delete;
    OwnedStrarray& operator=(const OwnedStrarray&) = delete;
    [[nodiscard]] git_strarray* out() { return &array_; }
    [[nodiscard]] const git_strarray& get() const { return array_; }

private:
    git_strarray array_{};
};

// Frees a `git_buf` filled by libgit2.
class OwnedBuf {
public:
    OwnedBuf() = default;
    ~OwnedBuf() { git_buf_dispose(&buf_); }
    OwnedBuf(const OwnedBuf&) = delete;
    OwnedBuf& operator=(const OwnedBuf&) = delete;
    [[nodiscard]] git_buf* out() { return &buf_; }
    [[nodiscard]] std::string_view view() const { return {buf_.ptr == nullptr ? "" : buf_.ptr, buf_.size}; }

private:
    git_buf buf_ = GIT_BUF_INIT;
};

// A configuration entry's name as git splits it: the section up to the first dot, the key after the
// last, and between them the subsection (which may hold dots, and may be empty) when there are two.
// libgit2 gives section and key in lower case, the subsection as written.
struct ConfigName {
    std::string_view section;
    std::optional<std::string_view> subsection;
    std::string_view key;
};
[[nodiscard]] ConfigName split_config_name(std::string_view name);

// The next entry of `iterator` (made by `git_config_iterator_new`) whose name `wanted` accepts:
// 0 with `*entry` set, GIT_ITEROVER after the last, or libgit2's error code with its error set.
// Names are picked here, never by libgit2's name and value patterns (`git_config_iterator_glob_new`,
// `git_config_foreach_match`, the pattern of a multivar lookup): libgit2 1.5 keeps the PCRE2 match
// data of every entry a pattern does not match, some 20 KB each, for the life of the process, so a
// pattern over a configuration of a few dozen entries held half a megabyte more after every read.
[[nodiscard]] int next_config_entry(git_config_entry** entry, git_config_iterator* iterator,
                                    bool (*wanted)(const ConfigName& name));

// The names the core looks for, each as git finds it with the pattern beside it.
namespace config_names {
[[nodiscard]] bool include(const ConfigName& name);            // ^include (include.*, includeIf.*)
[[nodiscard]] bool remote_fetch(const ConfigName& name);       // ^remote\..*\.fetch$
[[nodiscard]] bool credential_helper(const ConfigName& name);  // ^credential\.(.*\.)?helper$
[[nodiscard]] bool filter_command(const ConfigName& name);     // ^filter\..*\.(clean|process)$
[[nodiscard]] bool url_insteadof(const ConfigName& name);      // ^url\..*\.insteadof$
}  // namespace config_names

// `url` as git and libgit2 rewrite a URL to fetch from under the `url.<base>.insteadOf` rules of
// `config`: the base of the rule whose value is the longest beginning of `url` (the first met in
// the configuration's order among equals) takes that beginning's place; `url` as it is when no
// rule matches. 0 with `out` set, or libgit2's error code with its error set.
[[nodiscard]] int fetch_url_rewritten(std::string& out, git_config* config, std::string_view url);

// Lowercase hex of an object id, as libgit2 formats it.
[[nodiscard]] std::string oid_hex(const git_oid& oid);

}  // namespace qvt::git
