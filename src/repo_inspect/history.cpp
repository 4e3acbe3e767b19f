/*
 * Collects every root into one working object, then sorts it and hands it out either as an
 * observation of a workspace or as the retained roots of an opened store. Both routes share the
 * same gathering pass, which records problems and carries on where it can, so the callers decide
 * afterwards that a single recorded problem voids the result. The reader keeps one lazily opened
 * handle behind a mutex and answers with an object's kind, size and outgoing ids, which is what a
 * graph walk needs to find the next objects.
 */
#include "repo_inspect/history.hpp"

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include "base/utf8.hpp"
#include "repo_inspect/disk.hpp"
#include "repo_inspect/git_support.hpp"
#include "repo_inspect/detail/open.hpp"
#include "repo_inspect/detail/text.hpp"

namespace qvt::repo_inspect {

namespace fs = std::filesystem;

namespace {

// The trailing slash matters: names are matched with starts_with, so "refs/qvt/merged" is not
// taken for a merge backup.
constexpr std::string_view merge_backup_prefix = "refs/qvt/merge/";

// Sort key of a root's source. Fields a kind does not use stay empty or zero, so keys of different
// kinds can be compared as they are; the rank decides between kinds.
struct SourceKey {
    int rank;
    std::string text;
    std::uint64_t index;
};

SourceKey source_key(const RootSource& source) {
    using S = RootSource;
    if (std::holds_alternative<S::Head>(source.value)) return {0, "", 0};
    if (const auto* s = std::get_if<S::Ref>(&source.value)) return {1, s->name, 0};
    if (const auto* s = std::get_if<S::AnnotatedTag>(&source.value)) return {2, s->name, 0};
    if (const auto* s = std::get_if<S::Stash>(&source.value)) return {3, "", s->index};
    if (const auto* s = std::get_if<S::Reflog>(&source.value)) return {4, s->reference, s->index};
    if (const auto* s = std::get_if<S::CoordinationRecord>(&source.value)) {
        // The NUL between the two parts keeps different pairs apart: "ab" with "c" and "a" with
        // "bc" would otherwise give the same text.
        return {5, s->record + std::string(1, '\0') + s->object, 0};
    }
    return {6, std::get<S::Other>(source.value).detail, 0};
}

// The working state of one gather.
class Collected {
public:
    Collected(git_repository* repository, ObjectFormat format) : repository_(repository), format_(format) {}

    // Fills `roots` and `unknown`; meant to run once per object, since nothing is cleared first.
    // With `skip_merge_refs` the merge backup references and their reflogs add no roots.
    void gather(const fs::path& common_dir, bool skip_merge_refs);

    std::vector<ProtectedRoot> roots;
    // Anything in here makes both callers refuse the whole result, however many roots were found.
    std::vector<UnknownReason> unknown;
    // Set when the reference iterator could not even be created, in which case gathering stops at
    // once with no roots.
    bool store_unreadable = false;

private:
    void record(const std::string& what, const std::string& error) {
        unknown.push_back({UnknownKind::Unreadable, std::nullopt, what + ": " + error});
    }
    // Every root that gathering adds comes through here, so that `seen_` knows its id before the
    // reflogs are read.
    void push(RootSource source, const ObjectId& id) {
        seen_.insert(id);
        roots.push_back({id, std::move(source)});
    }
    std::optional<ObjectId> target_of(git_reference* reference);
    std::optional<ObjectId> convert(const git_oid& oid, const std::string& what) {
        auto id = to_contract_oid(format_, oid);
        if (!id) {
            record(what, id.error());
            return std::nullopt;
        }
        return std::move(*id);
    }
    void walk_reflog(const std::string& name, const std::string& unreadable, const std::string& bad_id,
                     const std::function<void(std::size_t, const ObjectId&)>& visit);
    void stash();
    void reflog_of(const std::string& name);

    git_repository* repository_;
    ObjectFormat format_;
    // Ids that already have a root. Only the reflog pass consults it; references, HEAD and stash
    // entries are added even when another source protects the same id.
    std::set<ObjectId> seen_;
};

// Lists the files below `directory` depth first and names each one "refs/" plus its path below
// `root`: with root ".git/refs", the file ".git/refs/heads/main" gives "refs/heads/main". `names`
// turns away repeats while `ordered` keeps the order of discovery. The files are not opened,
// because the caller compares names alone.
void walk_loose_references(const fs::path& root, const fs::path& directory, std::set<std::string>& names,
                           std::vector<std::string>& ordered) {
    auto entries = list_directory(directory);
    if (!entries) {
        return;
    }
    for (const ListedEntry& entry : *entries) {
        if (!base::valid_utf8(entry.name) || entry.name.starts_with(".")) {
            continue;
        }
        const fs::path path = directory / entry.name;
        unsigned char type = entry.type;
        // Some file systems do not report a type with the directory entry, so the file mode
        // decides instead. Whatever is neither a regular file nor a directory is marked DT_LNK,
        // which no branch below handles, so it is passed over.
        if (type == DT_UNKNOWN) {
            auto status = link_status(path);
            if (!status) {
                continue;
            }
            type = S_ISREG(status->st_mode) ? DT_REG : S_ISDIR(status->st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            const std::string relative = path.lexically_relative(root).generic_string();
            if (!base::valid_utf8(relative)) {
                continue;
            }
            std::string name = "refs/" + relative;
            if (names.insert(name).second) {
                ordered.push_back(std::move(name));
            }
        } else if (type == DT_DIR) {
            walk_loose_references(root, path, names, ordered);
        }
    }
}

// Follows symbolic references to the id they end at. An empty answer has two meanings: nothing to
// protect, or a failure that has already been recorded; callers skip the reference in both cases.
std::optional<ObjectId> Collected::target_of(git_reference* reference) {
    git_reference* raw = nullptr;
    const int rc = git_reference_resolve(&raw, reference);
    if (rc == GIT_ENOTFOUND) {
        return std::nullopt;  // a dangling symbolic reference protects nothing
    }
    if (rc != 0) {
        record("a symbolic reference could not be resolved", last_failure(rc).text);
        return std::nullopt;
    }
    const ReferencePtr resolved(raw);
    const git_oid* target = git_reference_target(resolved.get());
    if (target == nullptr) {
        return std::nullopt;
    }
    return convert(*target, "a reference target could not be read");
}

// Hands each entry of the reference's reflog with a new id to `visit`, with its index; a reflog
// that cannot be read, or an id that cannot be converted, is recorded under the texts given.
void Collected::walk_reflog(const std::string& name, const std::string& unreadable, const std::string& bad_id,
                            const std::function<void(std::size_t, const ObjectId&)>& visit) {
    if (git_reference_has_log(repository_, name.c_str()) != 1) {
        return;
    }
    git_reflog* raw = nullptr;
    const int rc = git_reflog_read(&raw, repository_, name.c_str());
    if (rc == GIT_ENOTFOUND) {
        return;
    }
    if (rc != 0) {
        record(unreadable, last_failure(rc).text);
        return;
    }
    const ReflogPtr reflog(raw);
    const std::size_t count = git_reflog_entrycount(reflog.get());
    for (std::size_t i = 0; i < count; ++i) {
        const git_reflog_entry* entry = git_reflog_entry_byindex(reflog.get(), i);
        if (entry == nullptr) {
            continue;
        }
        const git_oid* id = git_reflog_entry_id_new(entry);
        // Git writes an all-zero new id when an entry leaves the reference without an object, so
        // there is nothing to protect.
        if (id == nullptr || git_oid_is_zero(id)) {
            continue;
        }
        if (auto converted = convert(*id, bad_id)) {
            // `i` is the position in the reflog itself, not a count of visited entries: if entry 1
            // is skipped, the next one is still handed over as 2.
            visit(i, *converted);
        }
    }
}

void Collected::stash() {
    walk_reflog("refs/stash", "the stash reflog could not be read", "a stash entry id could not be read",
                [this](std::size_t index, const ObjectId& id) { push({RootSource::Stash{index}}, id); });
}

void Collected::reflog_of(const std::string& name) {
    walk_reflog(name, "the reflog of " + name + " could not be read", "a reflog entry id could not be read",
                [this, &name](std::size_t index, const ObjectId& id) {
                    // Adds only ids that no earlier source holds, which keeps a long reflog from
                    // repeating the branch history. An id found in several reflogs is credited to
                    // the first one read, and an id that occurs twice in one reflog to its lower
                    // index.
                    if (!seen_.contains(id)) {
                        push({RootSource::Reflog{name, index}}, id);
                    }
                });
}

// The order of the passes is part of the result. References, HEAD and the stash come first because
// the reflog pass leaves out ids already seen; run earlier, it would credit those ids to log
// entries as well. Single failures are recorded and the pass goes on, so one run can report
// several reasons.
void Collected::gather(const fs::path& common_dir, bool skip_merge_refs) {
    git_reference_iterator* raw_iterator = nullptr;
    if (const int rc = git_reference_iterator_new(&raw_iterator, repository_); rc != 0) {
        store_unreadable = true;
        record("the reference store could not be read", last_failure(rc).text);
        return;
    }
    // Names are collected first and looked up later, so the iterator is released at the end of the
    // inner block before any reference is resolved.
    std::vector<std::string> kept;
    {
        const ReferenceIteratorPtr iterator(raw_iterator);
        while (true) {
            git_reference* raw = nullptr;
            const int rc = git_reference_next(&raw, iterator.get());
            if (rc == GIT_ITEROVER) {
                break;
            }
            if (rc != 0) {
                // The iterator may not move past a broken item; the inventory is unknown already.
                record("a reference could not be read", last_failure(rc).text);
                break;
            }
            const ReferencePtr reference(raw);
            const std::string name = git_reference_name(reference.get());
            if (!base::valid_utf8(name)) {
                record("a reference name is not valid UTF-8", base::lossy_utf8(name));
                // The name cannot be carried as text in a root, so the reference is dropped. The
                // recorded reason makes sure the inventory does not pass for complete.
                continue;
            }
            kept.push_back(name);
        }
    }

    // A loose file the reference store does not report (a leftover lock of an interrupted
    // update, a name it cannot parse) may hold history nobody else knows of.
    std::set<std::string> loose_set;
    // Kept beside the set so that problems are reported in the order the walk found the files.
    std::vector<std::string> loose;
    const fs::path refs = common_dir / "refs";
    walk_loose_references(refs, refs, loose_set, loose);
    // Packed references have no loose file and are no problem here: the check asks only whether
    // each loose file was reported, not the reverse. A leftover "refs/heads/main.lock", for
    // example, is on disk but not among the reported names, and so gets a reason.
    const std::set<std::string> kept_set(kept.begin(), kept.end());
    for (const std::string& name : loose) {
        if (!kept_set.contains(name)) {
            record("a reference file could not be read", name + " is present but was not reported by the reference store");
        }
    }

    for (const std::string& name : kept) {
        if (skip_merge_refs && name.starts_with(merge_backup_prefix)) {
            continue;
        }
        git_reference* raw = nullptr;
        // A fresh lookup by name; a reference that has vanished since the listing is recorded as a
        // failure instead of being passed over.
        if (const int rc = git_reference_lookup(&raw, repository_, name.c_str()); rc != 0) {
            record(name + " could not be resolved", last_failure(rc).text);
            continue;
        }
        const ReferencePtr reference(raw);
        std::optional<ObjectId> target = target_of(reference.get());
        if (!target) {
            continue;
        }
        // A name under refs/tags/ does not tell whether the tag is annotated. The lookup succeeds
        // only when the id names a tag object; a lightweight tag, which points straight at a
        // commit, falls through and becomes a plain Ref.
        if (name.starts_with("refs/tags/")) {
            if (auto oid = to_git_oid(*target)) {
                git_tag* raw_tag = nullptr;
                if (git_tag_lookup(&raw_tag, repository_, &*oid) == 0) {
                    const TagPtr tag(raw_tag);
                    push({RootSource::AnnotatedTag{name}}, *target);
                    continue;
                }
            }
        }
        push({RootSource::Ref{name}}, *target);
    }

    // HEAD gets a root of its own even when it points at a branch already listed, so that commit
    // then appears once as Ref and once as Head. This also covers a detached HEAD that no branch
    // holds.
    git_reference* raw_head = nullptr;
    const int head_rc = git_repository_head(&raw_head, repository_);
    if (head_rc == 0) {
        const ReferencePtr head(raw_head);
        if (std::optional<ObjectId> target = target_of(head.get())) {
            push({RootSource::Head{}}, *target);
        }
    } else if (head_rc != GIT_ENOTFOUND && head_rc != GIT_EUNBORNBRANCH) {
        record("HEAD could not be read", last_failure(head_rc).text);
    }

    stash();

    // HEAD is added by hand because the iterator reports only names under refs/. If refs/stash is
    // among the kept names its reflog is read a second time, but its ids are already in `seen_`
    // and add nothing.
    std::vector<std::string> reflog_names = {"HEAD"};
    reflog_names.insert(reflog_names.end(), kept.begin(), kept.end());
    for (const std::string& name : reflog_names) {
        if (skip_merge_refs && name.starts_with(merge_backup_prefix)) {
            continue;
        }
        reflog_of(name);
    }
}

// Strict form for a store that is to serve as a witness: one recorded problem refuses the answer,
// and only the first reason is passed on. The result therefore has an empty list of unknowns.
std::expected<ProtectedRoots, ReadError> retained_roots_of(git_repository* repository, ObjectFormat format) {
    Collected collected(repository, format);
    collected.gather(git_repository_commondir(repository), true);
    if (!collected.unknown.empty()) {
        return std::unexpected(ReadError{ReadError::Store{collected.unknown.front().detail}});
    }
    normalise_roots(collected.roots);
    return ProtectedRoots{std::move(collected.roots), {}};
}

// Reads one object and lists the ids it points at: a commit gives its tree and then its parents, a
// tree its entries, a tag its target, a blob none. The caller must hold the lock that guards
// `repository`.
std::expected<ObjectRecord, ReadError> read_object_in(git_repository* repository, ObjectFormat format,
                                                      const ObjectId& id, std::uint64_t limit) {
    auto oid = to_git_oid(id);
    if (!oid) {
        return std::unexpected(ReadError{ReadError::Store{oid.error()}});
    }
    git_odb* raw_odb = nullptr;
    if (const int rc = git_repository_odb(&raw_odb, repository); rc != 0) {
        return std::unexpected(ReadError{ReadError::Store{last_failure(rc).message}});
    }
    const OdbPtr odb(raw_odb);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (const int rc = git_odb_read_header(&size, &type, odb.get(), &*oid); rc != 0) {
        // Absence is kept apart from other failures because the history check treats a missing
        // object as a finding and goes on, whereas a store error ends its walk.
        if (rc == GIT_ENOTFOUND) {
            return std::unexpected(ReadError{ReadError::Missing{id}});
        }
        return std::unexpected(ReadError{ReadError::Store{id.to_hex() + ": " + last_failure(rc).message}});
    }
    // The limit itself is allowed: with a limit of 100, an object of 100 bytes is read and one of
    // 101 is refused. The check has to stand before the lookups below, which load and parse the
    // object.
    if (size > limit) {
        return std::unexpected(ReadError{ReadError::TooLarge{id, size, limit}});
    }
    auto corrupt = [&id](std::string detail) { return std::unexpected(ReadError{ReadError::Corrupt{id, std::move(detail)}}); };
    std::vector<ObjectId> edges;
    auto edge = [&](const git_oid* target) -> bool {
        auto converted = to_contract_oid(format, *target);
        if (!converted) {
            return false;
        }
        edges.push_back(std::move(*converted));
        return true;
    };
    // Repeats the conversion only to fetch its error text, so it may be called only after `edge`
    // has returned false for the same id; on success there would be no error to take.
    auto conversion_failure = [&](const git_oid* target) {
        return to_contract_oid(format, *target).error();
    };
    ObjectKind kind = ObjectKind::Blob;
    switch (type) {
        case GIT_OBJECT_COMMIT: {
            kind = ObjectKind::Commit;
            git_commit* raw = nullptr;
            // The header was readable, so a failure to load or parse the object now is reported as
            // corruption, not as absence.
            if (const int rc = git_commit_lookup(&raw, repository, &*oid); rc != 0) {
                return corrupt(last_failure(rc).message);
            }
            const CommitPtr commit(raw);
            if (!edge(git_commit_tree_id(commit.get()))) {
                return corrupt(conversion_failure(git_commit_tree_id(commit.get())));
            }
            const unsigned parents = git_commit_parentcount(commit.get());
            for (unsigned i = 0; i < parents; ++i) {
                const git_oid* parent = git_commit_parent_id(commit.get(), i);
                if (parent == nullptr) {
                    return corrupt("parent " + std::to_string(i) + " could not be read");
                }
                if (!edge(parent)) {
                    return corrupt(conversion_failure(parent));
                }
            }
            break;
        }
        case GIT_OBJECT_TREE: {
            kind = ObjectKind::Tree;
            git_tree* raw = nullptr;
            if (const int rc = git_tree_lookup(&raw, repository, &*oid); rc != 0) {
                return corrupt(last_failure(rc).message);
            }
            const TreePtr tree(raw);
            const std::size_t count = git_tree_entrycount(tree.get());
            for (std::size_t i = 0; i < count; ++i) {
                const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
                // A submodule link names a commit of another repository.
                if (entry == nullptr || git_tree_entry_filemode(entry) == GIT_FILEMODE_COMMIT) {
                    continue;
                }
                if (!edge(git_tree_entry_id(entry))) {
                    return corrupt(conversion_failure(git_tree_entry_id(entry)));
                }
            }
            break;
        }
        // A blob points at nothing, so the header is all that is needed and no lookup takes place.
        case GIT_OBJECT_BLOB: kind = ObjectKind::Blob; break;
        case GIT_OBJECT_TAG: {
            kind = ObjectKind::Tag;
            git_tag* raw = nullptr;
            if (const int rc = git_tag_lookup(&raw, repository, &*oid); rc != 0) {
                return corrupt(last_failure(rc).message);
            }
            const TagPtr tag(raw);
            if (!edge(git_tag_target_id(tag.get()))) {
                return corrupt(conversion_failure(git_tag_target_id(tag.get())));
            }
            break;
        }
        default: return corrupt("the object store did not report a kind");
    }
    return ObjectRecord{id, std::move(edges), size, kind};
}

}  // namespace

bool protected_root_less(const ProtectedRoot& a, const ProtectedRoot& b) {
    const SourceKey left = source_key(a.source);
    const SourceKey right = source_key(b.source);
    // The object id breaks ties, so two roots from the same source but with different ids still
    // have a fixed order.
    return std::tie(left.rank, left.text, left.index, a.id) < std::tie(right.rank, right.text, right.index, b.id);
}

void normalise_roots(std::vector<ProtectedRoot>& roots) {
    // Sorting must come first, since std::unique removes only neighbours that are equal.
    std::stable_sort(roots.begin(), roots.end(), protected_root_less);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
}

Observation<ProtectedRoots> inventory_history(const RepositoryInfo& info,
                                              const std::vector<CoordinationRoot>& coordination_roots) {
    auto opened = work::open(info);
    if (!opened) {
        return Observation<ProtectedRoots>::unknown({std::move(opened.error())});
    }
    Collected collected(opened->get(), info.object_format);
    // Merge backup references count here, unlike in the reader's retained roots: a workspace has
    // to account for them, but a witness does not offer them as protection.
    collected.gather(git_repository_commondir(opened->get()), false);
    for (const CoordinationRoot& root : coordination_roots) {
        // Added straight to the list after gathering, without a look at `seen_`, so a record's
        // object gets its own root even when a reference already holds it.
        collected.roots.push_back({root.id, {RootSource::CoordinationRecord{root.record, root.object}}});
    }
    if (collected.store_unreadable || !collected.unknown.empty()) {
        return Observation<ProtectedRoots>::unknown(std::move(collected.unknown));
    }
    normalise_roots(collected.roots);
    return Observation<ProtectedRoots>::observed({std::move(collected.roots), {}});
}

// Defined here because the header only forward-declares git_repository.
void LocalObjectReader::RepositoryCloser::operator()(git_repository* repository) const noexcept {
    git_repository_free(repository);
}

// Nothing is opened yet; a bad path shows up as a Store error from the first operation.
LocalObjectReader::LocalObjectReader(const RepositoryInfo& info) : git_dir_(info.git_dir), format_(info.object_format) {}

LocalObjectReader::~LocalObjectReader() = default;

// The caller must hold `guard_`, which protects both the lazy opening and the handle. A failed
// open leaves `repository_` empty, so the next operation tries again. The pointer returned stays
// owned by the reader.
std::expected<git_repository*, ReadError> LocalObjectReader::repository_locked() {
    if (!repository_) {
        // `git_dir_` is the Git directory itself. The flags keep libgit2 from climbing to a parent
        // directory and from trying a ".git" below the path, so another repository cannot be
        // opened by accident.
        auto opened = open_exact(git_dir_, GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_NO_DOTGIT);
        if (!opened) {
            return std::unexpected(
                ReadError{ReadError::Store{detail::path_display(git_dir_) + ": " + opened.error().message}});
        }
        repository_.reset(opened->release());
    }
    return repository_.get();
}

std::expected<ProtectedRoots, ReadError> LocalObjectReader::retained_roots() {
    // Held for the whole gathering, not just the opening, because the same handle must not serve
    // two operations at once.
    const std::lock_guard lock(guard_);
    auto repository = repository_locked();
    if (!repository) {
        return std::unexpected(std::move(repository.error()));
    }
    return retained_roots_of(*repository, format_);
}

std::expected<ObjectRecord, ReadError> LocalObjectReader::read_object(const ObjectId& id, const std::uint64_t& limit) {
    // `format_` does not change after construction, so it can be read before the lock is taken. An
    // id of the other format is refused early as a Store error and is not reported as missing.
    if (id.format() != format_) {
        return std::unexpected(ReadError{ReadError::Store{id.debug() + " is not in this repository's " +
                                                          std::string(debug_text(format_)) + " object format"}});
    }
    const std::lock_guard lock(guard_);
    auto repository = repository_locked();
    if (!repository) {
        return std::unexpected(std::move(repository.error()));
    }
    return read_object_in(*repository, format_, id, limit);
}

}  // namespace qvt::repo_inspect
