// Looking at or integrating a source without a frozen plan: classifying a branch against a
// revision, predicting a merge's conflicts in memory, and rebasing the current branch onto an
// upstream.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "git/case_names.hpp"
#include "git/conflict_files.hpp"
#include "git/git2_repository.hpp"
#include "git/id_abbreviation.hpp"
#include "git/merge/merge_support.hpp"
#include "git/repository_support.hpp"
#include "git/worktree_writer.hpp"

namespace qvt::git {

using model::ErrorCode;
using model::fail;

namespace {

Result<GitIntegrateResult> stop_rebase_on_conflicts(git_repository* repository, bool& stopped) {
    auto index = QVT_TRY(repository_index_of(repository));
    stopped = git_index_has_conflicts(index.get()) != 0;
    if (!stopped) {
        return GitIntegrateResult{};
    }
    return GitIntegrateResult{QVT_TRY(merge::conflict_paths(index.get())), std::nullopt};
}

// Whether libgit2 writes our side of each conflict a replay of the commits HEAD holds beyond what it
// shares with `upstream` may leave where it stands: their changes taken together against the
// upstream's.
Result<bool> replay_conflicts_written_as_ours(git_repository* repository, const git_oid& upstream) {
    git_oid head;
    if (git_reference_name_to_id(&head, repository, "HEAD") < 0) {
        return std::unexpected(git_error());
    }
    const TreePtr to = QVT_TRY(merge::tree_of_commit(repository, head));
    const TreePtr onto = QVT_TRY(merge::tree_of_commit(repository, upstream));
    TreePtr from;
    git_oid base;
    if (const int found = git_merge_base(&base, repository, &head, &upstream); found == GIT_ENOTFOUND) {
        // No shared history: every path HEAD holds is replayed.
        git_error_clear();
    } else if (found < 0) {
        return std::unexpected(git_error());
    } else {
        from = QVT_TRY(merge::tree_of_commit(repository, base));
    }
    return conflicts_written_as_ours(repository, from.get(), onto.get(), to.get());
}

// The paths the rebase's next commit changes against its first parent: the only ones its replay
// may stop in conflict on. None once every commit is replayed.
Result<std::vector<std::string>> paths_the_next_step_changes(git_repository* repository, git_rebase* rebase) {
    const std::size_t current = git_rebase_operation_current(rebase);
    const std::size_t next = current == GIT_REBASE_NO_OPERATION ? 0 : current + 1;
    if (next >= git_rebase_operation_entrycount(rebase)) {
        return std::vector<std::string>{};
    }
    const git_rebase_operation* operation = git_rebase_operation_byindex(rebase, next);
    const CommitPtr replaying = QVT_TRY(merge::lookup_commit(repository, operation->id));
    const TreePtr to = QVT_TRY(merge::tree_of_commit(repository, operation->id));
    TreePtr from;
    if (git_commit_parentcount(replaying.get()) > 0) {
        from = QVT_TRY(merge::tree_of_commit(repository, *git_commit_parent_id(replaying.get(), 0)));
    }
    return paths_changed_between(repository, from.get(), to.get());
}

// The names git's rebase gives the sides of a replayed commit's conflicts, in their markers and in
// the name a side set beside a folder takes (`<path>~<label>`): HEAD for what it replays onto, the
// commit's short id and summary for the replayed one, "parent of" that for their common ancestor.
// libgit2's rebase reads its checkout's labels through the pointers it was given at every step, so
// each label lives in a buffer of its own, made once large enough for every commit the rebase may
// replay (those HEAD holds beyond `upstream`) and rewritten before each step.
class ReplayLabels {
public:
    static Result<ReplayLabels> for_replay(git_repository* repository, const git_oid& upstream) {
        ReplayLabels labels;
        labels.abbreviation_ = QVT_TRY(IdAbbreviation::of(repository));
        git_revwalk* raw = nullptr;
        if (git_revwalk_new(&raw, repository) < 0) {
            return std::unexpected(git_error());
        }
        const Libgit2Ptr<git_revwalk, git_revwalk_free> walk(raw);
        if (git_revwalk_push_head(walk.get()) < 0 || git_revwalk_hide(walk.get(), &upstream) < 0) {
            return std::unexpected(git_error());
        }
        std::size_t longest = 0;
        git_oid id;
        for (;;) {
            if (const int code = git_revwalk_next(&id, walk.get()); code == GIT_ITEROVER) {
                git_error_clear();
                break;
            } else if (code < 0) {
                return std::unexpected(git_error());
            }
            longest = std::max(longest, QVT_TRY(labels.label_of(repository, id)).size());
        }
        labels.theirs_.assign(longest + 1, '\0');
        labels.ancestor_.assign(parent_of.size() + longest + 1, '\0');
        return labels;
    }

    void attach(git_checkout_options& options) {
        options.ancestor_label = ancestor_.data();
        options.our_label = ours;
        options.their_label = theirs_.data();
    }

    // Sets the labels for the replay of `id`; answers them.
    Result<ConflictLabels> replaying(git_repository* repository, const git_oid& id) {
        const std::string label = QVT_TRY(label_of(repository, id));
        const std::string ancestor = std::string(parent_of) + label;
        if (label.size() >= theirs_.size()) {
            return fail(ErrorCode::GitCommandFailed, "the rebase replays a commit it did not list: " + oid_hex(id));
        }
        std::copy(label.begin(), label.end(), theirs_.begin());
        theirs_[label.size()] = '\0';
        std::copy(ancestor.begin(), ancestor.end(), ancestor_.begin());
        ancestor_[ancestor.size()] = '\0';
        return ConflictLabels{ancestor, ours, label};
    }

private:
    static constexpr std::string_view parent_of = "parent of ";
    static constexpr const char* ours = "HEAD";

    Result<std::string> label_of(git_repository* repository, const git_oid& id) const {
        const CommitPtr commit = QVT_TRY(merge::lookup_commit(repository, id));
        const char* summary = git_commit_summary(commit.get());
        std::string shown = abbreviation_ ? QVT_TRY(abbreviation_->shorten(id)) : oid_hex(id).substr(0, 7);
        return shown + " (" + (summary == nullptr ? "" : summary) + ")";
    }

    std::optional<IdAbbreviation> abbreviation_;
    std::vector<char> ancestor_;
    std::vector<char> theirs_;
};

}  // namespace

Result<GitMergeAnalysis> Git2Repository::merge_analysis(const std::string& path, const std::string& branch,
                                                        const std::string& source) const {
    auto repository = QVT_TRY(reading(path));
    QVT_TRY(merge::refuse_integration_in_progress(repository.get()));
    const git_oid target = QVT_TRY(merge::branch_commit(repository.get(), branch));
    const git_oid source_id = QVT_TRY(resolve_commit_oid(repository.get(), source));
    const GitMergeClass merge_class =
        QVT_TRY(merge::classify_merge(repository.get(), target, source_id, merge_indexes_.get()));
    const bool true_merge = merge_class == GitMergeClass::TrueMerge;
    if (true_merge) {
        // A merge whose renames git would search in a way this core's merge cannot, or whose result
        // git's directory-rename detection changes, is refused here, at the planning of every
        // member, before anything moves.
        const git_merge_options options =
            QVT_TRY(merge::git_merge_options_of(repository.get(), target, source_id, merge_indexes_.get()));
        QVT_TRY(merge::refuse_directory_renames(repository.get(), target, source_id, merge::renames_of(options),
                                                merge_indexes_.get()));
    }
    return GitMergeAnalysis{branch,     oid_hex(target), oid_hex(source_id),
                            true_merge, !true_merge,             merge_class};
}

Result<void> Git2Repository::refuse_case_only_merge_renames(const std::string& path, const std::string& head,
                                                            const std::string& source,
                                                            const std::vector<std::string>& git_arguments) const {
    auto repository = QVT_TRY(reading(path));
    // Where names keep their case no merge is made for the question.
    if (!QVT_TRY(work_tree_folds_case(repository.get(), file_system_.get()))) {
        return {};
    }
    const git_oid target = QVT_TRY(merge::parse_object_id(head));
    const git_oid source_id = QVT_TRY(merge::parse_object_id(source));
    const auto index = QVT_TRY(merge::merged_index(repository.get(), target, source_id, merge_indexes_.get()));
    // What the merge's checkout writes: every path of its index, a conflicted one at each stage.
    std::set<std::string, std::less<>> written;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
        if (const git_index_entry* entry = git_index_get_byindex(index.get(), i); entry != nullptr) {
            written.insert(entry->path);
        }
    }
    const std::vector<CaseOnlyRename> renames = QVT_TRY(case_only_renames_to(repository.get(), written));
    if (renames.empty()) {
        return {};
    }
    return std::unexpected(case_only_rename_refusal(renames, git_way(repository.get(), git_arguments)));
}

Result<GitMergeSimulation> Git2Repository::merge_simulate(const std::string& path, const std::string& a,
                                                          const std::string& b) const {
    auto repository = QVT_TRY(reading(path));
    QVT_TRY(merge::refuse_integration_in_progress(repository.get()));
    const git_oid target = QVT_TRY(merge::parse_object_id(a));
    const git_oid source = QVT_TRY(merge::parse_object_id(b));
    QVT_TRY(merge::lookup_commit(repository.get(), target));
    QVT_TRY(merge::lookup_commit(repository.get(), source));
    if (QVT_TRY(merge::classify_merge(repository.get(), target, source, merge_indexes_.get())) !=
        GitMergeClass::TrueMerge) {
        return GitMergeSimulation{};
    }
    // No generated-metadata reconciliation here: preparation settles those conflicts, the
    // prediction reports them.
    auto index = QVT_TRY(merge::merged_index(repository.get(), target, source, merge_indexes_.get()));
    if (git_index_has_conflicts(index.get()) == 0) {
        return GitMergeSimulation{};
    }
    return GitMergeSimulation{QVT_TRY(merge::conflict_paths(index.get()))};
}

namespace {

// A rebase this call began and could not go on with (a write the disk refused): taken back as
// `git rebase --abort` takes it back, HEAD on its branch at the commit it had and that commit
// checked out, so that the member is as before the call and `failure` is the answer. Where the
// take-back is refused too (a disk still full), the rebase stays on disk as git leaves it, and
// the answer names `git rebase --abort`, which ends it once the disk has room.
model::ModelError taken_back_rebase(git_repository* repository, model::ModelError failure) {
    WorktreeWriter writer(repository);
    git_rebase_options options = GIT_REBASE_OPTIONS_INIT;
    writer.attach(options.checkout_options);
    git_rebase* raw = nullptr;
    if (git_rebase_open(&raw, repository, &options) == 0) {
        const merge::RebasePtr rebase(raw);
        if (git_rebase_abort(rebase.get()) == 0 && writer.finish()) {
            return std::move(failure).with_message(failure.message() +
                                                   "; the rebase was taken back, the branch as it was before");
        }
        static_cast<void>(writer.failure());
    }
    std::string workdir = git_repository_workdir(repository) == nullptr ? "." : git_repository_workdir(repository);
    if (workdir.size() > 1 && workdir.ends_with('/')) workdir.pop_back();
    return std::move(failure).with_message(failure.message() +
                                           "; the rebase is left in progress: once the disk has room, `git rebase "
                                           "--abort` in '" +
                                           base::shown_name(workdir) + "' takes it back, then run the command again");
}

}  // namespace

Result<GitIntegrateResult> Git2Repository::rebase_onto(const std::string& path, const std::string& branch,
                                                       const std::string& upstream, std::int64_t signed_at_ms) const {
    auto repository = QVT_TRY(open_repo(path));
    const git_oid upstream_id = QVT_TRY(resolve_commit_oid(repository.get(), upstream));
    git_annotated_commit* annotated_raw = nullptr;
    if (git_annotated_commit_lookup(&annotated_raw, repository.get(), &upstream_id) < 0) {
        return std::unexpected(git_error());
    }
    AnnotatedCommitPtr annotated(annotated_raw);
    git_merge_analysis_t analysis = GIT_MERGE_ANALYSIS_NONE;
    git_merge_preference_t preference = GIT_MERGE_PREFERENCE_NONE;
    const git_annotated_commit* heads[] = {annotated.get()};
    if (git_merge_analysis(&analysis, &preference, repository.get(), heads, 1) < 0) {
        return std::unexpected(git_error());
    }
    if ((analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) != 0) {
        return GitIntegrateResult{{}, oid_hex(upstream_id)};
    }
    if ((analysis & GIT_MERGE_ANALYSIS_FASTFORWARD) != 0) {
        const GitHeadUpdate update = QVT_TRY(fast_forward(path, branch, upstream, signed_at_ms));
        return GitIntegrateResult{{}, update.commit};
    }
    auto signature = QVT_TRY(merge_signature_at(repository.get(), signed_at_ms));
    // A rebase logs HEAD's moves while it replays and the branch's when it finishes; a stop for
    // a conflict leaves them at libgit2's present for the one who resolves it.
    const ReflogStamp stamp = QVT_TRY(ReflogStamp::of_head(repository.get()));
    // A replayed commit stops on a conflict only at a path it changes.
    const bool own_conflict_writes = QVT_TRY(replay_conflicts_written_as_ours(repository.get(), upstream_id));
    // Declared before the rebase, which keeps the writer's hooks and the labels in its options to its end.
    WorktreeWriter writer(repository.get());
    ReplayLabels replay_labels = QVT_TRY(ReplayLabels::for_replay(repository.get(), upstream_id));
    git_rebase_options options = GIT_REBASE_OPTIONS_INIT;
    replay_labels.attach(options.checkout_options);
    if (own_conflict_writes) {
        // Each conflicted file is written whole by the writer, after libgit2 wrote our side of it.
        options.checkout_options.checkout_strategy |= GIT_CHECKOUT_USE_OURS;
    }
    writer.attach(options.checkout_options);
    git_rebase* rebase_raw = nullptr;
    if (git_rebase_init(&rebase_raw, repository.get(), nullptr, annotated.get(), nullptr, &options) < 0) {
        return std::unexpected(writer.failure());
    }
    merge::RebasePtr rebase(rebase_raw);
    for (;;) {
        git_rebase_operation* operation = nullptr;
        const std::vector<std::string> changed = QVT_TRY(paths_the_next_step_changes(repository.get(), rebase.get()));
        QVT_TRY(writer.keep_before(changed));
        ConflictWrites conflict_writes = QVT_TRY(ConflictWrites::before(repository.get(), changed, *file_system()));
        ConflictLabels labels;
        if (const std::size_t current = git_rebase_operation_current(rebase.get()),
            next = current == GIT_REBASE_NO_OPERATION ? 0 : current + 1;
            next < git_rebase_operation_entrycount(rebase.get())) {
            labels = QVT_TRY(replay_labels.replaying(repository.get(), git_rebase_operation_byindex(rebase.get(), next)->id));
        }
        const int next = git_rebase_next(&operation, rebase.get());
        if (next == GIT_ITEROVER) {
            QVT_TRY(writer.finish());
            break;
        }
        if (next < 0) {
            return std::unexpected(taken_back_rebase(repository.get(), conflict_writes.failed(writer)));
        }
        {
            if (auto written = own_conflict_writes ? write_conflicts(repository.get(), labels, writer)
                                                   : give_added_conflicts_git_modes(repository.get());
                !written) {
                return std::unexpected(taken_back_rebase(repository.get(), writer.failure(std::move(written).error())));
            }
        }
        auto laid = write_merge_conflicts_as_git(repository.get(), labels, writer, *file_system());
        if (!laid) {
            return std::unexpected(taken_back_rebase(repository.get(), writer.failure(std::move(laid).error())));
        }
        if (auto finished = writer.finish(); !finished) {
            return std::unexpected(taken_back_rebase(repository.get(), std::move(finished).error()));
        }
        if (auto kept = check_out_kept_sides(repository.get(), *laid); !kept) {
            return std::unexpected(taken_back_rebase(repository.get(), std::move(kept).error()));
        }
        bool stopped = false;
        // A stop leaves the rebase in progress on disk for the caller to resolve or abort.
        GitIntegrateResult conflicts = QVT_TRY(stop_rebase_on_conflicts(repository.get(), stopped));
        if (stopped) {
            return conflicts;
        }
        git_oid replayed;
        // A replayed commit whose change the upstream already holds is dropped, as `git rebase`
        // drops it, instead of failing the whole rebase half-way.
        const int committed = git_rebase_commit(&replayed, rebase.get(), nullptr, signature.get(), nullptr, nullptr);
        if (committed < 0 && committed != GIT_EAPPLIED) {
            return std::unexpected(git_error());
        }
    }
    if (git_rebase_finish(rebase.get(), signature.get()) < 0) {
        return std::unexpected(git_error());
    }
    QVT_TRY(stamp.sign_added(repository.get(), signed_at_ms));
    const GitHeadState after = QVT_TRY(repo_head(repository.get()));
    if (!after.commit) {
        return fail(ErrorCode::GitCommandFailed, "post-rebase HEAD is unborn");
    }
    if (after.detached || after.branch != branch) {
        return fail(ErrorCode::GitCommandFailed, "post-rebase HEAD is not on branch '" + branch + "'");
    }
    const git_oid head_id = QVT_TRY(merge::parse_object_id(*after.commit));
    // Every replayed commit may have been dropped, leaving HEAD at the upstream itself.
    if (git_oid_equal(&head_id, &upstream_id) == 0) {
        const int based = git_graph_descendant_of(repository.get(), &head_id, &upstream_id);
        if (based < 0) {
            return std::unexpected(git_error());
        }
        if (based == 0) {
            return fail(ErrorCode::GitCommandFailed, "post-rebase HEAD is not based on upstream");
        }
    }
    return GitIntegrateResult{{}, *after.commit};
}

}  // namespace qvt::git
