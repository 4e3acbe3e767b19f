/*
 * Turns libgit2's return codes and its last-error state into values that inspection code can pass
 * on. Opening goes through the Git area's wrappers in two steps, first the handle and then its
 * configuration, and a failure of either comes back as a GitFailure. The id conversions copy raw
 * bytes, with the length settled before the copy towards libgit2.
 */
#include "repo_inspect/git_support.hpp"

#include "git/configuration_sources.hpp"
#include "git/repository_support.hpp"

#include <cstring>

namespace qvt::repo_inspect {

namespace {

// The value indexes the table directly, so the names must stay in the order of libgit2's class
// numbers: 2 gives "Os" and 35 gives "Internal". 36 or a negative value gives "Unknown" instead of
// a read outside the table.
std::string class_name(int klass) {
    static constexpr const char* names[] = {
        "None",  "NoMemory", "Os",         "Invalid",   "Reference", "Zlib",     "Repository", "Config",
        "Regex", "Odb",      "Index",      "Object",    "Net",       "Tag",      "Tree",       "Indexer",
        "Ssl",   "Submodule", "Thread",    "Stash",     "Checkout",  "FetchHead", "Merge",     "Ssh",
        "Filter", "Revert",  "Callback",   "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",
        "Worktree", "Sha1",  "Http",       "Internal",
    };
    if (klass >= 0 && static_cast<std::size_t>(klass) < std::size(names)) {
        return names[klass];
    }
    return "Unknown";
}

std::string code_name(int code) {
    switch (code) {
        case GIT_ERROR: return "GenericError";
        case GIT_ENOTFOUND: return "NotFound";
        case GIT_EEXISTS: return "Exists";
        case GIT_EAMBIGUOUS: return "Ambiguous";
        case GIT_EBUFS: return "BufSize";
        case GIT_EUSER: return "User";
        case GIT_EBAREREPO: return "BareRepo";
        case GIT_EUNBORNBRANCH: return "UnbornBranch";
        case GIT_EUNMERGED: return "Unmerged";
        case GIT_ENONFASTFORWARD: return "NotFastForward";
        case GIT_EINVALIDSPEC: return "InvalidSpec";
        case GIT_ECONFLICT: return "Conflict";
        case GIT_ELOCKED: return "Locked";
        case GIT_EMODIFIED: return "Modified";
        case GIT_EAUTH: return "Auth";
        case GIT_ECERTIFICATE: return "Certificate";
        case GIT_EAPPLIED: return "Applied";
        case GIT_EPEEL: return "Peel";
        case GIT_EEOF: return "Eof";
        case GIT_EINVALID: return "Invalid";
        case GIT_EUNCOMMITTED: return "Uncommitted";
        case GIT_EDIRECTORY: return "Directory";
        case GIT_EMERGECONFLICT: return "MergeConflict";
        case GIT_EOWNER: return "Owner";
        default: return "Unknown";
    }
}

}  // namespace

GitFailure last_failure(int code) {
    GitFailure failure;
    failure.code = code;
    // libgit2 keeps one last error per thread, so this has to run before another libgit2 call on
    // the same thread can replace it. The message is copied because the error stays libgit2's own.
    const git_error* error = git_error_last();
    failure.message = error != nullptr && error->message != nullptr ? error->message : "unknown libgit2 error";
    failure.text = failure.message;
    if (error != nullptr) {
        failure.text += "; class=" + class_name(error->klass) + " (" + std::to_string(error->klass) + ")";
    }
    // Class 4 with GIT_ENOTFOUND, for example, ends the text in "; class=Reference (4);
    // code=NotFound (-3)".
    failure.text += "; code=" + code_name(code) + " (" + std::to_string(code) + ")";
    return failure;
}

std::expected<RepositoryPtr, GitFailure> open_exact(const std::filesystem::path& path, unsigned flags) {
    git::ensure_libgit2();
    git_repository* raw = nullptr;
    const int rc = git::open_repository_as_git(&raw, path.string(), flags);
    if (rc != 0) {
        return std::unexpected(last_failure(rc));
    }
    RepositoryPtr repository(raw);
    // The handle is already owned at this point, so the early return frees it. This failure is
    // reported under GIT_ERROR with the same words in both texts, without the class and code
    // suffix.
    if (auto sources = git::read_configuration_as_git(repository.get()); !sources) {
        return std::unexpected(GitFailure{GIT_ERROR, sources.error().message(), sources.error().message()});
    }
    return repository;
}

std::expected<ObjectId, std::string> to_contract_oid(ObjectFormat format, const git_oid& oid) {
    // libgit2 1.5 knows SHA-1 only: its ids are always 20 bytes.
    auto id = ObjectId::from_bytes(format, std::span<const std::uint8_t>(oid.id, GIT_OID_RAWSZ));
    if (!id) {
        return std::unexpected(id.error().display());
    }
    return std::move(*id);
}

std::expected<git_oid, std::string> to_git_oid(const ObjectId& id) {
    // The copy below takes exactly GIT_OID_RAWSZ bytes: a shorter id would be read past its end
    // and a longer one cut. A 32-byte id is therefore refused with a message.
    if (id.bytes().size() != GIT_OID_RAWSZ) {
        return std::unexpected("object id of " + std::to_string(id.bytes().size()) +
                               " bytes is not one this libgit2 reads (" + std::to_string(GIT_OID_RAWSZ) + " bytes)");
    }
    git_oid oid{};
    std::memcpy(oid.id, id.bytes().data(), GIT_OID_RAWSZ);
    return oid;
}

}  // namespace qvt::repo_inspect
