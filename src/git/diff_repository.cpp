/*
 * Resolves a comparison request to tree ids, runs the libgit2 diff those ids call for, and reduces
 * its deltas to a manifest with line counts and rename similarity. Revisions are read in one step,
 * `resolve_comparison_in`; `make_diff` then works from the hex ids that step answered, so a branch
 * moving in between does not change the trees compared. `manifest_of_diff` takes a finished diff,
 * which lets a caller supply patches of its own and look at each one as its entry is built. A
 * libgit2 failure at any step ends the work with an error, not a partial manifest.
 */
#include "git/diff_repository.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "git/repository_support.hpp"
#include "git/revision_error.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

// Needs the full 40 hex digits: `git_oid_fromstr` refuses a shortened id, so only ids already
// resolved belong here.
model::Result<git_oid> parse_hex(const std::string& hex) {
    git_oid oid{};
    if (git_oid_fromstr(&oid, hex.c_str()) < 0) {
        return std::unexpected(git_error());
    }
    return oid;
}

// Takes whatever peels to a tree: a commit, a tag of one, or a tree itself. A revision naming a
// blob resolves and then fails at the peel.
model::Result<std::string> resolve_tree_oid(git_repository* repository, const std::string& revision) {
    git_object* raw = nullptr;
    if (const int code = git_revparse_single(&raw, repository, revision.c_str()); code < 0) {
        return std::unexpected(revision_error(code, revision));
    }
    ObjectPtr object(raw);
    git_object* peeled_raw = nullptr;
    if (git_object_peel(&peeled_raw, object.get(), GIT_OBJECT_TREE) < 0) {
        return std::unexpected(git_error());
    }
    ObjectPtr peeled(peeled_raw);
    return oid_hex(*git_object_id(peeled.get()));
}

// Reads the tree's id out of the commit; the tree object itself is not loaded.
model::Result<std::string> commit_tree_hex(git_repository* repository, const git_oid& commit_id) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repository, &commit_id) < 0) {
        return std::unexpected(git_error());
    }
    CommitPtr commit(raw);
    return oid_hex(*git_commit_tree_id(commit.get()));
}

// Answers the tree of the merge base, not the commit's id, so the result can stand directly as the
// old side of a diff. Both names must lead to commits, since a tree alone has no history to walk.
model::Result<std::string> merge_base_tree(git_repository* repository, const std::string& a, const std::string& b) {
    const git_oid left = QVT_TRY(resolve_commit_oid(repository, a));
    const git_oid right = QVT_TRY(resolve_commit_oid(repository, b));
    git_oid base{};
    const int code = git_merge_base(&base, repository, &left, &right);
    // Histories that share no commit are an ordinary answer of libgit2's, told apart here so that
    // the message can name both revisions.
    if (code == GIT_ENOTFOUND) {
        return fail(ErrorCode::GitCommandFailed, "no merge base between '" + a + "' and '" + b + "'");
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    return commit_tree_hex(repository, base);
}

// Fills the old side for the comparisons whose new side is the index or the work tree. Without an
// old revision that side is HEAD, and `merge_base` is not looked at: the merge base of HEAD with
// itself is HEAD.
model::Result<void> resolve_old_tree_side(git_repository* repository, const GitComparisonRequest& spec,
                                          bool allow_unborn, GitResolvedComparison& out) {
    if (!spec.old_revision) {
        git_reference* raw = nullptr;
        const int code = git_repository_head(&raw, repository);
        if (code == GIT_EUNBORNBRANCH || code == GIT_ENOTFOUND) {
            // Leaves `old_tree` unset, which `lookup_tree` turns into a null tree: before the
            // first commit, everything staged then shows as added.
            if (allow_unborn) {
                return {};
            }
            return fail(ErrorCode::GitCommandFailed, "cannot diff against HEAD in a repository with no commits");
        }
        if (code < 0) {
            return std::unexpected(git_error());
        }
        ReferencePtr head(raw);
        git_object* commit_raw = nullptr;
        if (git_reference_peel(&commit_raw, head.get(), GIT_OBJECT_COMMIT) < 0) {
            return std::unexpected(git_error());
        }
        ObjectPtr commit(commit_raw);
        const std::string tree = QVT_TRY(commit_tree_hex(repository, *git_object_id(commit.get())));
        out.old_tree = tree;
        out.old_id = tree;
        return {};
    }
    out.old_id = QVT_TRY(resolve_tree_oid(repository, *spec.old_revision));
    // `old_id` stays the tree of the revision named, while `old_tree` is the one diffed. With old
    // revision `main` and `merge_base` set, the diff starts from the commit where HEAD and `main`
    // parted, so later work on `main` does not show as removed.
    if (spec.merge_base) {
        out.merge_base = QVT_TRY(merge_base_tree(repository, *spec.old_revision, "HEAD"));
        out.old_tree = out.merge_base;
    } else {
        out.old_tree = out.old_id;
    }
    return {};
}

// No id gives a null tree, not an error; libgit2's tree diffs read a null tree as the empty one.
model::Result<TreePtr> lookup_tree(git_repository* repository, const std::optional<std::string>& id) {
    if (!id) {
        return TreePtr();
    }
    const git_oid oid = QVT_TRY(parse_hex(*id));
    git_tree* raw = nullptr;
    if (git_tree_lookup(&raw, repository, &oid) < 0) {
        return std::unexpected(git_error());
    }
    return TreePtr(raw);
}

// The mode of one side, or nothing where that side does not exist, as the old side of an added
// file. The octal modes let through are a folder, a regular file (0100664 is its old
// group-writable form), an executable, a link and a submodule.
std::optional<std::uint32_t> file_mode(const git_diff_file& file) {
    if ((file.flags & GIT_DIFF_FLAG_EXISTS) == 0) {
        return std::nullopt;
    }
    switch (file.mode) {
        case 0040000:
        case 0100644:
        case 0100664:
        case 0100755:
        case 0120000:
        case 0160000:
            return static_cast<std::uint32_t>(file.mode);
        default:
            return std::nullopt;
    }
}

// A status outside these, such as unmodified, ignored or untracked, gives nothing, and
// `manifest_of_diff` then leaves the delta out.
std::optional<GitDiffStatus> entry_status(git_delta_t status) {
    switch (status) {
        case GIT_DELTA_ADDED: return GitDiffStatus::Added;
        case GIT_DELTA_MODIFIED: return GitDiffStatus::Modified;
        case GIT_DELTA_DELETED: return GitDiffStatus::Deleted;
        case GIT_DELTA_RENAMED: return GitDiffStatus::Renamed;
        case GIT_DELTA_TYPECHANGE: return GitDiffStatus::TypeChanged;
        case GIT_DELTA_CONFLICTED: return GitDiffStatus::Conflicted;
        default: return std::nullopt;
    }
}

// For display: bytes that are not UTF-8 are replaced, so two different paths may read the same.
// `delta_entry` keeps the raw bytes beside it for telling them apart.
std::optional<std::string> path_text(const char* path) {
    if (path == nullptr) {
        return std::nullopt;
    }
    return base::lossy_utf8(path);
}

}  // namespace

// Reads the number from a patch's header: "similarity index 87%" gives 87, the digits ending at
// the percent sign. The marker counts only at the start of a line; file text in a hunk has a
// space, plus or minus before it and does not match.
std::optional<std::uint16_t> rename_similarity(std::string_view patch_text) {
    constexpr std::string_view marker = "similarity index ";
    std::size_t start = 0;
    while (start < patch_text.size()) {
        std::size_t end = patch_text.find('\n', start);
        if (end == std::string_view::npos) {
            end = patch_text.size();
        }
        const std::string_view line = patch_text.substr(start, end - start);
        if (line.starts_with(marker)) {
            std::uint32_t value = 0;
            std::size_t digits = 0;
            for (const char c : line.substr(marker.size())) {
                if (c < '0' || c > '9') {
                    break;
                }
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                ++digits;
                // Stops before more digits could overflow `value`. A number past 65535 is passed
                // over and the search goes on, while 250 is accepted and capped at 100.
                if (value > 65535) {
                    break;
                }
            }
            if (digits > 0 && value <= 65535) {
                return static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 100));
            }
        }
        // Steps past the newline; on a last line without one, `start` ends up beyond the text and
        // the loop stops.
        start = end + 1;
    }
    return std::nullopt;
}

model::Result<GitResolvedComparison> resolve_comparison_in(git_repository* repository,
                                                           const GitComparisonRequest& spec) {
    GitResolvedComparison out;
    out.kind = spec.kind;
    switch (spec.kind) {
        // Neither side is a tree, so there is no id to resolve.
        case ComparisonKind::IndexToWorktree:
            return out;
        case ComparisonKind::TreeToIndex:
            // An unborn HEAD is allowed here, since the index can be compared with the empty tree;
            // the work tree case below refuses it.
            QVT_TRY(resolve_old_tree_side(repository, spec, true, out));
            return out;
        case ComparisonKind::TreeToWorktree:
            QVT_TRY(resolve_old_tree_side(repository, spec, false, out));
            return out;
        case ComparisonKind::TreeToTree: {
            const std::string a = spec.old_revision.value_or("HEAD");
            const std::string b = spec.new_revision.value_or("HEAD");
            out.old_id = QVT_TRY(resolve_tree_oid(repository, a));
            out.new_id = QVT_TRY(resolve_tree_oid(repository, b));
            // As `git diff a...b`: the old side becomes the tree where the two histories parted,
            // so only what `b` did since then shows. `old_id` still tells which tree `a` named.
            if (spec.merge_base) {
                out.merge_base = QVT_TRY(merge_base_tree(repository, a, b));
                out.old_tree = out.merge_base;
            } else {
                out.old_tree = out.old_id;
            }
            out.new_tree = out.new_id;
            return out;
        }
    }
    return fail(ErrorCode::InvalidRequest, "unknown comparison kind");
}

// The options borrow the prefix strings of `print`, which must outlive their use. The pathspecs
// are not set here; `make_diff` adds them.
git_diff_options diff_options_of(const GitDiffInputs& inputs, const DiffPrintChoices* print) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    std::uint32_t flags = GIT_DIFF_NORMAL;
    if (inputs.reverse) flags |= GIT_DIFF_REVERSE;
    // Splitting wins over including: without this flag libgit2 reports a file turned into a link
    // as a deletion and an addition.
    if (inputs.include_typechange && !(print != nullptr && print->split_typechange)) flags |= GIT_DIFF_INCLUDE_TYPECHANGE;
    if (inputs.force_text) flags |= GIT_DIFF_FORCE_TEXT;
    if (inputs.algorithm == 2) flags |= GIT_DIFF_MINIMAL;
    if (inputs.algorithm == 3) flags |= GIT_DIFF_PATIENCE;
    static constexpr std::array<std::uint32_t, 4> whitespace_flags{
        GIT_DIFF_IGNORE_WHITESPACE, GIT_DIFF_IGNORE_WHITESPACE_CHANGE, GIT_DIFF_IGNORE_WHITESPACE_EOL,
        GIT_DIFF_IGNORE_BLANK_LINES};
    // The choice counts from 1 and the array from 0: 3 picks element 2, white space at line ends.
    // The range check keeps 0 and anything above 4 from reading outside the array.
    if (inputs.whitespace >= 1 && inputs.whitespace <= 4) flags |= whitespace_flags[inputs.whitespace - 1];
    // Matches each pathspec as a plain path, so `*.txt` stands for a file of that very name and
    // not for a pattern.
    if (inputs.literal_pathspecs) flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    if (print != nullptr && print->show_binary) flags |= GIT_DIFF_SHOW_BINARY;
    options.flags = flags;
    // Printed whole: the renderer shortens each id as git does (its length depends on the
    // repository's objects, and on each id).
    options.id_abbrev = GIT_OID_HEXSZ;
    if (inputs.context_lines) options.context_lines = *inputs.context_lines;
    if (inputs.interhunk_lines) options.interhunk_lines = *inputs.interhunk_lines;
    if (print != nullptr) {
        options.old_prefix = print->old_prefix.c_str();
        options.new_prefix = print->new_prefix.c_str();
    }
    return options;
}

model::Result<DiffPtr> make_diff(git_repository* repository, const GitResolvedComparison& comparison,
                                         const GitDiffInputs& inputs, const DiffPrintChoices* print) {
    git_diff_options options = diff_options_of(inputs, print);
    // Must stay in scope until the diff call below has read it, as `options.pathspec` only points
    // at its strings.
    const BorrowedStrarray pathspecs(inputs.pathspecs);
    options.pathspec = *pathspecs.get();

    const TreePtr old_tree = QVT_TRY(lookup_tree(repository, comparison.old_tree));
    git_diff* raw = nullptr;
    int code = 0;
    switch (comparison.kind) {
        case ComparisonKind::IndexToWorktree:
            // A null index here, and in the next case, means the repository's own.
            code = git_diff_index_to_workdir(&raw, repository, nullptr, &options);
            break;
        case ComparisonKind::TreeToIndex:
            code = git_diff_tree_to_index(&raw, repository, old_tree.get(), nullptr, &options);
            break;
        case ComparisonKind::TreeToWorktree:
            // Looks at the index too, as `git diff <tree>` does: a file staged but absent from the
            // tree shows as added, not as untracked.
            code = git_diff_tree_to_workdir_with_index(&raw, repository, old_tree.get(), &options);
            break;
        case ComparisonKind::TreeToTree: {
            const TreePtr new_tree = QVT_TRY(lookup_tree(repository, comparison.new_tree));
            code = git_diff_tree_to_tree(&raw, repository, old_tree.get(), new_tree.get(), &options);
            break;
        }
    }
    if (code < 0) {
        return std::unexpected(git_error());
    }
    DiffPtr diff(raw);
    // Rewrites the diff in place, joining a deletion and an addition into one rename, so the
    // number and order of deltas are settled only after this. Limits not given stay at libgit2's
    // defaults.
    if (inputs.find_renames) {
        git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
        find.flags = GIT_DIFF_FIND_RENAMES;
        if (inputs.rename_threshold) find.rename_threshold = *inputs.rename_threshold;
        if (inputs.rename_limit) find.rename_limit = static_cast<std::size_t>(*inputs.rename_limit);
        if (git_diff_find_similar(diff.get(), &find) < 0) {
            return std::unexpected(git_error());
        }
    }
    return diff;
}

// Fills in what the delta alone tells: status, paths and modes. Line counts, the binary flag and
// similarity need a patch and are added by `manifest_of_diff`.
std::optional<GitDiffEntry> delta_entry(const git_diff_delta& delta) {
    const std::optional<GitDiffStatus> status = entry_status(delta.status);
    if (!status) {
        return std::nullopt;
    }
    GitDiffEntry entry;
    entry.status = *status;
    // A one-sided change names only the side it has.
    if (entry.status != GitDiffStatus::Added && delta.old_file.path != nullptr) {
        entry.old_path = path_text(delta.old_file.path);
        entry.old_path_bytes = delta.old_file.path;
    }
    if (entry.status != GitDiffStatus::Deleted && delta.new_file.path != nullptr) {
        entry.new_path = path_text(delta.new_file.path);
        entry.new_path_bytes = delta.new_file.path;
    }
    entry.old_mode = file_mode(delta.old_file);
    entry.new_mode = file_mode(delta.new_file);
    return entry;
}

model::Result<GitDiffManifest> diff_repo_in(git_repository* repository, const GitResolvedComparison& comparison,
                                            const GitDiffInputs& inputs) {
    const DiffPtr diff = QVT_TRY(make_diff(repository, comparison, inputs));
    return manifest_of_diff(diff.get());
}

// Builds one entry for each delta with a known status, in the diff's order. `make` may supply the
// patch for a delta, and `visit` is handed each patch with its finished entry; an error from
// either ends the whole walk.
model::Result<GitDiffManifest> manifest_of_diff(git_diff* diff, const DiffPatchVisitor& visit,
                                                const DiffPatchMaker& make) {
    GitDiffManifest manifest;
    const std::size_t count = git_diff_num_deltas(diff);
    manifest.entries.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const git_diff_delta* delta = git_diff_get_delta(diff, index);
        std::optional<GitDiffEntry> reduced = delta_entry(*delta);
        if (!reduced) {
            continue;
        }
        GitDiffEntry& entry = *reduced;
        std::shared_ptr<git_patch> patch;
        if (make) {
            patch = QVT_TRY(make(*delta));
        }
        // With no `make`, or a null answer from it, libgit2 makes the patch. That may also come
        // back null, which the steps below allow for.
        if (!patch) {
            git_patch* patch_raw = nullptr;
            if (git_patch_from_diff(&patch_raw, diff, index) < 0) {
                return std::unexpected(git_error());
            }
            if (patch_raw != nullptr) {
                patch = std::shared_ptr<git_patch>(patch_raw, git_patch_free);
            }
        }
        // Read after the patch is made, because libgit2 settles whether a file is binary when it
        // loads the content. A patch from `make` has a delta of its own, and that one decides.
        const git_diff_delta* made = patch ? git_patch_get_delta(patch.get()) : delta;
        entry.binary = (made->flags & GIT_DIFF_FLAG_BINARY) != 0;
        // A binary file gets no line counts and adds nothing to the totals; a text file without a
        // patch counts as 0 and 0.
        if (!entry.binary) {
            std::size_t additions = 0;
            std::size_t deletions = 0;
            if (patch && git_patch_line_stats(nullptr, &additions, &deletions, patch.get()) < 0) {
                return std::unexpected(git_error());
            }
            entry.additions = additions;
            entry.deletions = deletions;
            manifest.additions += additions;
            manifest.deletions += deletions;
        }
        if (entry.status == GitDiffStatus::Renamed) {
            // Stands when there is no patch, or when its printed text has no similarity line.
            entry.similarity = 100;
            if (patch) {
                OwnedBuf text;
                if (git_patch_to_buf(text.out(), patch.get()) < 0) {
                    return std::unexpected(git_error());
                }
                entry.similarity = rename_similarity(text.view()).value_or(100);
            }
        }
        if (visit) {
            // Comes before the move below, which empties `entry`. The patch pointer may be null,
            // and this loop's hold on the patch ends with the current round.
            QVT_TRY(visit(patch.get(), entry));
        }
        manifest.entries.push_back(std::move(*reduced));
    }
    return manifest;
}

}  // namespace qvt::git
