#include "commands/merge/plan.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <set>
#include <vector>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "commands/framework/membership_checks.hpp"
#include "commands/framework/selection.hpp"
#include "filesystem/document_read.hpp"
#include "git/index_form.hpp"
#include "git/shallow.hpp"
#include "records/conf_integrity.hpp"
#include "records/store.hpp"
#include "runtime/par_map.hpp"

namespace qvt::commands::merge {
namespace {

using git::GitMergeClass;
using merge_record::v1::MergeBaseline;
using merge_record::v1::MergeExecutionMode;
using model::ErrorCode;
using model::ModelError;

ModelError plan_member_error(ErrorCode code, const records::ManifestMember& member, std::string text) {
    return ModelError(code, std::move(text)).with_member(member.id, member.path);
}

ModelError plan_member_backend_error(ModelError error, const records::ManifestMember& member) {
    // Its commands run in the member, then the start is asked for again.
    error = git::failure_placed(error, member.path, "run the merge again");
    return std::move(error).with_member(member.id, member.path);
}

ModelError plan_root_error(ErrorCode code, std::string text) {
    return ModelError(code, std::move(text)).with_member(std::string(root_target_id), std::string(root_target_path));
}

ModelError plan_root_backend_error(ModelError error) {
    error = git::failure_placed(error, root_target_path, "run the merge again");
    return std::move(error).with_member(std::string(root_target_id), std::string(root_target_path));
}

// A selection as the caller gave it, each token quoted bounded and each list cut short, so that the
// text stays small whatever the request holds: `paths ["a"] excluding ["a"]`.
std::string shown_selection(const std::optional<protocol::Selection>& selection) {
    constexpr std::size_t shown_tokens = 8;
    const auto list = [](const std::vector<std::string>& tokens) {
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < tokens.size() && i < shown_tokens; ++i) {
            shown.push_back(base::debug_quoted(base::bounded_operand(tokens[i])));
        }
        if (tokens.size() > shown_tokens) {
            shown.push_back("… (" + std::to_string(tokens.size()) + " in all)");
        }
        return "[" + base::join(shown, ", ") + "]";
    };
    std::vector<std::string> includes;
    if (selection && selection->all.value_or(false)) {
        includes.emplace_back("@all");
    }
    if (selection) {
        const std::array<std::pair<std::string_view, const std::vector<std::string>*>, 3> lists{
            {{"targets", &selection->targets}, {"paths", &selection->paths}, {"members", &selection->members}}};
        for (const auto& [name, tokens] : lists) {
            if (!tokens->empty()) {
                includes.push_back(std::string(name) + " " + list(*tokens));
            }
        }
    }
    std::string shown = includes.empty() ? std::string("@default") : base::join(includes, ", ");
    if (selection && !selection->exclude.empty()) {
        shown += " excluding " + list(selection->exclude);
    }
    return shown;
}

std::string provisional_message(const std::string& source_ref, const std::string& branch) {
    return "Merge " + source_ref + " into " + branch;
}

// Staged, unstaged, untracked and conflicted entries count; ignored files never do.
bool plan_status_is_dirty(const git::GitStatus& status) {
    return status.staged != 0 || status.unstaged != 0 || status.untracked != 0 || status.conflicted != 0;
}

// A directory, or a link the user made to one.
model::Result<bool> plan_is_directory(const filesystem::FileSystem& fs, const std::filesystem::path& path) {
    auto metadata = fs.metadata(path);
    if (!metadata) {
        if (metadata.error().kind() == filesystem::IoErrorKind::NotFound ||
            metadata.error().kind() == filesystem::IoErrorKind::NotADirectory) {
            return false;
        }
        return model::fail(ErrorCode::IoError, "failed to inspect '" + path.string() + "': " + metadata.error().text());
    }
    if (metadata->kind != filesystem::FsKind::Symlink) {
        return metadata->kind == filesystem::FsKind::Directory;
    }
    auto target = fs.canonical_path(path);
    if (!target) {
        return false;
    }
    auto resolved = fs.metadata(*target);
    return resolved && resolved->kind == filesystem::FsKind::Directory;
}

model::Result<std::optional<std::string>> commit_file_digest(const PlanningView& view, const std::filesystem::path& root,
                                                             const std::string& commit, std::string_view file) {
    const std::optional<std::string> bytes =
        QVT_TRY(view.git.read_file_at_commit(root.string(), commit, std::string(file)));
    if (!bytes) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return QVT_TRY(records::conf_integrity::sha256_hex(std::span(data, bytes->size())));
}

MergeExecutionMode execution_mode(const std::optional<protocol::MergeMode>& mode) {
    if (!mode) {
        return MergeExecutionMode::Normal;
    }
    switch (*mode) {
        case protocol::MergeMode::FfOnly:
            return MergeExecutionMode::FfOnly;
        case protocol::MergeMode::NoFf:
            return MergeExecutionMode::NoFf;
        case protocol::MergeMode::Normal:
            break;
    }
    return MergeExecutionMode::Normal;
}

// The analysis must see the branch where HEAD and the branch ref stand, else the branch moved
// between the reads.
model::Result<git::GitMergeAnalysis> analyse_at_head(const PlanningView& view, const std::string& repository,
                                                     const std::string& branch, const std::string& head_commit,
                                                     const std::string& source_ref,
                                                     const std::function<ModelError(ModelError)>& attach,
                                                     const std::function<ModelError(ErrorCode, std::string)>& refuse) {
    auto analysis = view.git.merge_analysis(repository, branch, source_ref);
    if (!analysis) {
        return std::unexpected(attach(std::move(analysis).error()));
    }
    constexpr std::string_view changed =
        "target branch changed during merge preflight (another Git command committed there meanwhile), so nothing "
        "was changed; start the merge again once nothing else commits there";
    if (analysis->branch != branch || analysis->target != head_commit) {
        return std::unexpected(refuse(ErrorCode::MergeDrift, std::string(changed)));
    }
    auto ref = view.git.read_ref(repository, "refs/heads/" + branch);
    if (!ref) {
        return std::unexpected(attach(std::move(ref).error()));
    }
    if (!*ref || **ref != head_commit) {
        return std::unexpected(refuse(ErrorCode::MergeDrift, std::string(changed)));
    }
    return std::move(analysis).value();
}

MergeParticipantPlan participant_from(std::string target_id, std::string path, const std::string& branch,
                                      const std::string& head_commit, const git::GitMergeAnalysis& analysis,
                                      const std::string& source_ref, bool is_root) {
    MergeParticipantPlan plan;
    plan.target_id = std::move(target_id);
    plan.path = std::move(path);
    plan.target_branch = branch;
    plan.before_commit = head_commit;
    plan.source_commit = analysis.source;
    plan.prediction = analysis.merge_class;
    plan.conflicts_known = analysis.merge_class != GitMergeClass::TrueMerge;
    plan.is_root = is_root;
    plan.commit_message = provisional_message(source_ref, branch);
    return plan;
}

// The workspace artifact committed at the root's HEAD must be byte for byte the one the
// baseline froze from the same HEAD a moment earlier.
model::Result<void> verify_baseline_file(const PlanningView& view, const std::filesystem::path& root,
                                         const std::string& head_commit, std::string_view relative,
                                         const std::optional<std::string>& expected) {
    auto bytes = view.git.read_file_at_commit(root.string(), head_commit, std::string(relative));
    if (!bytes) {
        return std::unexpected(plan_root_backend_error(std::move(bytes).error()));
    }
    if (!*bytes) {
        return std::unexpected(plan_root_error(ErrorCode::MergeValidationFailed,
                                               "before commit does not contain required workspace artifact '" +
                                                   std::string(relative) + "'"));
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>((*bytes)->data());
    const std::string digest = QVT_TRY(records::conf_integrity::sha256_hex(std::span(data, (*bytes)->size())));
    if (!expected || *expected != digest) {
        return std::unexpected(plan_root_error(ErrorCode::MergeDrift, "workspace artifact '" + std::string(relative) +
                                                                          "' is not committed at the root before commit"));
    }
    return {};
}

// The root's checks against the digests of the workspace files committed at the HEAD the
// baseline froze, which `baseline` takes on.
model::Result<MergeParticipantPlan> preflight_root_at_baseline(const PlanningView& view,
                                                               const std::filesystem::path& root,
                                                               const std::string& source_ref, MergeBaseline& baseline) {
    if (baseline.root_head) {
        baseline.lock_commit_sha256 =
            QVT_TRY(commit_file_digest(view, root, *baseline.root_head, records::lock_relative_path));
        baseline.manifest_commit_sha256 =
            QVT_TRY(commit_file_digest(view, root, *baseline.root_head, records::manifest_relative_path));
    }
    return preflight_root(view, root, source_ref, baseline);
}

model::Result<MergePlan> build_merge_plan(const PlanningView& view, const std::filesystem::path& root,
                                          const protocol::MergeRequest& request,
                                          const records::ManifestArtifact& manifest,
                                          const records::LockArtifact& lock, MergeBaseline baseline) {
    const auto targets = QVT_TRY(framework::resolve_merge_targets(manifest, request.meta.selection));
    if (targets.empty()) {
        // A merge of nothing would open a record no reader accepts; a dry run answers as the start would.
        return model::fail(ErrorCode::MergeValidationFailed,
                           "merge start refused: the selection " + shown_selection(request.meta.selection) +
                               " leaves no target to merge; select at least one member or @root. Nothing was written");
    }
    if (!request.source_ref) {
        return model::fail(ErrorCode::MergeValidationFailed, "source_ref is required for merge start");
    }
    const std::string& source_ref = *request.source_ref;
    std::set<std::string> selected_members;
    bool root_selected = false;
    for (const framework::SelectedTarget& target : targets) {
        if (target.is_root()) {
            root_selected = true;
        } else {
            selected_members.insert(target.member->id);
        }
    }
    MergePlan plan;
    plan.source_ref = source_ref;
    // Each target's checks only read that target, so they run side by side, as `status` reads
    // members. The root goes first: matching every member directory against the root's exclude
    // rules makes its status the longest single read, which then runs beside the members' instead
    // of after them. The answer is still the one of the checks made in turn: the first refusal of
    // a member in the manifest's order, then the root's, whichever read ends first.
    std::vector<const records::ManifestMember*> checked_targets;
    if (root_selected) {
        checked_targets.push_back(nullptr);
    }
    for (const records::ManifestMember& member : manifest.members) {
        if (selected_members.contains(member.id)) {
            checked_targets.push_back(&member);
        }
    }
    // Only the worker that checks the root writes the baseline (the commit digests it freezes),
    // and it is read again only once every worker is joined.
    std::vector<model::Result<MergeParticipantPlan>> checked = QVT_TRY(runtime::par_map_bounded(
        std::move(checked_targets), runtime::hardware_threads(),
        [&](const records::ManifestMember* member) -> model::Result<MergeParticipantPlan> {
            if (member != nullptr) {
                return preflight_member(view, root, lock, *member, source_ref);
            }
            return preflight_root_at_baseline(view, root, source_ref, baseline);
        }));
    const auto members_begin = checked.begin() + (root_selected ? 1 : 0);
    plan.participants.reserve(checked.size());
    for (auto member = members_begin; member != checked.end(); ++member) {
        plan.participants.push_back(QVT_TRY(std::move(*member)));
    }
    if (root_selected) {
        MergeParticipantPlan root_plan = QVT_TRY(std::move(checked.front()));
        if (!baseline.root_head || !baseline.root_branch || root_plan.before_commit != *baseline.root_head ||
            root_plan.target_branch != *baseline.root_branch) {
            return std::unexpected(
                plan_root_error(ErrorCode::MergeDrift, "workspace root changed while its merge plan was being frozen"));
        }
        plan.participants.push_back(std::move(root_plan));
    }
    plan.mode = execution_mode(request.mode);
    QVT_TRY(enforce_mode(plan.mode, plan.participants));
    if (request.meta.is_dry_run()) {
        QVT_TRY(complete_predictions(view, root, plan.participants));
    }
    plan.baseline = std::move(baseline);
    return plan;
}

}  // namespace

std::filesystem::path participant_repository(const std::filesystem::path& root,
                                             const MergeParticipantPlan& participant) {
    return participant.is_root ? root : root / participant.path;
}

model::Result<FileTextAndDigest> file_text_and_sha256(const filesystem::FileSystem& fs,
                                                      const std::filesystem::path& path) {
    auto bytes = filesystem::read_document(fs, path);
    if (!bytes) {
        return model::fail(ErrorCode::IoError, "failed to hash '" + path.string() + "': " + bytes.error().text());
    }
    FileTextAndDigest out;
    out.sha256 = QVT_TRY(records::conf_integrity::sha256_hex(*bytes));
    out.text.assign(bytes->begin(), bytes->end());
    if (auto invalid = base::utf8_error(out.text)) {
        return model::fail(ErrorCode::ManifestInvalid,
                           "workspace artifact '" + path.string() + "' is not UTF-8: " + *invalid);
    }
    return out;
}

namespace {

// A participant starts only with a clean index and worktree and no merge of its own in progress;
// `refuse` and `attach` name the participant in the refusal.
template <typename Refuse, typename Attach>
model::Result<void> plan_require_clean_and_not_merging(const PlanningView& view, const std::string& repository,
                                                       std::string_view shown, const Refuse& refuse,
                                                       const Attach& attach) {
    auto status = view.git.status(repository);
    if (!status) {
        return std::unexpected(attach(std::move(status).error()));
    }
    if (plan_status_is_dirty(*status)) {
        // A sparse checkout leaves the files of its entries marked skip-worktree out of the work tree
        // on purpose: Git takes that as clean, but the merge's checkouts and its rollback would write
        // every tracked file back, so the member is refused for what it is before anything moves.
        auto index = view.git.repository_index(repository);
        if (!index) {
            return std::unexpected(attach(std::move(index).error()));
        }
        constexpr std::uint16_t skip_worktree = 0x4000;
        const auto sparse = std::ranges::count_if(
            index->entries, [](const git::GitIndexEntry& entry) { return (entry.flags_extended & skip_worktree) != 0; });
        if (sparse > 0) {
            return std::unexpected(refuse(
                ErrorCode::UnsupportedOperation,
                "is a sparse checkout (" + std::to_string(sparse) + " tracked " + (sparse == 1 ? "file" : "files") +
                    " marked skip-worktree in the index, left out of the work tree), which the merge cannot keep "
                    "sparse; `git sparse-checkout disable` in '" + std::string(shown) +
                    "' checks every tracked file out, then run the merge again"));
        }
        // Git's library reads the work tree by absolute paths: one over the system's limit reads as
        // changed although Git itself finds it clean. That is what the refusal says.
        for (const git::GitFileStatus& entry : status->entries) {
            const std::size_t length = repository.size() + 1 + entry.path.size();
            if (length >= PATH_MAX) {
                return std::unexpected(refuse(
                    ErrorCode::UnsupportedOperation,
                    "path '" + base::bounded_operand(entry.path) + "' is " + std::to_string(length) +
                        " bytes long from the filesystem root, over this system's limit of " +
                        std::to_string(PATH_MAX) +
                        " bytes (PATH_MAX): the merge cannot read it; a shorter path for the file or the workspace "
                        "lets the merge start"));
            }
        }
        return std::unexpected(refuse(ErrorCode::DirtyMember, "has index or worktree changes"));
    }
    auto native = view.git.merge_state(repository);
    if (!native) {
        return std::unexpected(attach(std::move(native).error()));
    }
    if (*native) {
        return std::unexpected(refuse(ErrorCode::MergeValidationFailed, "has a merge in progress"));
    }
    return {};
}

// How many commits a shallow clone's history is cut off at; none for a complete repository.
template <typename Attach>
model::Result<std::size_t> plan_shallow_cut(const PlanningView& view, const std::string& repository,
                                            const Attach& attach) {
    auto cut = view.git.shallow_commits(repository);
    if (!cut) {
        return std::unexpected(attach(std::move(cut).error()));
    }
    return cut->size();
}

// The analysis of a participant's merge, where a shallow clone may stand only when it has nothing to
// merge: the source is its HEAD commit, so no proof the merge keeps reads below it. Any other merge
// walks history (its base, each result's ancestry, the way back) that the cut may have left out,
// and is refused before anything moves, whatever the analysis met there.
template <typename Refuse, typename Attach>
model::Result<git::GitMergeAnalysis> plan_analysis(const PlanningView& view, const std::string& repository,
                                                   std::string_view shown, const std::string& branch,
                                                   const std::string& head_commit, const std::string& source_ref,
                                                   const Refuse& refuse, const Attach& attach) {
    const std::size_t cut = QVT_TRY(plan_shallow_cut(view, repository, attach));
    auto analysis = analyse_at_head(view, repository, branch, head_commit, source_ref, attach, refuse);
    if (cut > 0 && (!analysis || analysis->source != head_commit)) {
        return std::unexpected(refuse(ErrorCode::UnsupportedOperation,
                                      git::shallow_clone_refusal(shown, cut) + ", then run the merge again"));
    }
    return analysis;
}

// A merge that renames a tracked path in letter case alone where the participant's work tree folds
// case would half-move it: its checkout forward, and a rollback's back, take the old and the new
// name for one file and remove the one as they write the other. Refused here, before any
// participant moves, with git's own merge of the source, which makes the move as git makes it
// there. A fast-forward checks out the source itself; a true merge checks out what it merges, so a
// rename made on the member's own side alone, which the merge keeps where it is, moves nothing.
template <typename Refuse, typename Attach>
model::Result<void> refuse_case_only_renames(const PlanningView& view, const std::string& repository,
                                             const git::GitMergeAnalysis& analysis, const Refuse& refuse,
                                             const Attach& attach) {
    if (analysis.merge_class == GitMergeClass::UpToDate) {
        return {};
    }
    const std::vector<std::string> way{"merge", analysis.source};
    auto checked = analysis.merge_class == GitMergeClass::TrueMerge
                       ? view.git.refuse_case_only_merge_renames(repository, analysis.target, analysis.source, way)
                       : view.git.refuse_case_only_renames(repository, analysis.source, way);
    if (!checked) {
        if (checked.error().code() == ErrorCode::UnsupportedOperation) {
            return std::unexpected(refuse(ErrorCode::UnsupportedOperation, checked.error().message()));
        }
        return std::unexpected(attach(std::move(checked).error()));
    }
    return {};
}

}  // namespace

model::Result<MergeParticipantPlan> preflight_member(const PlanningView& view, const std::filesystem::path& root,
                                                     const records::LockArtifact& lock,
                                                     const records::ManifestMember& member,
                                                     const std::string& source_ref) {
    const auto refuse = [&](ErrorCode code, std::string text) { return plan_member_error(code, member, std::move(text)); };
    const auto attach = [&](ModelError error) { return plan_member_backend_error(std::move(error), member); };
    if (member.type != records::ArtifactSourceKind::Git) {
        return std::unexpected(refuse(ErrorCode::UnsupportedSourceKind, "is not a Git member"));
    }
    const auto row = lock.members.find(member.id);
    if (row == lock.members.end()) {
        return std::unexpected(refuse(ErrorCode::LockNotFound, "has no lock record"));
    }
    if (row->second.path != member.path || row->second.materialized != true) {
        return std::unexpected(refuse(ErrorCode::MemberNotFound, "is not materialized at its manifest path"));
    }
    const std::filesystem::path dir = root / member.path;
    const std::string repository = dir.string();
    auto is_dir = plan_is_directory(view.fs, dir);
    if (!is_dir) {
        return std::unexpected(attach(std::move(is_dir).error()));
    }
    if (!*is_dir) {
        return std::unexpected(refuse(ErrorCode::MemberNotFound, "is not a materialized Git repository"));
    }
    auto is_repository = view.git.is_repository(repository);
    if (!is_repository) {
        return std::unexpected(attach(std::move(is_repository).error()));
    }
    if (!*is_repository) {
        return std::unexpected(refuse(ErrorCode::MemberNotFound, "is not a materialized Git repository"));
    }
    QVT_TRY(plan_require_clean_and_not_merging(view, repository, member.path, refuse, attach));
    auto head = view.git.head(repository);
    if (!head) {
        return std::unexpected(attach(std::move(head).error()));
    }
    if (head->detached || !head->branch) {
        return std::unexpected(refuse(ErrorCode::BranchDetachedHead, "HEAD is detached"));
    }
    if (!head->commit) {
        return std::unexpected(refuse(ErrorCode::BranchUnbornHead, "HEAD is unborn"));
    }
    const git::GitMergeAnalysis analysis = QVT_TRY(
        plan_analysis(view, repository, member.path, *head->branch, *head->commit, source_ref, refuse, attach));
    QVT_TRY(refuse_case_only_renames(view, repository, analysis, refuse, attach));
    return participant_from(member.id, member.path, *head->branch, *head->commit, analysis, source_ref, false);
}

model::Result<MergeParticipantPlan> preflight_root(const PlanningView& view, const std::filesystem::path& root,
                                                   const std::string& source_ref, const MergeBaseline& baseline) {
    const auto refuse = [](ErrorCode code, std::string text) { return plan_root_error(code, std::move(text)); };
    const auto attach = [](ModelError error) { return plan_root_backend_error(std::move(error)); };
    const std::string repository = root.string();
    constexpr std::string_view not_repository = "is not an ordinary Git repository";
    auto is_dir = plan_is_directory(view.fs, root);
    if (!is_dir) {
        return std::unexpected(attach(std::move(is_dir).error()));
    }
    if (!*is_dir) {
        return std::unexpected(refuse(ErrorCode::MemberNotFound, std::string(not_repository)));
    }
    auto is_repository = view.git.is_repository(repository);
    if (!is_repository) {
        return std::unexpected(attach(std::move(is_repository).error()));
    }
    if (!*is_repository) {
        return std::unexpected(refuse(ErrorCode::MemberNotFound, std::string(not_repository)));
    }
    // The root reads its HEAD before its status: a detached root is told so even when dirty.
    auto head = view.git.head(repository);
    if (!head) {
        return std::unexpected(attach(std::move(head).error()));
    }
    if (head->detached || !head->branch) {
        return std::unexpected(refuse(ErrorCode::BranchDetachedHead, "HEAD is detached"));
    }
    if (!head->commit) {
        return std::unexpected(refuse(ErrorCode::BranchUnbornHead, "HEAD is unborn"));
    }
    QVT_TRY(plan_require_clean_and_not_merging(view, repository, ".", refuse, attach));
    QVT_TRY(verify_baseline_file(view, root, *head->commit, records::lock_relative_path, baseline.lock_commit_sha256));
    QVT_TRY(verify_baseline_file(view, root, *head->commit, records::manifest_relative_path,
                                 baseline.manifest_commit_sha256));
    const git::GitMergeAnalysis analysis =
        QVT_TRY(plan_analysis(view, repository, ".", *head->branch, *head->commit, source_ref, refuse, attach));
    QVT_TRY(refuse_case_only_renames(view, repository, analysis, refuse, attach));
    return participant_from(std::string(root_target_id), std::string(root_target_path), *head->branch, *head->commit,
                            analysis, source_ref, true);
}

model::Result<void> enforce_mode(MergeExecutionMode mode, const std::vector<MergeParticipantPlan>& participants) {
    if (mode != MergeExecutionMode::FfOnly) {
        return {};
    }
    for (const MergeParticipantPlan& participant : participants) {
        if (participant.prediction == GitMergeClass::TrueMerge) {
            return std::unexpected(ModelError(ErrorCode::MergeValidationFailed,
                                              "merge requires a merge commit but --ff-only was requested")
                                       .with_member(participant.target_id, participant.path));
        }
    }
    return {};
}

model::Result<void> complete_predictions(const PlanningView& view, const std::filesystem::path& root,
                                         std::vector<MergeParticipantPlan>& participants) {
    for (MergeParticipantPlan& participant : participants) {
        if (participant.prediction != GitMergeClass::TrueMerge) {
            continue;
        }
        auto simulation = view.git.merge_simulate(participant_repository(root, participant).string(),
                                                  participant.before_commit, participant.source_commit);
        if (!simulation) {
            if (simulation.error().code() == ErrorCode::UnsupportedOperation) {
                continue;
            }
            return std::unexpected(std::move(simulation).error().with_member(participant.target_id, participant.path));
        }
        participant.conflicts_known = true;
        participant.predicted_conflicts = simulation->conflicts.value_or(std::vector<std::string>{});
    }
    return {};
}

model::Result<MergePlan> plan_merge(const PlanningView& view, const std::filesystem::path& root,
                                    const protocol::MergeRequest& request) {
    const records::ManifestArtifact manifest = QVT_TRY(records::store::read_manifest_in(view.fs, root));
    QVT_TRY(framework::assert_workspace_id(manifest, request.meta.workspace));
    const records::LockArtifact lock = QVT_TRY(records::store::read_lock_in(view.fs, root));
    if (lock.workspace_id != manifest.workspace.id) {
        return model::fail(ErrorCode::SourceIdentityMismatch, "workspace manifest and lock identify different workspaces");
    }
    auto head = view.git.head(root.string());
    if (!head) {
        return std::unexpected(std::move(head).error());
    }
    const FileTextAndDigest lock_file = QVT_TRY(file_text_and_sha256(view.fs, root / records::lock_relative_path));
    const FileTextAndDigest manifest_file =
        QVT_TRY(file_text_and_sha256(view.fs, root / records::manifest_relative_path));
    MergeBaseline baseline;
    baseline.lock_sha256 = lock_file.sha256;
    baseline.manifest_sha256 = manifest_file.sha256;
    baseline.lock_yaml = lock_file.text;
    baseline.manifest_yaml = manifest_file.text;
    baseline.root_head = head->commit;
    baseline.root_branch = head->detached ? std::nullopt : head->branch;
    MergePlan plan = QVT_TRY(build_merge_plan(view, root, request, manifest, lock, std::move(baseline)));
    const bool root_attached = head->branch && !head->detached;
    const bool changes_anything = std::any_of(plan.participants.begin(), plan.participants.end(), [](const auto& p) {
        return p.prediction != GitMergeClass::UpToDate;
    });
    if (changes_anything && !root_attached) {
        return std::unexpected(plan_root_error(ErrorCode::BranchDetachedHead,
                                               "workspace root must be on an attached branch to publish merge evidence"));
    }
    return plan;
}

}  // namespace qvt::commands::merge
