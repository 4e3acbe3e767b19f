// Backup references keep the commit a participant's branch pointed to reachable whatever the
// merge does to the branch. The checked creation holds reference locks on HEAD, the branch and
// the backup reference from its HEAD check to its write, so no other writer can move HEAD or
// the branch in between.

#include "git/merge/exact_oid.hpp"
#include "git/merge/merge_support.hpp"
#include "git/merge/preservation.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge::preservation {
namespace {

// Creates, checks, deletes and observes references that each hold one commit id directly. The
// functions that write or delete take the same path: check the name, open the repository, parse
// the id, look up what stands under the name, act, then look the name up again to confirm the
// result. A reference already in the wanted state counts as success, so a call can be repeated;
// one pointing elsewhere is refused and left as it is. The calls share no state, since each opens
// the repository for itself.
constexpr std::string_view kBackupRefPrefix = "refs/qvt/merge/";
constexpr const char* kPreservationReflog = "qvt merge preservation";

std::unexpected<model::ModelError> backup_refusal(model::ErrorCode code, std::string message) {
    return model::fail(code, std::move(message));
}

// A malformed name is a plain false, while a failed check is an error, so each caller can word its
// own refusal for a bad name.
Result<bool> reference_name_valid(const std::string& name) {
    int valid = 0;
    if (git_reference_name_is_valid(&valid, name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return valid != 0;
}

// The reference, or none when it does not exist; other lookup failures pass on.
Result<std::optional<ReferencePtr>> lookup_backup_ref(git_repository* repository, const std::string& name) {
    git_reference* raw = nullptr;
    const int code = git_reference_lookup(&raw, repository, name.c_str());
    // Not-found is itself a negative code, so it has to be tested before the general failure
    // below; otherwise an absent reference would end every first creation with an error.
    if (is_not_found(code)) {
        return std::optional<ReferencePtr>{};
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return std::optional<ReferencePtr>{ReferencePtr(raw)};
}

// libgit2 gives a null target for a symbolic reference, so such a reference never matches, even
// when it resolves to the same commit.
bool direct_at(git_reference* reference, const git_oid& commit) {
    const git_oid* target = git_reference_target(reference);
    return target != nullptr && git_oid_equal(target, &commit) != 0;
}

std::string target_text(git_reference* reference) {
    const git_oid* target = git_reference_target(reference);
    return target != nullptr ? oid_hex(*target) : "a symbolic ref";
}

// Reads the reference afresh by name, so the comparison is with what the repository now holds and
// not with the handle a creation returned. Absence is an error here, unlike in lookup_backup_ref.
Result<void> verify_backup_ref(git_repository* repository, const std::string& name, const git_oid& commit) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository, name.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const ReferencePtr reference(raw);
    if (!direct_at(reference.get(), commit)) {
        return backup_refusal(model::ErrorCode::GitCommandFailed,
                              "preservation ref '" + name + "' failed post-creation verification");
    }
    return {};
}

// Turns every parse failure into InvalidRequest, keeping the parser's own message. Deletion uses
// this directly; creation goes through parse_commit, which also needs the commit itself.
Result<git_oid> parse_preservation_target(git_repository* repository, const std::string& text) {
    auto parsed = parse_exact_oid(repository, text, "preservation target");
    if (!parsed) {
        return backup_refusal(model::ErrorCode::InvalidRequest,
                              "invalid preservation target '" + text + "': " + parsed.error().display());
    }
    return *parsed;
}

}  // namespace

Result<void> check_backup_ref_name(const std::string& name) {
    // The tests run left to right, so libgit2 is asked only about names with the right prefix and
    // ending. "refs/qvt/merge/m1/t1/head" passes; "refs/heads/main" stops at the prefix, which
    // keeps these functions from creating or deleting a branch.
    const bool shaped = name.size() >= kBackupRefPrefix.size() && name.starts_with(kBackupRefPrefix) &&
                        name.ends_with("/head") && QVT_TRY(reference_name_valid(name));
    if (!shaped) {
        return backup_refusal(model::ErrorCode::InvalidRequest,
                              "preservation ref must be a valid '" + std::string(kBackupRefPrefix) +
                                  "<merge>/<target>/head' name");
    }
    return {};
}

Result<git_oid> parse_commit(git_repository* repository, const std::string& text) {
    const git_oid commit = QVT_TRY(parse_preservation_target(repository, text));
    // Called only for its failure: an id without a commit stops here, before any reference is
    // written.
    QVT_TRY(lookup_commit(repository, commit));
    return commit;
}

Result<void> require_attached_head(git_repository* repository, const std::string& branch_ref, const git_oid& commit) {
    git_reference* raw_head = nullptr;
    // This gives the branch HEAD resolves to, not HEAD itself. A detached HEAD comes back under
    // the name "HEAD" and fails the branch test below; a HEAD whose branch has no commit yet is an
    // error here.
    if (git_repository_head(&raw_head, repository) < 0) {
        return std::unexpected(git_error());
    }
    const ReferencePtr head(raw_head);
    git_reference* raw_branch = nullptr;
    if (git_reference_lookup(&raw_branch, repository, branch_ref.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    const ReferencePtr branch(raw_branch);
    // The name must match as well as the commit: with HEAD on "refs/heads/topic" and
    // "refs/heads/main" expected, the check fails even if both point to the same commit.
    const bool attached = git_reference_is_branch(head.get()) != 0 && git_reference_name(head.get()) == branch_ref &&
                          direct_at(head.get(), commit) && direct_at(branch.get(), commit);
    if (!attached) {
        return backup_refusal(model::ErrorCode::PreservationEvidenceMismatch,
                              "preservation action no longer has its persisted attached HEAD");
    }
    return {};
}

// Creates the reference without looking at HEAD or taking the locks of create_backup_ref_checked.
Result<GitBackupRef> create_backup_ref(const std::string& path, const std::string& name, const std::string& commit) {
    QVT_TRY(check_backup_ref_name(name));
    auto repository = QVT_TRY(open_repo(path));
    const git_oid target = QVT_TRY(parse_commit(repository.get(), commit));
    auto existing = QVT_TRY(lookup_backup_ref(repository.get(), name));
    if (existing) {
        if (direct_at(existing->get(), target)) {
            return GitBackupRef{name, commit};
        }
        return backup_refusal(model::ErrorCode::MergeDrift, "preservation ref '" + name + "' points to '" +
                                                                target_text(existing->get()) + "' instead of '" +
                                                                commit + "'");
    }
    git_reference* raw = nullptr;
    // The 0 means no forcing: if another writer made the reference since the lookup above, the
    // call fails instead of overwriting it.
    if (git_reference_create(&raw, repository.get(), name.c_str(), &target, 0, kPreservationReflog) < 0) {
        return std::unexpected(git_error());
    }
    const ReferencePtr created(raw);
    QVT_TRY(verify_backup_ref(repository.get(), name, target));
    return GitBackupRef{name, commit};
}

Result<GitBackupRef> create_backup_ref_checked(const std::string& path, const GitBackupRefInputs& head,
                                               const std::string& name, const std::string& commit) {
    QVT_TRY(check_backup_ref_name(name));
    // The two ids are compared as text, before the repository is opened.
    if (head.head_commit != commit) {
        return backup_refusal(model::ErrorCode::PreservationEvidenceMismatch,
                              "backup-ref target differs from its persisted attached HEAD");
    }
    // The branch comes in short form: "topic" becomes "refs/heads/topic".
    const std::string branch_ref = "refs/heads/" + head.branch;
    if (!QVT_TRY(reference_name_valid(branch_ref))) {
        return backup_refusal(model::ErrorCode::InvalidRequest, "invalid preservation branch '" + head.branch + "'");
    }
    auto repository = QVT_TRY(open_repo(path));
    const git_oid target = QVT_TRY(parse_commit(repository.get(), commit));

    git_transaction* raw_transaction = nullptr;
    if (git_transaction_new(&raw_transaction, repository.get()) < 0) {
        return std::unexpected(git_error());
    }
    // Freeing the transaction releases every lock it took without writing.
    const TransactionPtr transaction(raw_transaction);
    // HEAD's lock stops a switch to another branch, the branch's lock stops a new commit on it;
    // neither covers the other. A failed lock returns early and so gives up those already taken.
    for (const std::string& locked : {std::string("HEAD"), branch_ref, name}) {
        if (git_transaction_lock_ref(transaction.get(), locked.c_str()) < 0) {
            return std::unexpected(git_error());
        }
    }
    QVT_TRY(require_attached_head(repository.get(), branch_ref, target));
    auto existing = QVT_TRY(lookup_backup_ref(repository.get(), name));
    if (!existing) {
        // Setting the target only queues the change; the commit writes it. The null signature lets
        // libgit2 take the reflog identity from the configuration.
        if (git_transaction_set_target(transaction.get(), name.c_str(), &target, nullptr, kPreservationReflog) < 0 ||
            git_transaction_commit(transaction.get()) < 0) {
            return std::unexpected(git_error());
        }
    } else if (!direct_at(existing->get(), target)) {
        return backup_refusal(model::ErrorCode::PreservationEvidenceMismatch,
                              "preservation ref '" + name + "' points to '" + target_text(existing->get()) +
                                  "' instead of persisted target '" + commit + "'");
    }
    // Runs for a reference that already stood as well as for a new one.
    QVT_TRY(verify_backup_ref(repository.get(), name, target));
    return GitBackupRef{name, commit};
}

Result<void> delete_backup_ref_checked(const std::string& path, const std::string& name, const std::string& commit) {
    QVT_TRY(check_backup_ref_name(name));
    auto repository = QVT_TRY(open_repo(path));
    // The commit need not exist any more: only the reference is checked against it.
    const git_oid target = QVT_TRY(parse_preservation_target(repository.get(), commit));
    auto existing = QVT_TRY(lookup_backup_ref(repository.get(), name));
    // An absent reference is the wanted end state, so a repeated deletion succeeds.
    if (!existing) {
        return {};
    }
    if (!direct_at(existing->get(), target)) {
        return backup_refusal(model::ErrorCode::MergeDrift, "preservation ref '" + name +
                                                                "' no longer points to recorded commit '" + commit +
                                                                "'");
    }
    // libgit2 refuses the deletion if the reference changed since it was looked up, so the target
    // compared above is the one removed.
    if (git_reference_delete(existing->get()) < 0) {
        return std::unexpected(git_error());
    }
    if (QVT_TRY(lookup_backup_ref(repository.get(), name))) {
        return backup_refusal(model::ErrorCode::GitCommandFailed,
                              "preservation ref '" + name + "' still exists after deletion");
    }
    return {};
}

// Reports without judging: the name is not held to the backup prefix, and absent or symbolic
// references are answers, not errors.
Result<GitDirectRefObservation> observe_direct_ref(const std::string& path, const std::string& name) {
    auto repository = QVT_TRY(open_repo(path));
    auto existing = QVT_TRY(lookup_backup_ref(repository.get(), name));
    if (!existing) {
        return GitDirectRefObservation::absent();
    }
    const git_oid* target = git_reference_target(existing->get());
    if (target == nullptr) {
        return GitDirectRefObservation::not_direct();
    }
    return GitDirectRefObservation::direct(oid_hex(*target));
}

}  // namespace qvt::git::merge::preservation
