#include "merge/authority/way_back.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/strings.hpp"
#include "git/index_form.hpp"
#include "git/lock_failure.hpp"
#include "merge/authority/participant_path.hpp"

namespace qvt::merge::authority::way_back {

using PS = mv1::ParticipantState;
using RS = git::GitRepositoryState;
using observe::ParticipantLiveState;
constexpr git::PathsTaken IndexPaths = git::PathsTaken::IndexPaths;

namespace {

// The command that leaves a Git operation in progress as if it had not begun; none for no operation.
std::string_view operation_abort(RS state) {
    switch (state) {
        case RS::Merge: return "git merge --abort";
        case RS::Revert:
        case RS::RevertSequence: return "git revert --abort";
        case RS::CherryPick:
        case RS::CherryPickSequence: return "git cherry-pick --abort";
        case RS::Bisect: return "git bisect reset";
        case RS::Rebase:
        case RS::RebaseInteractive:
        case RS::RebaseMerge: return "git rebase --abort";
        case RS::ApplyMailbox:
        case RS::ApplyMailboxOrRebase: return "git am --abort";
        case RS::None: break;
    }
    return {};
}

std::string_view operation_name(RS state) {
    switch (state) {
        case RS::Merge: return "merge";
        case RS::Revert:
        case RS::RevertSequence: return "revert";
        case RS::CherryPick:
        case RS::CherryPickSequence: return "cherry-pick";
        case RS::Bisect: return "bisect";
        case RS::Rebase:
        case RS::RebaseInteractive:
        case RS::RebaseMerge: return "rebase";
        case RS::ApplyMailbox:
        case RS::ApplyMailboxOrRebase: return "am";
        case RS::None: break;
    }
    return {};
}

bool acted_on(PS state) {
    return state == PS::UpToDate || state == PS::FastForwarded || state == PS::Merged || state == PS::Continued;
}

bool conflicted_row(const mv1::MergeParticipantRecord& row) {
    return row.state == PS::Conflicted ||
           (row.pending_action && row.pending_action->kind == mv1::PendingMergeActionKind::ResolveConflict);
}

// The commit the member must stand at for `next` to go on: a pending action starts from its before
// commit; a conflicted member goes back to its before commit (an abort then takes it as rolled back);
// a member the merge acted on stands at its recorded result (the abort takes it back from there, the
// preserve keeps what is on top of it); any other at its before commit.
std::string destination(const mv1::MergeParticipantRecord& row) {
    if (row.pending_action) return row.pending_action->before_commit;
    if (!conflicted_row(row) && acted_on(row.state) && row.resulting_commit) return *row.resulting_commit;
    return row.before_commit;
}

std::string recorded_commit(const mv1::MergeParticipantRecord& row) {
    const auto expected = observe::expected_head(row);
    return expected ? *expected : row.before_commit;
}

// The kind of what stands at `path`, not following a link there; none where nothing does.
model::Result<std::optional<filesystem::FsKind>> fs_kind(const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& path) {
    auto kind = fs.kind(path);
    if (!kind) {
        const filesystem::IoErrorKind error = kind.error().kind();
        if (error == filesystem::IoErrorKind::NotFound || error == filesystem::IoErrorKind::NotADirectory) {
            return std::optional<filesystem::FsKind>{};
        }
        return std::unexpected(filesystem::io_error(kind.error()));
    }
    return std::optional<filesystem::FsKind>{*kind};
}

// The paths of a text that names them, each as every text shows a name.
std::string shown_names(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) out += (out.empty() ? "'" : ", '") + base::shown_name(path) + "'";
    return out;
}

// Whether the commits up to `tip` are the user's alone: not the commit the member moves to nor one
// it descends from, not one the merge recorded or made, and held by no other local branch. Those a
// move of the branch (or of a detached HEAD) would leave on no ref.
model::Result<bool> users_alone(const git::GitReader& git, const std::string& path, std::string_view target_id,
                                const mv1::MergeParticipantRecord& row, const std::string& tip,
                                const std::vector<std::string>& held, const std::vector<git::GitBranch>& branches) {
    for (const std::string& commit : held) {
        if (tip == commit ||
            QVT_TRY(observe::tag_participant_read(git.is_ancestor(path, tip, commit), target_id, row))) {
            return false;
        }
    }
    for (const git::GitBranch& branch : branches) {
        if (branch.name == row.target_branch) continue;
        if (branch.commit == tip ||
            QVT_TRY(observe::tag_participant_read(git.is_ancestor(path, tip, branch.commit), target_id, row))) {
            return false;
        }
    }
    return true;
}

bool ignored(const git::GitFileStatus& entry) { return entry.index_status == "!" || entry.worktree_status == "!"; }

bool listed(const std::vector<std::string>& paths, const std::string& path) {
    return std::ranges::find(paths, path) != paths.end();
}

bool beneath(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
}

// The symbolic links the user put where Git tracks a directory (its files listed as deleted beneath
// the link). Git's stash of the work tree refuses them ("beyond a symbolic link"): such a link is
// staged and kept by a stash of the index alone, which puts the directory back.
model::Result<std::vector<std::string>> links_over_directories(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& repository,
                                                               const git::GitStatus& status) {
    std::vector<std::string> links = QVT_TRY(links_at_tracked_paths(fs, repository, status));
    std::erase_if(links, [&](const std::string& link) {
        return std::ranges::none_of(status.entries, [&](const git::GitFileStatus& entry) { return beneath(entry.path, link); });
    });
    return links;
}

bool under_a_link(const std::vector<std::string>& links, const std::string& path) {
    return std::ranges::any_of(links, [&](const std::string& link) { return path == link || beneath(path, link); });
}

// Every change but the links of `links_over_directories` kept in a stash: the links excluded by
// name (each taken literally), so the stash still takes a rename's old path.
std::string stash_all_but(const std::vector<std::string>& links) {
    std::vector<std::string> excluded;
    for (const std::string& link : links) excluded.push_back(":(exclude,literal)" + link);
    return git::command_on_arguments("git stash push --include-untracked --", excluded);
}

// The steps that keep each link of `links_over_directories` once nothing else is staged: the link
// staged in place of the directory's files, then a stash of the index alone, which puts the
// directory back.
std::vector<std::string> link_steps(const std::vector<std::string>& links, const std::string& in) {
    if (links.empty()) return {};
    return {"`" + git::command_on_paths("add -A", links) + in +
                " stages the link put where Git tracks a directory, in place of the files beneath it",
            "`" + git::command_on_paths("stash push --staged", links) + in +
                " keeps the link in a stash and puts the tracked directory back"};
}

// The way on of a conflicted member still in its recorded merge: what is left to resolve, and what
// is there beside the staged resolution kept aside (the continue commits the index as it is, and a
// file it does not hold would be left behind or refused), then the continue.
std::vector<std::string> resolution_steps(const mv1::MergeParticipantRecord& row, const ParticipantLiveState& live) {
    const std::string in = "` in '" + row.path + "'";
    std::vector<std::string> unresolved;  // still unmerged
    std::vector<std::string> unstaged;    // the conflict unresolved again: no resolution staged
    std::vector<std::string> edited;      // a staged resolution edited again
    std::vector<std::string> others;      // changed or new files beside the resolution
    const std::vector<std::string>& unmerged = live.native_merge->conflict_paths;
    unresolved = unmerged;
    for (const git::GitFileStatus& entry : live.status.entries) {
        if (ignored(entry) || listed(unmerged, entry.path)) continue;
        if (listed(row.conflict_paths, entry.path)) {
            if (entry.worktree_status != " " && entry.index_status == " ") {
                unstaged.push_back(entry.path);
            } else if (entry.worktree_status != " ") {
                edited.push_back(entry.path);
            }
            continue;
        }
        // A file taken out of the index and left in place (`git rm --cached`): its deletion is staged
        // with the resolution, and the continue commits it; the file itself is kept apart as an edit
        // on the resolution is, after the commit, since a stash of it made before would take the
        // staged deletion away with it. A tracked file deleted from the work tree beside the
        // resolution is the user's change too: the commit leaves it out, and it is kept apart after it.
        if ((entry.index_status == "D" && entry.worktree_status == "?") ||
            (entry.index_status == " " && entry.worktree_status == "D")) {
            edited.push_back(entry.path);
            continue;
        }
        if (entry.index_status == "D") continue;
        // Staged beside the conflicted paths (a rename of a resolved file, a new file): the
        // resolution is the index as staged, and the continue commits it; an edit made on it since
        // is kept apart with the resolution left staged.
        const bool staged = entry.index_status != " " && entry.index_status != "?";
        if (staged && entry.worktree_status == " ") continue;
        (staged ? edited : others).push_back(entry.path);
    }
    std::vector<std::string> steps;
    if (!unresolved.empty()) {
        steps.push_back("resolve the conflict in " + shown_names(unresolved) + " in '" + row.path + "' and stage it");
    }
    if (!unstaged.empty()) {
        steps.push_back("`" + git::command_on_paths("add", unstaged) + in +
                        " stages the file as it stands now as its resolution (no resolution is staged there)");
    }
    if (!others.empty()) {
        steps.push_back("`" + git::command_on_paths("stash push --include-untracked", others) + in +
                        " keeps the other files beside the resolution in a stash");
    }
    if (!edited.empty() && unresolved.empty()) {
        // A stash made while the merge is in progress rests on the commit before it: once the merge is
        // committed, its edits would meet the resolution they were made on as a conflict. The
        // resolution is committed as git commits a merge, and the edits on it kept in a stash on that
        // commit, so that `git stash pop` after the continue gives them back as they were.
        steps.push_back("`git commit --no-edit" + in +
                        " commits the staged resolution as the merge, the files changed beside it left in the work "
                        "tree");
        steps.push_back("`" + git::command_on_paths("stash push --include-untracked", edited) + in +
                        " keeps those files in a stash on the committed resolution");
    }
    if (steps.empty()) steps.push_back("resolve every conflict in '" + row.path + "' and stage it");
    return steps;
}

// Whether git's stash ends the operation in progress: its reset takes a single merge's, cherry-pick's
// or revert's state away with the changes; a sequence, rebase, am or bisect stays in progress.
bool ended_by_a_stash(RS state) { return state == RS::Merge || state == RS::CherryPick || state == RS::Revert; }

// Every change in a member with a Git operation in progress kept before the member goes back: all
// of it staged (a file still unmerged as it stands) and stashed, which ends a merge, cherry-pick or
// revert in progress too. The operation's own abort would take the changes away with it: a
// resolution under way, files staged with it, edits made while a rebase or bisect stood, files
// whose index marks (`marked`, cleared by the steps before) hid their edits. None when there is
// nothing to keep (the abort then discards nothing).
std::optional<std::vector<std::string>> keep_all_in_progress(const git::GitStatus& status, const MergeWork& merge_work,
                                                             const std::string& path, RS state,
                                                             const std::vector<std::string>& unmerged, bool marked,
                                                             const std::vector<std::string>& links) {
    const bool any = marked || std::ranges::any_of(status.entries, [&](const git::GitFileStatus& entry) {
        return !ignored(entry) && !entry.repository && !listed(merge_work.written_files, entry.path) &&
               !listed(merge_work.left_files, entry.path);
    });
    if (!any) return std::nullopt;
    return keep_all_steps(path, unmerged, ended_by_a_stash(state) ? operation_name(state) : std::string_view{}, links,
                          taken_out_of_index(status));
}

}  // namespace

std::vector<std::string> taken_out_of_index(const git::GitStatus& status) {
    std::vector<std::string> paths;
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.index_status == "D" && entry.worktree_status == "?" && !entry.repository) paths.push_back(entry.path);
    }
    return paths;
}

std::vector<std::string> keep_all_steps(const std::string& path, const std::vector<std::string>& unmerged,
                                        std::string_view ends, const std::vector<std::string>& links,
                                        const std::vector<std::string>& taken_out) {
    const std::string in = "` in '" + path + "'";
    std::vector<std::string> steps;
    // Only what is still in conflict is staged (its sides are in commits): a resolution already
    // staged stays apart from the edits made on it since, and the stash keeps both.
    if (!unmerged.empty()) {
        steps.push_back("`" + git::command_on_paths("add", unmerged) + in +
                        " stages the files still in conflict as they stand");
    }
    // A file taken out of the index and left in place is both deleted and untracked to git's stash,
    // whose pop then finds it already there and gives back nothing of the stash: staged again as it
    // stands, it is kept once, as a change of the tracked file, and comes back through the pop.
    if (!taken_out.empty()) {
        steps.push_back("`" + git::command_on_paths("add", taken_out) + in +
                        " stages again as they stand the files taken out of the index and left in place, which "
                        "git's stash could not give back");
    }
    if (!links.empty()) {
        // A stash of named paths leaves the operation in progress: its own abort ends it once
        // every change is kept, with nothing left to lose.
        steps.push_back("`" + stash_all_but(links) + in +
                        " keeps every other change there in a stash, the staged resolution apart from the edits on it");
        const std::vector<std::string> link = link_steps(links, in);
        steps.insert(steps.end(), link.begin(), link.end());
        if (ends == "merge") steps.push_back("`git merge --abort" + in + " ends the merge in progress there");
        if (ends == "cherry-pick") steps.push_back("`git cherry-pick --abort" + in + " ends the cherry-pick in progress there");
        if (ends == "revert") steps.push_back("`git revert --abort" + in + " ends the revert in progress there");
        return steps;
    }
    std::string keep = "`git stash push --include-untracked" + in +
                       " keeps every change there in a stash, the staged resolution apart from the edits on it";
    if (!ends.empty()) keep += ", and ends the " + std::string(ends) + " in progress there";
    steps.push_back(std::move(keep));
    return steps;
}

std::string going_on(Command command, const checked::AbortVolume& volume) {
    switch (command) {
        case Command::Continue: return "`qvt merge --continue` goes on";
        case Command::Abort: return volume.abort("`qvt merge --abort`") + " takes the merge back";
        case Command::Preserve:
            return volume.abort("`qvt merge --abort --preserve`") + " takes the merge back keeping the work on top";
    }
    return {};
}

model::ModelError naming_the_repository(model::ModelError error, const std::filesystem::path& root,
                                       const mv1::MergeOperationRecordV1& record, std::string_view then) {
    const std::optional<std::string> at = git::failed_repository(error);
    if (!at) return error;
    const std::filesystem::path repository = std::filesystem::path(*at).lexically_normal();
    const auto same = [&](const std::filesystem::path& path) {
        const std::filesystem::path normal = path.lexically_normal();
        return normal == repository || normal / "" == repository || normal == repository / "";
    };
    std::optional<std::pair<std::string, std::string>> member;
    for (const auto& [target, row] : record.participants) {
        if (same(root / row.path)) member.emplace(target, target == "@root" ? std::string(".") : row.path);
    }
    if (!member && same(root)) member.emplace("@root", ".");
    if (!member) return error;
    // A caller that met it may have named the member already, or set only its fields.
    const std::string id = error.member_id().value_or(member->first);
    const std::string shown = error.member_path().value_or(member->second);
    model::ModelError placed = git::failure_placed(error, shown, then);
    const std::string prefix = id == "@root" && shown == "." ? std::string("workspace root '@root' at '.': ")
                                                             : "member '" + id + "' at '" + shown + "': ";
    std::string message = placed.message();
    if (!message.starts_with(prefix)) message = prefix + message;
    return std::move(placed).with_message(std::move(message)).with_member_fields(id, shown);
}

Way Way::towards(Command command) const {
    Way way = *this;
    way.next = (command == Command::Continue && !continues) || (command == Command::Preserve && !preserves)
                   ? Command::Abort
                   : command;
    return way;
}

std::string Way::text() const {
    std::string out = locks;
    for (const std::string& step : steps) out += step + ", then ";
    return out + going_on(next, volume);
}

std::string Way::status_text() const {
    std::string out = locks;
    for (const std::string& step : steps) out += step + ", then ";
    if (!continues) return out + going_on(Command::Abort, volume);
    return out + going_on(Command::Continue) + " or " + going_on(Command::Abort, volume);
}

model::Result<Way> find(const git::GitReader& git, const filesystem::FileSystem& fs,
                        const std::filesystem::path& repository, std::string_view target_id,
                        const mv1::MergeParticipantRecord& row, const ParticipantLiveState& live, Command command,
                        const MergeWork& merge_work, const std::optional<std::string>& at) {
    const std::string path = repository.string();
    const std::string in = "` in '" + row.path + "'";
    Way way;
    way.volume = checked::AbortVolume::of(fs, checked::workspace_of(repository, row.path));
    way.locks = git::lock_removal_step(QVT_TRY(git::lock_files_in(fs, repository)), row.path);
    const std::vector<std::string> links = QVT_TRY(links_over_directories(fs, repository, live.status));
    // The recorded merge still in progress where it stopped: the continue goes on from there. A link
    // over a tracked directory is kept only by a stash of the index alone, which would take the staged
    // resolution with it: the merge is then taken back, every change kept.
    if (conflicted_row(row) && !row.pending_action && command == Command::Continue && links.empty() &&
        live.repository_state == RS::Merge && live.native_merge &&
        live.native_merge->merge_head == row.expected_merge_head.value_or(row.source_commit) &&
        live.branch == row.target_branch && live.head == row.before_commit &&
        live.target_ref_commit == row.before_commit) {
        way.steps = resolution_steps(row, live);
        way.next = Command::Continue;
        return way;
    }
    const auto missing = [&](const std::string& oid) {
        return std::ranges::any_of(live.missing_objects, [&](const observe::MissingObject& gone) { return gone.oid == oid; });
    };
    // Nothing recreates a recorded conflict once it is gone or changed: a continue goes on by the abort.
    way.continues = !conflicted_row(row);
    std::string to = at.value_or(destination(row));
    // A merge result the repository no longer holds (reset away from and pruned) is no commit to go
    // to, nor one a continue can publish: the member goes back to its before commit, where the abort
    // takes it as rolled back.
    if (row.resulting_commit && to == *row.resulting_commit && missing(to) && !missing(row.before_commit)) {
        to = row.before_commit;
        way.continues = false;
        way.preserves = false;
    }
    way.next = way.towards(command).next;
    way.to = to;

    // Keep first: the target branch's tip is moved by the reset or checkout below, a detached HEAD
    // is left by it. A HEAD on another branch stays held by that branch.
    std::vector<std::string> tips;
    if (live.target_ref_commit && *live.target_ref_commit != to) tips.push_back(*live.target_ref_commit);
    if (live.head && !live.branch && *live.head != to && live.head != live.target_ref_commit) {
        tips.push_back(*live.head);
    }
    std::erase_if(tips, missing);
    if (!tips.empty()) {
        std::vector<std::string> held{to, row.before_commit, row.source_commit};
        if (row.resulting_commit) held.push_back(*row.resulting_commit);
        if (row.expected_merge_head) held.push_back(*row.expected_merge_head);
        held.insert(held.end(), merge_work.commits.begin(), merge_work.commits.end());
        // A recorded commit the repository no longer holds holds nothing either.
        std::erase_if(held, missing);
        const std::vector<git::GitBranch> branches =
            QVT_TRY(observe::tag_participant_read(git.branch_list(path), target_id, row));
        for (const std::string& tip : tips) {
            if (QVT_TRY(users_alone(git, path, target_id, row, tip, held, branches))) {
                way.steps.push_back("`git branch merge-kept-" + tip.substr(0, 12) + " " + tip + in +
                                    " keeps the commits up to " + tip + " on a branch of their own");
            }
        }
    }

    // A file whose index mark hides its changes from git is neither listed by the status nor kept
    // by a stash, nor safe from a reset once its mark is gone: its mark is cleared before anything
    // is kept (an intent-to-add entry's content staged), then it is kept with the others.
    // (git applies one of the two marks' options per command.)
    std::vector<std::string> assumed;
    std::vector<std::string> skipped;
    std::vector<std::string> intended;
    for (const observe::FlaggedEntry& entry : live.flagged) {
        if (entry.assume_unchanged) assumed.push_back(entry.path);
        if (entry.skip_worktree) skipped.push_back(entry.path);
        if (entry.intent_to_add) intended.push_back(entry.path);
    }
    if (!assumed.empty()) {
        way.steps.push_back("`" + git::command_on_paths("update-index --no-assume-unchanged", assumed, IndexPaths) + in +
                            " clears the mark that hides their changes from git");
    }
    if (!skipped.empty()) {
        way.steps.push_back("`" + git::command_on_paths("update-index --no-skip-worktree", skipped, IndexPaths) + in +
                            " clears the mark that hides their changes from git");
    }
    if (!intended.empty()) {
        way.steps.push_back("`" + git::command_on_paths("update-index", intended, IndexPaths) + in +
                            " stages the content of the files added as intent-to-add");
    }

    // A Git operation in progress: the merge's own stopped conflict too, since the member goes back
    // to its before commit. Its abort would take every change made during it away, so all of them
    // are the user's to keep first (a resolution under way, files staged with it): staged and
    // stashed, which ends a merge, cherry-pick or revert in progress too; any other is abandoned
    // after, its work tree clean.
    std::string_view abandon = operation_abort(live.repository_state);
    bool kept_all = false;
    if (!abandon.empty()) {
        std::vector<std::string> unmerged;
        if (conflicted_row(row) && live.repository_state == RS::Merge && live.native_merge) {
            unmerged = live.native_merge->conflict_paths;
        } else {
            for (const git::GitFileStatus& entry : live.status.entries) {
                if (entry.conflicted) unmerged.push_back(entry.path);
            }
        }
        if (const auto users = keep_all_in_progress(live.status, merge_work, row.path, live.repository_state, unmerged,
                                                    !live.flagged.empty(), links)) {
            way.steps.insert(way.steps.end(), users->begin(), users->end());
            kept_all = true;
            if (ended_by_a_stash(live.repository_state)) abandon = {};
        }
    }
    if (!abandon.empty()) {
        way.steps.push_back("`" + std::string(abandon) + in + " abandons the " +
                            std::string(operation_name(live.repository_state)) + " in progress there");
    }

    std::vector<std::string> written;
    std::vector<std::string> kept;
    bool deletions = false;
    // Whether every change the status lists is the user's to keep, and whether one of them is an
    // index shape git's stash of named paths cannot take (a rename, whose old path no pathspec
    // matches; a path taken out of the index with its file left; a path staged and changed again,
    // as a mode staged alone is): then one stash of every change keeps them all.
    bool every_change = true;
    bool whole_stash = false;
    std::vector<std::string> submodules;
    for (const git::GitFileStatus& entry : kept_all ? std::vector<git::GitFileStatus>{} : live.status.entries) {
        // A repository of the user's inside the member stays where it is: no reset or stash moves it.
        if (entry.index_status == "!" || entry.worktree_status == "!" || entry.repository) continue;
        // A link over a tracked directory, and the files beneath it, are kept by the link's own steps.
        if (under_a_link(links, entry.path)) continue;
        const bool untracked = entry.worktree_status == "?";
        if (untracked && std::ranges::find(merge_work.written_files, entry.path) != merge_work.written_files.end()) {
            written.push_back(entry.path);
            every_change = false;
            continue;
        }
        if (!untracked && !abandon.empty()) {
            every_change = false;
            continue;
        }
        // A deletion keeps nothing a commit does not hold already (HEAD's tree holds the file, and the
        // index holds HEAD's where the deletion is the worktree's), and git cannot stash a staged one
        // by its path.
        const auto deleted_or_same = [](const std::string& code) { return code == "D" || code == " "; };
        if (deleted_or_same(entry.index_status) && deleted_or_same(entry.worktree_status)) {
            deletions = true;  // the reset below puts the files back
            continue;
        }
        if (std::ranges::find(merge_work.left_files, entry.path) != merge_work.left_files.end()) {
            every_change = false;
            continue;
        }
        // A repository at a tracked path that is no deletion is a submodule: what its own checkout
        // holds is the submodule's, never the member's; a commit of it staged is one git's stash
        // never takes, and it stays in the submodule's repository once it is unstaged.
        if (!untracked && QVT_TRY(fs_kind(fs, repository / entry.path)) == filesystem::FsKind::Directory &&
            QVT_TRY(fs_kind(fs, repository / entry.path / ".git")).has_value()) {
            if (entry.index_status != " ") submodules.push_back(entry.path);
            continue;
        }
        if (entry.old_path || (entry.index_status != " " && entry.worktree_status != " ")) whole_stash = true;
        // A rename's old path is in neither the index nor the work tree, so no pathspec of a stash
        // matches it; where only some paths are kept, the reset below puts it back.
        if (std::ranges::find(kept, entry.path) == kept.end()) kept.push_back(entry.path);
    }
    // Marked files are kept with the others.
    if (!kept_all && abandon.empty()) {
        for (const observe::FlaggedEntry& entry : live.flagged) {
            if (std::ranges::find(kept, entry.path) == kept.end()) kept.push_back(entry.path);
        }
    }
    if (!submodules.empty()) {
        way.steps.push_back("`" + git::command_on_paths("reset -q", submodules) + in +
                            " unstages the submodule commits staged there, each kept in its submodule's own "
                            "repository");
    }
    if (!kept.empty() && every_change && whole_stash) {
        way.steps.push_back(links.empty() ? "`git stash push --include-untracked" + in +
                                                " keeps every changed and untracked file there in a stash"
                                          : "`" + stash_all_but(links) + in +
                                                " keeps every other changed and untracked file there in a stash");
    } else if (!kept.empty()) {
        way.steps.push_back("`" + git::command_on_paths("stash push --include-untracked", kept) + in +
                            " keeps the other files in a stash");
    }
    // Once nothing else is staged: a stash of the index alone takes exactly the links.
    if (!kept_all) {
        const std::vector<std::string> link = link_steps(links, in);
        way.steps.insert(way.steps.end(), link.begin(), link.end());
    }
    if (!written.empty()) {
        way.steps.push_back("`" + git::command_on_paths({}, written, git::PathsTaken::Removal) + in +
                            " takes away what the action had begun to write");
    }

    const std::string where = row.pending_action          ? "puts it back where its action starts"
                              : to == row.before_commit ? "puts it back at its before commit"
                              : to == row.resulting_commit ? "puts it at its recorded result"
                                                           : "puts it at " + to;
    if (live.branch == row.target_branch) {
        if (live.head != to || live.target_ref_commit != to || deletions) {
            way.steps.push_back("`git reset --hard " + to + in + " " + where);
        }
    } else {
        way.steps.push_back("`git checkout --force -B " + git::shell_word(row.target_branch) + " " + to + in + " " +
                            where + ", on branch '" + base::shown_name(row.target_branch) + "'");
    }
    return way;
}

std::string what_differs(const mv1::MergeParticipantRecord& row, const ParticipantLiveState& live) {
    const std::string recorded = base::shown_name(row.target_branch);
    std::string out = "recorded branch '" + recorded + "' at " + recorded_commit(row) + ", live ";
    if (!live.branch) {
        out += live.head ? "HEAD detached at " + *live.head : std::string("HEAD unborn");
    } else {
        out += "branch '" + base::shown_name(*live.branch) + "' " +
               (live.head ? "at " + *live.head : std::string("with no commit"));
    }
    if (live.branch != row.target_branch) {
        out += live.target_ref_commit ? " (branch '" + recorded + "' at " + *live.target_ref_commit + ")"
                                      : " (no branch '" + recorded + "')";
    }
    if (live.repository_state != RS::None) {
        out += ", a " + std::string(operation_name(live.repository_state)) + " in progress";
    }
    const std::size_t changed = live.status.staged + live.status.unstaged + live.status.conflicted;
    if (changed > 0) out += ", " + std::to_string(changed) + " changed";
    if (live.status.untracked > 0) {
        out += (changed > 0 ? " and " : ", ") + std::to_string(live.status.untracked) + " untracked";
    }
    if (changed > 0 || live.status.untracked > 0) out += changed + live.status.untracked == 1 ? " file" : " files";
    for (const observe::FlaggedEntry& entry : live.flagged) {
        out += ", '" + base::shown_name(entry.path) + "' marked " +
               (entry.intent_to_add      ? "intent-to-add"
                : entry.assume_unchanged ? "assume-unchanged"
                                         : "skip-worktree") +
               " in the index";
    }
    return out;
}

std::string refusal_text(std::string_view message, const mv1::MergeParticipantRecord& row,
                         const ParticipantLiveState& live, const Way& way) {
    return std::string(message) + "; " + what_differs(row, live) + "; " + way.text();
}

model::Result<std::string> explain(const git::GitReader& git, const filesystem::FileSystem& fs,
                                   const std::filesystem::path& repository, std::string_view target_id,
                                   const mv1::MergeParticipantRecord& row, Command command, std::string_view message,
                                   const std::optional<std::string>& at, const MergeWork& merge_work) {
    if (!QVT_TRY(observe::participant_repository_present(git, fs, repository, target_id, row))) {
        return std::string(message) + "; the repository at '" + row.path + "' is gone: put it back, then " +
               going_on(command, checked::AbortVolume::of(fs, checked::workspace_of(repository, row.path)));
    }
    if (!observe::expected_head(row)) {
        // A row without the commit it should stand at: nothing to compare the member with.
        return std::string(message);
    }
    const ParticipantLiveState live = QVT_TRY(observe::read_live_participant(git, repository, target_id, row));
    const Way way = QVT_TRY(find(git, fs, repository, target_id, row, live, command, merge_work, at));
    return refusal_text(message, row, live, way);
}

model::Result<std::vector<std::string>> links_at_tracked_paths(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& repository,
                                                               const git::GitStatus& status) {
    std::vector<std::string> links;
    const auto is_link = [&](const std::string& relative) -> model::Result<std::optional<bool>> {
        auto kind = fs.kind(repository / relative);
        if (!kind) {
            if (kind.error().kind() == filesystem::IoErrorKind::NotFound) return std::optional<bool>{};
            return std::unexpected(filesystem::io_error(kind.error()));
        }
        return std::optional<bool>{*kind == filesystem::FsKind::Symlink};
    };
    const auto add = [&](const std::string& path) {
        if (std::ranges::find(links, path) == links.end()) links.push_back(path);
    };
    for (const git::GitFileStatus& entry : status.entries) {
        if (entry.worktree_status == "T" && QVT_TRY(is_link(entry.path)).value_or(false)) add(entry.path);
        if (entry.worktree_status != "D") continue;
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1)) {
            const std::string above = entry.path.substr(0, slash);
            const std::optional<bool> link = QVT_TRY(is_link(above));
            if (!link) break;
            if (*link) {
                add(above);
                break;
            }
        }
    }
    return links;
}

model::Result<std::vector<std::string>> links_at_indexed_paths(const filesystem::FileSystem& fs,
                                                               const std::filesystem::path& repository,
                                                               const git::GitIndexSnapshot& index) {
    enum class Above : std::uint8_t { Directory, Link, Ends };
    // A directory's kind is looked at once however many indexed paths lie beneath it.
    std::unordered_map<std::string, Above> directories;
    const auto above = [&](const std::string& directory) -> model::Result<Above> {
        if (const auto known = directories.find(directory); known != directories.end()) return known->second;
        auto kind = fs.kind(repository / directory);
        Above found = Above::Ends;
        if (kind) {
            found = *kind == filesystem::FsKind::Symlink     ? Above::Link
                    : *kind == filesystem::FsKind::Directory ? Above::Directory
                                                             : Above::Ends;
        } else if (kind.error().kind() != filesystem::IoErrorKind::NotFound &&
                   kind.error().kind() != filesystem::IoErrorKind::NotADirectory) {
            return std::unexpected(filesystem::io_error(kind.error()));
        }
        directories.emplace(directory, found);
        return found;
    };
    std::vector<std::string> links;
    const auto add = [&](const std::string& path) {
        if (std::ranges::find(links, path) == links.end()) links.push_back(path);
    };
    for (const git::GitIndexEntry& entry : index.entries) {
        if (((entry.flags >> 12U) & 3U) != 0) continue;  // a conflict's stages: no file of its own to compare
        bool reached = true;
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos && reached;
             slash = entry.path.find('/', slash + 1)) {
            const std::string directory = entry.path.substr(0, slash);
            const Above kind = QVT_TRY(above(directory));
            if (kind == Above::Link) add(directory);
            reached = kind == Above::Directory;
        }
        if (!reached || (entry.mode & 0170000U) == 0120000U) continue;
        auto kind = fs.kind(repository / entry.path);
        if (kind && *kind == filesystem::FsKind::Symlink) {
            add(entry.path);
        } else if (!kind && kind.error().kind() != filesystem::IoErrorKind::NotFound &&
                   kind.error().kind() != filesystem::IoErrorKind::NotADirectory) {
            return std::unexpected(filesystem::io_error(kind.error()));
        }
    }
    return links;
}

model::Result<std::optional<std::string>> marked_entries(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& repository,
                                                         std::string_view target_id,
                                                         const mv1::MergeParticipantRecord& row, Command command,
                                                         const std::optional<std::string>& at) {
    const std::vector<observe::FlaggedEntry> flagged =
        QVT_TRY(observe::tag_participant_read(observe::flagged_entries(git, repository.string()), target_id, row));
    if (flagged.empty()) {
        return std::optional<std::string>{};
    }
    std::vector<std::string> marked;
    for (const observe::FlaggedEntry& entry : flagged) marked.push_back(entry.path);
    const std::string paths = shown_names(marked);
    // The same lead as the capture's own refusal on each road, then the member's way back.
    const std::string lead =
        command == Command::Preserve
            ? "assume-valid, skip-worktree, intent-to-add, or unknown index flags are not preservable: index "
              "entries " + paths + " are marked so"
            : "index entries " + paths +
                  " are marked assume-valid, skip-worktree or intent-to-add, so the checkout cannot be compared "
                  "with a commit";
    return std::optional<std::string>{QVT_TRY(explain(git, fs, repository, target_id, row, command, lead, at))};
}

model::Result<std::optional<std::string>> unkept_file_kinds(const git::GitReader& git, const filesystem::FileSystem& fs,
                                                         const std::filesystem::path& repository,
                                                         const mv1::MergeParticipantRecord& row, Command command) {
    const git::GitIndexSnapshot index = QVT_TRY(git.repository_index(repository.string()));
    // Each path the index holds, with the stages it holds it at, in index order; then the recorded
    // conflict's paths it holds no more.
    std::vector<std::pair<std::string, unsigned>> paths;
    for (const git::GitIndexEntry& entry : index.entries) {
        const unsigned stage = 1U << ((entry.flags >> 12U) & 3U);
        if (!paths.empty() && paths.back().first == entry.path) {
            paths.back().second |= stage;
        } else {
            paths.emplace_back(entry.path, stage);
        }
    }
    for (const std::string& path : row.conflict_paths) {
        if (std::ranges::none_of(paths, [&](const auto& held) { return held.first == path; })) paths.emplace_back(path, 0U);
    }
    // A path beneath a link the user put in place of a directory is not in the work tree: what stands
    // there is no file of the member's, and no command may be told to remove it.
    const auto in_the_work_tree = [&](const std::string& path) -> model::Result<bool> {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            if (QVT_TRY(fs_kind(fs, repository / path.substr(0, slash))) != filesystem::FsKind::Directory) return false;
        }
        return true;
    };
    for (const auto& [path, stages] : paths) {
        if (QVT_TRY(fs_kind(fs, repository / path)) != filesystem::FsKind::Other) continue;
        if (!QVT_TRY(in_the_work_tree(path))) continue;
        return std::optional<std::string>{"unsupported worktree file kind: " + git::unkept_kind_way(path, stages) +
                                          " in '" + row.path + "', then " +
                                          going_on(command, checked::AbortVolume::of(fs, checked::workspace_of(repository, row.path)))};
    }
    return std::optional<std::string>{};
}

}  // namespace qvt::merge::authority::way_back
