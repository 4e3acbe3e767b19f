/*
 * Turns two managed paths, a marker and a lock, into exact index facts and holds the index to
 * them. Facts come from commit trees through derive_clean_form; validate_spec derives them afresh
 * for the base and target commits and compares them with the supplied forms. observe and rewrite
 * work on a raw parse of the index, which rewrite takes both before and after its edit so that the
 * two can be compared. The Git2Repository methods at the end open the repository per call and hand
 * over to these functions, and no state is kept between calls.
 */
#include "git/merge/root_index.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "git/git2_repository.hpp"
#include "git/merge/exact_oid.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"

namespace qvt::git::merge::root_index {

using model::ErrorCode;
using model::fail;

namespace {

// The trailing slash is part of the test: "qvt.conf/markers2/m.yaml" does not start with this
// prefix, and what follows it in an accepted path is the bare file name.
constexpr std::string_view markers_prefix = "qvt.conf/markers/";
// Octal mode of a regular, non-executable file. Comparing the whole mode refuses an executable
// (0100755) as well as a symbolic link (0120000).
constexpr std::uint32_t managed_mode = 0100644;

model::ModelError evidence_mismatch(std::string text) {
    return model::ModelError(ErrorCode::PreservationEvidenceMismatch, std::move(text));
}

// Has three outcomes: the file, an empty optional when the path is absent and not required, or an
// error. Any type or mode other than a plain file is an error even for an optional path.
Result<std::optional<GitCandidateFile>> root_tree_file(git_repository* repository, git_tree* tree,
                                                       const std::string& path, bool required) {
    git_tree_entry* raw = nullptr;
    const int code = git_tree_entry_bypath(&raw, tree, path.c_str());
    // Not-found is itself a negative code, so it has to be told apart before the general test for
    // failure below.
    if (is_not_found(code)) {
        if (required) {
            return std::unexpected(evidence_mismatch("commit tree is missing managed path '" + path + "'"));
        }
        return std::optional<GitCandidateFile>();
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    // git_tree_entry_bypath hands over an entry that the caller must free, so it is owned from
    // here on, through the error returns too.
    TreeEntryPtr entry(raw);
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB ||
        static_cast<std::uint32_t>(git_tree_entry_filemode(entry.get())) != managed_mode) {
        return std::unexpected(
            evidence_mismatch("commit tree managed path '" + path + "' is not a regular non-executable file"));
    }
    return std::optional<GitCandidateFile>(
        GitCandidateFile{path, QVT_TRY(blob_bytes(repository, *git_tree_entry_id(entry.get())))});
}

// Hashes the bytes as a blob without writing an object. The stage of zero and the cleared flags
// give the same shape that validate_fact accepts.
Result<GitRootManagedIndexFact> present_fact(const GitCandidateFile& file) {
    git_oid id;
    if (git_odb_hash(&id, file.bytes.data(), file.bytes.size(), GIT_OBJECT_BLOB) < 0) {
        return std::unexpected(git_error());
    }
    return GitRootManagedIndexFact{file.path, GitRootManagedIndexEntry{oid_hex(id), managed_mode, 0, false,
                                                                       false, false}};
}

// The markers directory of a commit, when there is one, must be a directory; what it holds
// besides the merge marker is not the step's business.
Result<void> validate_marker_tree(git_tree* tree, const std::string& marker_path) {
    if (!marker_path.starts_with(markers_prefix)) {
        return std::unexpected(evidence_mismatch("managed marker path is outside its canonical directory"));
    }
    git_tree_entry* raw = nullptr;
    const int code = git_tree_entry_bypath(&raw, tree, "qvt.conf/markers");
    // A commit without the directory is valid, since the marker is optional; derive_clean_form
    // then produces a marker fact that has no entry.
    if (is_not_found(code)) {
        return {};
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    TreeEntryPtr entry(raw);
    // If a plain file stood at the directory's path, the later lookup of the marker below it would
    // only say not found, and the marker would pass for absent.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE) {
        return std::unexpected(evidence_mismatch("commit marker directory is not a tree"));
    }
    return {};
}

// A fact without an entry states that the path is not in the index, so only its path is checked. A
// fact with an entry must be a plain stage-zero file whose object can be read as a blob.
Result<void> validate_fact(git_repository* repository, const GitRootManagedIndexFact& fact,
                           std::string_view expected_path) {
    if (fact.path != expected_path) {
        return fail(ErrorCode::InvalidRequest, "managed index fact uses the wrong path");
    }
    if (!fact.entry) {
        return {};
    }
    const GitRootManagedIndexEntry& entry = *fact.entry;
    // The parse result is kept rather than passed on, so that a malformed id gives the same
    // InvalidRequest as a wrong stage, mode or flag.
    const auto id = parse_exact_oid(repository, entry.oid, "managed index object");
    if (entry.stage != 0 || entry.mode != managed_mode || entry.assume_valid || entry.skip_worktree ||
        entry.intent_to_add || !id) {
        return fail(ErrorCode::InvalidRequest, "managed index fact is not canonical stage zero");
    }
    QVT_TRY(held_blob(repository, *id));
    return {};
}

Result<index_format::RawIndex> read_strict(const filesystem::FileSystem& fs, git_repository* repository) {
    return index_format::read(fs, repository);
}

}  // namespace

Result<GitRootManagedForm> derive_clean_form(git_repository* repository, const std::string& commit,
                                             const std::string& marker_path) {
    const git_oid id = QVT_TRY(parse_exact_oid(repository, commit, "commit"));
    auto tree = QVT_TRY(tree_of_commit(repository, id));
    QVT_TRY(validate_marker_tree(tree.get(), marker_path));
    std::optional<GitCandidateFile> marker = QVT_TRY(root_tree_file(repository, tree.get(), marker_path, false));
    const std::optional<GitCandidateFile> lock =
        QVT_TRY(root_tree_file(repository, tree.get(), std::string(lock_path), true));
    GitRootManagedForm form;
    // The dereference relies on the lock having been looked up as required: its absence has
    // already been returned as an error.
    form.lock = *lock;
    // Must run before the marker is moved into the form on the next line, as the hash needs its
    // bytes. Without a marker the fact keeps the path but no entry, meaning the index must not
    // hold it.
    form.marker_index = marker ? QVT_TRY(present_fact(*marker)) : GitRootManagedIndexFact{marker_path, std::nullopt};
    form.marker = std::move(marker);
    form.lock_index = QVT_TRY(present_fact(form.lock));
    return form;
}

// Checks the shape of the request first, then each form's facts, and only then derives the forms
// from the two commits. The third form has no commit to be compared with here, so only the
// per-form checks apply to it.
Result<void> validate_spec(git_repository* repository, const GitRootPreservationSpec& spec) {
    // substr throws when its start lies past the end, so the 17 characters of the prefix are
    // skipped only when they are there. For "qvt.conf/markers/m.yaml" the rest is "m.yaml"; for
    // "qvt.conf/markers/a/m.yaml" it is "a/m.yaml", which the slash test refuses.
    const std::string_view rest = std::string_view(spec.marker_path).substr(
        spec.marker_path.starts_with(markers_prefix) ? markers_prefix.size() : 0);
    if (!spec.marker_path.starts_with(markers_prefix) || rest.empty() || rest.find('/') != std::string_view::npos ||
        rest.size() < 5 || !rest.ends_with(".yaml")) {
        return fail(ErrorCode::InvalidRequest, "managed marker path is not canonical");
    }
    int valid = 0;
    // The return code reports whether the check ran and valid holds its verdict, so both are
    // tested.
    if (git_reference_name_is_valid(&valid, ("refs/heads/" + spec.branch).c_str()) < 0 || valid == 0) {
        return fail(ErrorCode::InvalidRequest, "managed marker path or attached branch is invalid");
    }
    if (spec.forms.size() != 3) {
        return fail(ErrorCode::InvalidRequest, "root preservation specification needs exactly three managed forms");
    }
    for (const GitRootManagedForm& form : spec.forms) {
        if ((form.marker && form.marker->path != spec.marker_path) || form.lock.path != lock_path) {
            return fail(ErrorCode::InvalidRequest, "managed form contains a second managed path");
        }
        QVT_TRY(validate_fact(repository, form.marker_index, spec.marker_path));
        QVT_TRY(validate_fact(repository, form.lock_index, lock_path));
    }
    const GitRootManagedForm base = QVT_TRY(derive_clean_form(repository, spec.base_commit, spec.marker_path));
    const GitRootManagedForm target = QVT_TRY(derive_clean_form(repository, spec.target_commit, spec.marker_path));
    if (spec.forms[0] != base || spec.forms[1] != target) {
        return std::unexpected(evidence_mismatch("supplied clean form does not match its exact commit tree"));
    }
    return {};
}

// Every entry with the path is gathered, whatever its stage, because a conflicted path can appear
// at stages 1, 2 and 3. Three matches fail a fact with an entry, and a single one is enough to
// fail a fact without.
bool observe_fact(const std::vector<index_format::RawEntry>& entries, const GitRootManagedIndexFact& fact) {
    std::vector<const index_format::RawEntry*> matching;
    for (const index_format::RawEntry& entry : entries) {
        if (entry.path == fact.path) {
            matching.push_back(&entry);
        }
    }
    if (!fact.entry) {
        return matching.empty();
    }
    if (matching.size() != 1) {
        return false;
    }
    const index_format::RawEntry& entry = *matching.front();
    const bool assume_valid = (entry.flags & 0x8000U) != 0;
    // Git keeps skip-worktree and intent-to-add in the extended flags, so demanding zero refuses
    // an entry that carries either.
    return entry.oid == fact.entry->oid && entry.mode == fact.entry->mode && entry.stage == fact.entry->stage &&
           assume_valid == fact.entry->assume_valid && entry.extended_flags == 0;
}

// Keyed by path and stage, so the sides of a conflict stay separate and entry order has no
// influence. Size is not carried over, so it does not count as a difference.
UnrelatedEntries unrelated_entries(const std::vector<index_format::RawEntry>& entries,
                                   const std::vector<std::string>& managed_paths) {
    UnrelatedEntries unrelated;
    for (const index_format::RawEntry& entry : entries) {
        if (std::find(managed_paths.begin(), managed_paths.end(), entry.path) != managed_paths.end()) {
            continue;
        }
        unrelated[{entry.path, entry.stage}] = CanonicalEntry{entry.path,           entry.oid,
                                                              entry.mode,           entry.extended_flags,
                                                              (entry.flags & 0x8000U) != 0, entry.stage};
    }
    return unrelated;
}

Result<bool> observe(const filesystem::FileSystem& fs, git_repository* repository,
                     const GitRootManagedIndexFacts& facts) {
    const index_format::RawIndex index = QVT_TRY(read_strict(fs, repository));
    return observe_fact(index.entries, facts.marker) && observe_fact(index.entries, facts.lock);
}

// Replaces the two entries in memory, writes once, then reads the file again and compares. An
// error from the checks after the write is returned with the new index already on disk.
Result<void> rewrite(const filesystem::FileSystem& fs, git_repository* repository,
                     const GitRootManagedIndexFacts& facts) {
    const index_format::RawIndex before = QVT_TRY(read_strict(fs, repository));
    const std::vector<std::string> managed = {facts.marker.path, facts.lock.path};
    auto index = QVT_TRY(repository_index_of(repository));
    // The 1 forces a reread from disk, so the edit does not start from an older in-memory state.
    if (git_index_read(index.get(), 1) < 0) {
        return std::unexpected(git_error());
    }
    for (const GitRootManagedIndexFact* fact : {&facts.marker, &facts.lock}) {
        if (!base::valid_utf8(fact->path)) {
            return std::unexpected(evidence_mismatch("managed index path is not UTF-8"));
        }
        // Runs for both kinds of fact: without an entry the removal is the whole change, and a
        // path already absent is fine.
        const int removed = git_index_remove(index.get(), fact->path.c_str(), 0);
        if (removed < 0 && !is_not_found(removed)) {
            return std::unexpected(git_error());
        }
        if (!fact->entry) {
            continue;
        }
        const git_oid id = QVT_TRY(parse_exact_oid(repository, fact->entry->oid, "managed index object"));
        const auto size = static_cast<std::uint64_t>(QVT_TRY(held_blob(repository, id)).bytes.size());
        // The index stores sizes in 32 bits, so 4294967295 bytes is the largest size that the cast
        // below keeps intact.
        if (size > 0xffffffffULL) {
            return std::unexpected(evidence_mismatch("managed blob is too large for the index"));
        }
        git_index_entry entry{};
        entry.path = fact->path.c_str();
        entry.id = id;
        entry.mode = fact->entry->mode;
        entry.file_size = static_cast<std::uint32_t>(size);
        if (git_index_add(index.get(), &entry) < 0) {
            return std::unexpected(git_error());
        }
    }
    // Edits up to here are in memory only, so an earlier return leaves the index file as it was.
    if (git_index_write(index.get()) < 0) {
        return std::unexpected(index_write_error(index.get()));
    }
    const index_format::RawIndex after = QVT_TRY(read_strict(fs, repository));
    QVT_TRY(index_format::require_managed_tree_invalidation(after, managed));
    // Catches side effects on other paths: if adding a managed path had dropped some other entry,
    // the two maps would differ. A managed path left at a conflict stage is caught by
    // observe_fact.
    if (unrelated_entries(after.entries, managed) != unrelated_entries(before.entries, managed) ||
        !observe_fact(after.entries, facts.marker) || !observe_fact(after.entries, facts.lock)) {
        return std::unexpected(evidence_mismatch("managed index rewrite failed semantic post-verification"));
    }
    return {};
}

}  // namespace qvt::git::merge::root_index

namespace qvt::git {

Result<void> Git2Repository::validate_root_preservation_spec(const std::string& path,
                                                             const GitRootPreservationSpec& spec) const {
    auto repository = QVT_TRY(open_repo(path));
    return merge::root_index::validate_spec(repository.get(), spec);
}

// A mismatch is a plain false; an error means that the repository or its index could not be read.
Result<bool> Git2Repository::root_managed_index_matches(const std::string& path,
                                                        const GitRootManagedIndexFacts& facts) const {
    auto repository = QVT_TRY(open_repo(path));
    return merge::root_index::observe(*file_system(), repository.get(), facts);
}

Result<void> Git2Repository::rewrite_root_managed_index_checked(const std::string& path,
                                                                const GitRootManagedIndexFacts& facts) const {
    auto repository = QVT_TRY(open_repo(path));
    return merge::root_index::rewrite(*file_system(), repository.get(), facts);
}

}  // namespace qvt::git
