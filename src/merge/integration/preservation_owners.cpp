/*
 * Works out from a merge record and the live repositories which repositories hold work to keep,
 * and refuses as soon as one no longer looks the way the record says. v1_preservation_owners picks
 * the owners and the commit each is held to, and v1_owner_plan checks one owner's repository,
 * HEAD, branch, ancestry and index before it pins them in a plan. Once every plan stands, the
 * backup refs and native stashes are compared with the evidence row and the pending action. An
 * OwnerReads shared between calls spares repeated scans, so it has to forget a repository before a
 * changed one is read again.
 */
#include "merge/integration/preservation_owners.hpp"

#include <algorithm>
#include <iterator>

#include "merge/authority/participant_path.hpp"
#include "merge/authority/way_back.hpp"
#include "merge_record/v1/validate_preservation.hpp"

namespace qvt::merge::integration::preserve {
namespace {

using Action = v1::PendingPreservationActionV1;
constexpr std::string_view kRootTarget = "@root";

template <typename T>
model::Result<T> owner_refusal(const v1::PreservationOwnerV1& owner, const std::string& path, std::string_view message) {
    return std::unexpected(owner_error(owner, path, message));
}

// The states in which a participant is an owner. With any other state v1_preservation_owners
// passes over the row before it asks for a resulting commit or reads the repository.
bool owner_state(v1::ParticipantState state) {
    return state == v1::ParticipantState::FastForwarded || state == v1::ParticipantState::Merged ||
           state == v1::ParticipantState::Continued;
}

// None both without publication progress and with progress that has no composition commit yet. A
// value therefore implies that record.publication is set, which v1_preservation_owners relies on
// when it reads the candidate.
std::optional<std::string> composition_of(const v1::MergeOperationRecordV1& record) {
    return record.publication ? record.publication->composition_commit : std::nullopt;
}

// A pending action counts here when it is a backup ref for this very owner under this very name. A
// pending stash or reset, or another owner's backup, gives null, and check_backup_ref then expects
// no ref at all.
const Action::BackupRef* pending_backup(const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan) {
    const auto* backup = record.pending_preservation ? std::get_if<Action::BackupRef>(&record.pending_preservation->value)
                                                     : nullptr;
    return backup != nullptr && backup->owner == plan.owner && backup->name == plan.backup_ref_name ? backup : nullptr;
}

// Matches on the owner alone; message, HEAD and pre-image are left to v1_stash_matches_action. The
// pointer leads into the record, so it holds no longer than the record stays unchanged.
const Action::Stash* pending_stash(const v1::MergeOperationRecordV1& record, const V1PreservationOwnerPlan& plan) {
    const auto* stash =
        record.pending_preservation ? std::get_if<Action::Stash>(&record.pending_preservation->value) : nullptr;
    return stash != nullptr && stash->owner == plan.owner ? stash : nullptr;
}

// The live backup ref against the recorded backup commit, or the one a pending action may have
// left before it was recorded.
model::Result<void> check_backup_ref(const git::GitReader& git, const v1::MergeOperationRecordV1& record,
                                     const V1PreservationOwnerPlan& plan, const v1::PreservationEvidence* evidence) {
    auto observed = git.observe_direct_ref(plan.repository_path, plan.backup_ref_name);
    if (!observed) {
        return std::unexpected(attach_v1(std::move(observed).error(), plan));
    }
    using Kind = git::GitDirectRefObservation::Kind;
    bool agrees = false;
    // Recorded evidence is asked before the pending action: once a backup commit is in the record,
    // an absent ref is a loss and no longer a step still to be made.
    if (evidence != nullptr && evidence->backup_commit) {
        agrees = observed->kind == Kind::Direct && observed->target == *evidence->backup_commit;
    } else if (const Action::BackupRef* pending = pending_backup(record, plan)) {
        // Both sides of the one write are accepted: the ref not yet created, or created at the
        // action's target before the record took note of it. A ref at another commit is refused.
        agrees = observed->kind == Kind::Absent ||
                 (observed->kind == Kind::Direct && observed->target == pending->target_commit);
    } else {
        // With neither evidence nor a pending action there is nothing that accounts for a ref of
        // this name, so one that exists is foreign.
        agrees = observed->kind == Kind::Absent;
    }
    if (!agrees) {
        return std::unexpected(owner_error(plan.owner, plan.member_path,
                                           "preservation backup ref is missing, foreign, or attached to the wrong commit"));
    }
    return {};
}

// Weighs the number of stashes listed for this merge against the record. Two or more agree with
// none of the cases below, so duplicates are refused whatever the evidence says.
model::Result<void> check_native_stash(const git::GitReader& git, const v1::MergeOperationRecordV1& record,
                                       const V1PreservationOwnerPlan& plan, const v1::PreservationEvidence* evidence) {
    auto stashes = git.preservation_stashes(plan.repository_path, record.merge_id);
    if (!stashes) {
        return std::unexpected(attach_v1(std::move(stashes).error(), plan));
    }
    const Action::Stash* pending = pending_stash(record, plan);
    const auto matches_pending = [&](const git::GitPreservationStashEvidence& stash) {
        // The null test has to come first: a non-null pending is what proves that
        // record.pending_preservation holds a value to dereference.
        return pending != nullptr && v1_stash_matches_action(stash, *record.pending_preservation);
    };
    bool agrees = false;
    if (evidence != nullptr && evidence->stash_object_id) {
        // A recorded stash must be the sole one and have the recorded object id. While a stash
        // action of this owner still stands, the stash must fit that action as well, so record,
        // action and repository cannot tell three different stories.
        agrees = stashes->size() == 1 && stashes->front().stash_object_id == *evidence->stash_object_id &&
                 (pending == nullptr || matches_pending(stashes->front()));
    } else if (stashes->size() == 1) {
        // A stash made just before a crash, while its action still stands at creation.
        agrees = pending != nullptr && pending->phase == v1::PreservationStashPhaseV1::CreateStash &&
                 matches_pending(stashes->front());
    } else if (stashes->empty()) {
        // No stash is right when none is pending, or while the action stands at a phase ordered
        // before RestoreIndex. The comparison uses the order of the enumerators, so moving them
        // changes what is accepted here.
        agrees = pending == nullptr || pending->phase < v1::PreservationStashPhaseV1::RestoreIndex;
    }
    if (!agrees) {
        return std::unexpected(owner_error(plan.owner, plan.member_path,
                                           "native preservation stash is missing, duplicated, or has a foreign identity"));
    }
    return {};
}

}  // namespace

bool OwnerReads::index_clean(const std::string& repository_path, bool marks) const {
    // The stored flag has three readings: no entry means not scanned, false means scanned for
    // links alone, true means scanned for marks too. A false entry therefore answers a question
    // without marks but not one with them.
    const auto found = clean_indexes_.find(repository_path);
    return found != clean_indexes_.end() && (found->second || !marks);
}

void OwnerReads::keep_index_clean(const std::string& repository_path, bool marks) {
    // A new path starts at false, so the entry itself records the link scan. The flag can rise but
    // not fall: after a scan with marks, a later call without them leaves it true.
    bool& kept = clean_indexes_[repository_path];
    kept = kept || marks;
}

// The pointer leads into the map and ends with forget, forget_holding or the destruction of this
// object, and keep_image for the same path overwrites what it points to. owner_image copies the
// image at once for that reason.
const git::GitPreservationImage* OwnerReads::image(const std::string& repository_path) const {
    const auto found = images_.find(repository_path);
    return found != images_.end() ? &found->second : nullptr;
}

void OwnerReads::keep_image(const std::string& repository_path, const git::GitPreservationImage& image) {
    images_.insert_or_assign(repository_path, image);
}

void OwnerReads::forget() {
    clean_indexes_.clear();
    images_.clear();
}

// Compares paths by component and by spelling alone, without resolving links, so both sides must
// name the repository the same way. Writing /w/a/f drops /w and /w/a but leaves /w/ab, which a
// plain string prefix would drop as well.
void OwnerReads::forget_holding(const std::filesystem::path& written) {
    const std::filesystem::path lexical = written.lexically_normal();
    const auto holds = [&](const std::string& repository_path) {
        const std::filesystem::path repository = std::filesystem::path(repository_path).lexically_normal();
        // Where the repository's components run out first, it is the written path or lies above
        // it. The four-iterator form also stops at the end of the written path, so a repository
        // deeper than the written path is not taken to hold it.
        const auto [end, _] = std::mismatch(repository.begin(), repository.end(), lexical.begin(), lexical.end());
        // A path with a trailing slash ends in an empty component: /w/a/ against /w/a/f differs
        // there, at its last element, and still counts as holding the file.
        return end == repository.end() || (std::next(end) == repository.end() && end->empty());
    };
    std::erase_if(clean_indexes_, [&](const auto& entry) { return holds(entry.first); });
    std::erase_if(images_, [&](const auto& entry) { return holds(entry.first); });
}

model::Result<git::GitPreservationImage> owner_image(const git::GitReader& git, const std::string& path,
                                                     OwnerReads* reads) {
    if (reads != nullptr) {
        // A kept image is handed out as a copy, so the caller's value outlives any later forget.
        // Without reads, each call takes the image anew.
        if (const git::GitPreservationImage* kept = reads->image(path)) {
            return *kept;
        }
    }
    git::GitPreservationImage image = QVT_TRY(git.preservation_image(path, true));
    if (reads != nullptr) {
        reads->keep_image(path, image);
    }
    return image;
}

std::string owner_id_of(const v1::PreservationOwnerV1& owner) {
    // A participant may itself carry the id "@root", so the id does not tell a root participant
    // from the publication root; where that matters, the owner value has to be asked.
    if (const auto* participant = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        return participant->member_id;
    }
    return std::string(kRootTarget);
}

model::ModelError owner_error(const v1::PreservationOwnerV1& owner, const std::string& path, std::string_view message) {
    const std::string id = owner_id_of(owner);
    // For the root the given path is dropped in favour of ".", so callers may pass whatever member
    // path they have at hand.
    return model::ModelError(model::ErrorCode::PreservationEvidenceMismatch, std::string(message))
        .with_member(id, id == kRootTarget ? std::string(".") : path);
}

// Takes the id and the path loose because v1_owner_plan needs it before there is a plan to take
// them from.
model::ModelError attach_v1_parts(model::ModelError error, const std::string& owner_id, const std::string& member_path) {
    return std::move(error).with_member(owner_id, owner_id == kRootTarget ? std::string(".") : member_path);
}

model::ModelError attach_v1(model::ModelError error, const V1PreservationOwnerPlan& plan) {
    return attach_v1_parts(std::move(error), plan.owner_id, plan.member_path);
}

// Null is a regular answer, an owner with nothing recorded yet, and each caller has to test for
// it. Otherwise the pointer leads into the record and must not be used after the record changes.
model::Result<const v1::PreservationEvidence*> v1_owner_evidence(const v1::MergeOperationRecordV1& record,
                                                                 const v1::PreservationOwnerV1& owner) {
    const std::vector<v1::PreservationEvidence>* rows = nullptr;
    if (const auto* participant = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value)) {
        const auto row = record.participants.find(participant->member_id);
        if (row == record.participants.end()) {
            // No row, so no recorded path to name.
            return std::unexpected(model::ModelError(model::ErrorCode::PreservationEvidenceMismatch,
                                                     "member '" + participant->member_id +
                                                         "': preservation participant is missing")
                                       .with_member_fields(participant->member_id, std::nullopt));
        }
        rows = &row->second.preservation;
    } else {
        // Root evidence lives inside the publication progress, so without progress there is no
        // place to look, which is a refusal and not the same as having no row.
        if (!record.publication) {
            return owner_refusal<const v1::PreservationEvidence*>(owner, ".", "publication progress is missing");
        }
        rows = &record.publication->root_preservation;
    }
    // One row per owner is the rule the rest builds on: with two, front() would choose the backup
    // commit and stash by their order alone.
    if (rows->size() > 1) {
        const auto row = std::get_if<v1::PreservationOwnerV1::Participant>(&owner.value);
        // The lookup cannot fail here, since the same participant's row was found above.
        const std::string path = row != nullptr ? record.participants.at(row->member_id).path : ".";
        return owner_refusal<const v1::PreservationEvidence*>(owner, path,
                                                              "preservation owner has multiple evidence rows");
    }
    return rows->empty() ? nullptr : &rows->front();
}

bool v1_stash_matches_action(const git::GitPreservationStashEvidence& stash, const v1::PendingPreservationActionV1& action) {
    const auto* pending = std::get_if<Action::Stash>(&action.value);
    return pending != nullptr &&
           (!pending->stash_object_id || pending->stash_object_id->digest_hex == stash.stash_object_id) &&
           stash.message == pending->message && stash.head_commit == pending->head_commit &&
           stash.preimage_sha256 == pending->preimage_sha256;
}

model::Result<V1PreservationOwnerPlan> v1_owner_plan(const filesystem::FileSystem& fs, const git::GitReader& git,
                                                     const std::filesystem::path& root,
                                                     const v1::MergeOperationRecordV1& record,
                                                     const v1::PreservationOwnerV1& owner,
                                                     const std::string& member_path, const std::string& branch,
                                                     const std::string& protected_commit, OwnerReads* reads) {
    using Plan = V1PreservationOwnerPlan;
    const std::string owner_id = owner_id_of(owner);
    std::string repository_path = root.string();
    // The root is used as given, while a member's path goes through validation against its row
    // first. Past this block a member is known to have a row, which the marks scan below depends
    // on.
    if (owner_id != kRootTarget) {
        const auto row = record.participants.find(owner_id);
        if (row == record.participants.end()) {
            return owner_refusal<Plan>(owner, member_path, "preservation participant disappeared");
        }
        auto path = authority::observe::validated_participant_path_in(fs, root, owner_id, row->second);
        if (!path) {
            return std::unexpected(std::move(path).error());
        }
        repository_path = path->string();
    }
    const auto attach = [&](model::ModelError error) { return attach_v1_parts(std::move(error), owner_id, member_path); };
    // A refusal about the owner's live state: what differs and the way back to where preserve goes on.
    const auto live_refusal = [&](std::string_view message) -> model::Result<Plan> {
        const auto row = record.participants.find(owner_id);
        // The publication root has no participant row to work out a way back from, so its refusal
        // carries the bare message.
        if (row == record.participants.end()) {
            return owner_refusal<Plan>(owner, member_path, message);
        }
        auto told = authority::way_back::explain(git, fs, repository_path, owner_id, row->second,
                                                 authority::way_back::Command::Preserve, message, protected_commit);
        if (!told) {
            return std::unexpected(attach(std::move(told).error()));
        }
        return owner_refusal<Plan>(owner, member_path, *told);
    };

    auto kept = git.commit_exists(repository_path, protected_commit);
    if (!kept) {
        return std::unexpected(attach(std::move(kept).error()));
    }
    if (!*kept) {
        return live_refusal("merge result " + protected_commit +
                            " is no longer in the repository: there is nothing to keep work on top of");
    }
    auto state = git.repository_state(repository_path);
    if (!state) {
        return std::unexpected(attach(std::move(state).error()));
    }
    if (*state != git::GitRepositoryState::None) {
        return live_refusal("preservation requires a clean native Git integration state");
    }
    auto head = git.head(repository_path);
    if (!head) {
        return std::unexpected(attach(std::move(head).error()));
    }
    // Guards every later dereference of head->commit, for instance on a branch that has no commit
    // yet.
    if (!head->commit) {
        return owner_refusal<Plan>(owner, member_path, "preservation owner has no attached commit");
    }
    if (head->detached || head->branch != branch) {
        return live_refusal("preservation owner is not attached to its recorded branch");
    }
    auto branch_commit = git.read_ref(repository_path, "refs/heads/" + branch);
    if (!branch_commit) {
        return std::unexpected(attach(std::move(branch_commit).error()));
    }
    if (*branch_commit != head->commit) {
        // The branch moved between the two readings (a commit made meanwhile): the way back is
        // worked out from where it is now.
        return live_refusal("preservation branch does not point to live HEAD");
    }
    // Entry marks are asked of members and not of the root. The reads keep this distinction, so a
    // root scan is not mistaken for the fuller one.
    const bool marks = owner_id != kRootTarget;
    // The index and the work tree beneath it are scanned once while nothing of this command changed
    // the repository.
    const bool scanned = reads != nullptr && reads->index_clean(repository_path, marks);
    if (marks && !scanned) {
        const auto row = record.participants.find(owner_id);
        auto marked = authority::way_back::marked_entries(git, fs, repository_path, owner_id, row->second,
                                                          authority::way_back::Command::Preserve, protected_commit);
        if (!marked) {
            return std::unexpected(attach(std::move(marked).error()));
        }
        if (*marked) {
            return owner_refusal<Plan>(owner, member_path, **marked);
        }
    }
    const v1::PreservationEvidence* evidence = QVT_TRY(v1_owner_evidence(record, owner));
    // Until a backup is recorded the anchor is the live HEAD itself. Say the merge left P and the
    // user committed U on top: the first plan has HEAD U and anchor U, and after the backup and
    // the reset the plan has HEAD P while the anchor stays U.
    const std::string anchor = evidence != nullptr && evidence->backup_commit ? *evidence->backup_commit : *head->commit;
    // Can refuse only once a backup is recorded, as the anchor equals HEAD before that. With P
    // protected and U recorded, a further commit V is neither and stops here, because the backup
    // ref would not reach it.
    if (*head->commit != protected_commit && *head->commit != anchor) {
        return live_refusal("preservation owner is neither at its protected commit nor its rollback anchor");
    }
    // An anchor at the protected commit means there are no later commits to relate. Otherwise the
    // anchor must descend from it, which a rewound or amended branch does not.
    if (anchor != protected_commit) {
        auto descends = git.is_ancestor(repository_path, protected_commit, anchor);
        if (!descends) {
            return std::unexpected(attach(std::move(descends).error()));
        }
        if (!*descends) {
            return live_refusal("preservation owner was rewound or diverged from its immutable anchor");
        }
    }
    // libgit2's stash writes the tracked file back through a link the user put in its place: the
    // link is kept by Git's own stash first, before anything is written.
    if (!scanned) {
        auto index = git.repository_index(repository_path);
        if (!index) {
            return std::unexpected(attach(std::move(index).error()));
        }
        auto links = authority::way_back::links_at_indexed_paths(fs, repository_path, *index);
        if (!links) {
            return std::unexpected(attach(std::move(links).error()));
        }
        if (!links->empty()) {
            return live_refusal("'" + links->front() +
                                "' is a symbolic link where Git tracks a file or directory, and the preservation "
                                "stash would write through it; nothing was written");
        }
        // Reached after the links were found absent and, for a member, the marks too, so the
        // stored answer covers what was really scanned. A refusal stores nothing and the next plan
        // scans again.
        if (reads != nullptr) {
            reads->keep_index_clean(repository_path, marks);
        }
    }
    std::optional<v1::PreservationPublicationCandidateV1> handoff;
    if (v1::is_root_owner(owner) && record.preservation_publication_handoff) {
        handoff = record.preservation_publication_handoff->candidate_part();
    }
    // The values follow the declaration order of the plan's fields. Many neighbours are strings,
    // so two swapped ones would still compile; keep this list in step with the struct.
    return Plan{owner_id,
                std::move(repository_path),
                member_path,
                branch,
                protected_commit,
                *head->commit,
                anchor,
                v1::expected_backup_ref(record, owner),
                owner,
                handoff};
}

model::Result<std::vector<V1PreservationOwnerPlan>> v1_preservation_owners(const filesystem::FileSystem& fs,
                                                                           const git::GitReader& git,
                                                                           const std::filesystem::path& root,
                                                                           const v1::MergeOperationRecordV1& record,
                                                                           OwnerReads* reads) {
    std::vector<V1PreservationOwnerPlan> plans;
    const std::optional<std::string> composition = composition_of(record);
    for (const std::string& target : record.selected_targets) {
        const auto row = record.participants.find(target);
        if (row == record.participants.end()) {
            return std::unexpected(model::ModelError(model::ErrorCode::MergeRecordUnreadable,
                                                     "merge record is missing participant '" + target + "'"));
        }
        if (!owner_state(row->second.state)) {
            continue;
        }
        const v1::PreservationOwnerV1 owner{v1::PreservationOwnerV1::Participant{target}};
        const std::optional<std::string> protected_commit =
            target == kRootTarget && composition ? composition : row->second.resulting_commit;
        if (!protected_commit) {
            return std::unexpected(owner_error(owner, row->second.path, "owner has no merge result"));
        }
        plans.push_back(QVT_TRY(v1_owner_plan(fs, git, root, record, owner, row->second.path,
                                              row->second.target_branch, *protected_commit, reads)));
    }
    // The root is added here only when it is not a participant; a participating root is left to
    // the loop above, which keeps it from being planned twice.
    if (composition && !record.participants.contains(std::string(kRootTarget))) {
        const v1::PreservationOwnerV1 owner{v1::PreservationOwnerV1::PublicationRoot{}};
        if (!record.publication->candidate) {
            return std::unexpected(
                owner_error(owner, ".", "root composition evidence has no publication candidate"));
        }
        plans.push_back(QVT_TRY(
            v1_owner_plan(fs, git, root, record, owner, ".", record.publication->candidate->root_branch, *composition,
                          reads)));
    }
    // A second pass, so that each owner's repository has passed its own checks before any ref or
    // stash is compared. A detached HEAD in the last owner is thus reported ahead of a foreign
    // stash in the first.
    for (const V1PreservationOwnerPlan& plan : plans) {
        const v1::PreservationEvidence* evidence = QVT_TRY(v1_owner_evidence(record, plan.owner));
        QVT_TRY(check_backup_ref(git, record, plan, evidence));
        QVT_TRY(check_native_stash(git, record, plan, evidence));
    }
    return plans;
}

}  // namespace qvt::merge::integration::preserve
