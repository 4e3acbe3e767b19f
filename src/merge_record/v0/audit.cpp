/*
 * Rebuilds per-member acceptance for a legacy merge record by comparing its participants with the
 * accepted lock, an optional baseline lock and an optional manifest. Each comparison sorts a fact
 * into proven, missing or contradicted; a contradiction ends the audit at once, while a missing
 * fact only clears a shared proof flag that is read at the end. The audit therefore runs from lock
 * checks to manifest checks to building rows, and gives out the rows only if the flag is still
 * set. A weaker listing collects whatever evidence exists per member without judging it.
 */
#include "merge_record/v0/audit.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "merge_record/v0/evidence.hpp"

namespace qvt::merge_record::v0 {
namespace {

// Unproven means that a document is silent on the point, Contradicted that it says something else.
// The two must stay apart because they lead to different audit answers.
enum class Fact : std::uint8_t { Proven, Unproven, Contradicted };

// Proven while no fact is missing; false clears it.
struct Proof {
    bool proven = true;
    // Contradicted is not handled here: callers return AuditRejected for it before they settle a
    // verdict.
    void settle(CheckoutRowVerdict verdict) {
        if (verdict == CheckoutRowVerdict::Unproven) {
            proven = false;
        }
    }
};

// An absent flag is not read as false. With `wanted` false, an empty value gives Unproven, false
// gives Proven and true gives Contradicted.
Fact flag_fact(const std::optional<bool>& value, bool wanted) {
    if (!value) {
        return Fact::Unproven;
    }
    return *value == wanted ? Fact::Proven : Fact::Contradicted;
}

// The row's path, source kind and (when it has one) source identifier against the member's; a
// row without a source identifier clears the proof.
bool row_matches_member(const records::ResolvedMemberArtifact& row, const records::ManifestMember& member, Proof& proof) {
    if (row.path != member.path || row.source_kind != member.type) {
        return false;
    }
    // True here means only that nothing conflicts; the cleared proof records that the identity
    // could not be confirmed.
    if (!row.source_id) {
        proof.proven = false;
        return true;
    }
    return *row.source_id == member.source_id;
}

const records::ResolvedMemberArtifact* row_of(const records::LockArtifact& lock, const std::string& id) {
    const auto found = lock.members.find(id);
    return found == lock.members.end() ? nullptr : &found->second;
}

}  // namespace

// Checks that a lock row shows the participant's checkout on its target branch at the expected
// commit, attached, unmodified and materialized. The audit calls it with the resulting commit for
// the accepted lock and with the before commit for the baseline lock.
CheckoutRowVerdict validate_checkout_row(const records::ResolvedMemberArtifact& row,
                                         const v1::MergeParticipantRecord& participant,
                                         const std::optional<std::string>& expected_commit) {
    if (row.path != participant.path) {
        return CheckoutRowVerdict::Contradicted;
    }
    std::vector<Fact> facts;
    // Both sides are needed for a comparison, so a participant without a resulting commit leaves
    // this fact unproven even when the row has a commit.
    if (row.commit && expected_commit) {
        facts.push_back(*row.commit == *expected_commit ? Fact::Proven : Fact::Contradicted);
    } else {
        facts.push_back(Fact::Unproven);
    }
    if (row.branch) {
        facts.push_back(*row.branch == participant.target_branch ? Fact::Proven : Fact::Contradicted);
    } else {
        facts.push_back(Fact::Unproven);
    }
    facts.push_back(flag_fact(row.detached, false));
    facts.push_back(flag_fact(row.dirty, false));
    facts.push_back(flag_fact(row.materialized, true));
    // Contradictions are looked for first so that they win over gaps: a row with no commit but
    // with dirty set to true is Contradicted, not Unproven.
    if (std::ranges::find(facts, Fact::Contradicted) != facts.end()) {
        return CheckoutRowVerdict::Contradicted;
    }
    return std::ranges::all_of(facts, [](Fact fact) { return fact == Fact::Proven; }) ? CheckoutRowVerdict::Proven
                                                                                      : CheckoutRowVerdict::Unproven;
}

std::optional<archive::AcceptedLockMemberProjection> project_lock_member(const records::ResolvedMemberArtifact& row) {
    if (!row.source_id) {
        return std::nullopt;
    }
    archive::AcceptedLockMemberProjection out;
    out.path = row.path;
    out.source_id = *row.source_id;
    out.source_kind = row.source_kind;
    out.commit = row.commit;
    out.branch = row.branch;
    out.upstream = row.upstream;
    out.detached = row.detached;
    out.dirty = row.dirty;
    out.materialized = row.materialized;
    return out;
}

archive::AcceptedIntegrationProjection integration(const v1::MergeParticipantRecord& participant,
                                                   const std::string& resulting_commit) {
    return {participant.target_branch, participant.before_commit, resulting_commit};
}

// The order of the checks decides the answer when several apply. A conflict in the lock checks is
// rejected even without a manifest, but a missing manifest gives AuditUnproven before any manifest
// conflict can be seen.
AuditAnswer complete_audit(const MergeOperationRecordV0& record, const std::optional<records::ManifestArtifact>& manifest,
                           const records::LockArtifact& accepted, const std::optional<records::LockArtifact>& baseline) {
    // root_target is left out because the rows built below describe members only.
    std::set<std::string> selected;
    for (const std::string& target : record.selected_targets) {
        if (target != root_target) {
            selected.insert(target);
        }
    }
    Proof proof;

    // Checkout rows of the selected members.
    for (const std::string& id : selected) {
        const auto participant = record.participants.find(id);
        if (participant == record.participants.end()) {
            return AuditRejected{};
        }
        const v1::MergeParticipantRecord& p = participant->second;
        const records::ResolvedMemberArtifact* accepted_row = row_of(accepted, id);
        if (accepted_row == nullptr) {
            // A missing row is a gap and not a conflict, so the loop goes on: a later member may
            // still contradict the record, and that has to win.
            proof.proven = false;
            continue;
        }
        const CheckoutRowVerdict verdict = validate_checkout_row(*accepted_row, p, p.resulting_commit);
        if (verdict == CheckoutRowVerdict::Contradicted) {
            return AuditRejected{};
        }
        proof.settle(verdict);
        if (baseline) {
            const records::ResolvedMemberArtifact* baseline_row = row_of(*baseline, id);
            if (baseline_row == nullptr) {
                proof.proven = false;
                continue;
            }
            const CheckoutRowVerdict before = validate_checkout_row(*baseline_row, p, p.before_commit);
            if (before == CheckoutRowVerdict::Contradicted) {
                return AuditRejected{};
            }
            proof.settle(before);
        }
    }

    // Members the merge did not select stay exactly as they were.
    if (baseline) {
        // Ids are gathered from both locks so that a row which was added and a row which was
        // removed are both caught; looking through one lock alone would miss one of the two.
        std::set<std::string> untouched;
        for (const auto& [id, row] : accepted.members) {
            if (!selected.contains(id)) {
                untouched.insert(id);
            }
        }
        for (const auto& [id, row] : baseline->members) {
            if (!selected.contains(id)) {
                untouched.insert(id);
            }
        }
        for (const std::string& id : untouched) {
            const records::ResolvedMemberArtifact* after = row_of(accepted, id);
            const records::ResolvedMemberArtifact* before = row_of(*baseline, id);
            if (after == nullptr || before == nullptr || !(*after == *before)) {
                return AuditRejected{};
            }
        }
    }

    // A record in which the root itself took part is not audited further, whatever the manifest
    // says.
    if (!manifest || record.participants.contains(std::string(root_target))) {
        return AuditUnproven{};
    }
    // Holds pointers into manifest->members, which stay valid because the manifest is const and
    // outlives this map.
    std::map<std::string, const records::ManifestMember*> active;
    std::vector<std::string> active_selected_order;
    for (const records::ManifestMember& member : manifest->members) {
        if (!member.active) {
            continue;
        }
        active.emplace(member.id, &member);
        if (selected.contains(member.id)) {
            active_selected_order.push_back(member.id);
        }
    }
    // Built from the record's list and not from `selected`, since the set has lost order and
    // repeats. If the active members run mem_a, mem_b and the record lists mem_b, mem_a, the audit
    // is rejected; so is a selected member that is inactive in the manifest.
    std::vector<std::string> record_order;
    for (const std::string& target : record.selected_targets) {
        if (target != root_target) {
            record_order.push_back(target);
        }
    }
    if (record_order != active_selected_order) {
        return AuditRejected{};
    }

    // The set yields each id once and in ascending order, which makes that the order of the
    // answer's rows.
    std::set<std::string> ids(selected);
    for (const auto& [id, member] : active) {
        ids.insert(id);
    }
    for (const auto& [id, row] : accepted.members) {
        ids.insert(id);
    }
    if (baseline) {
        for (const auto& [id, row] : baseline->members) {
            ids.insert(id);
        }
    }
    std::vector<archive::AcceptedMemberV1Projection> rows;
    for (const std::string& id : ids) {
        const records::ResolvedMemberArtifact* accepted_row = row_of(accepted, id);
        const auto member = active.find(id);
        if (selected.contains(id)) {
            const auto participant = record.participants.find(id);
            if (participant == record.participants.end() || member == active.end()) {
                return AuditRejected{};
            }
            const v1::MergeParticipantRecord& p = participant->second;
            // This call can also clear the proof, when the row has no source id. The loop still
            // goes on, since a later id may bring a rejection.
            if (accepted_row != nullptr && !row_matches_member(*accepted_row, *member->second, proof)) {
                return AuditRejected{};
            }
            if (baseline) {
                if (const records::ResolvedMemberArtifact* baseline_row = row_of(*baseline, id);
                    baseline_row != nullptr && !row_matches_member(*baseline_row, *member->second, proof)) {
                    return AuditRejected{};
                }
            }
            // A selected row needs the resulting commit, the accepted lock row and its source id.
            // The source id test also makes sure that project_lock_member returns a value below.
            if (p.resulting_commit && accepted_row != nullptr && accepted_row->source_id) {
                archive::AcceptedMemberV1Projection row;
                row.member_id = id;
                row.kind = archive::AcceptedMemberKind::Selected;
                row.integration = integration(p, *p.resulting_commit);
                row.final_checkout = archive::AcceptedCheckoutProjection{p.target_branch, *p.resulting_commit};
                row.lock_member = project_lock_member(*accepted_row);
                rows.push_back(std::move(row));
            } else {
                proof.proven = false;
            }
        } else if (accepted_row != nullptr) {
            // A lock row without an active manifest member has nothing to be compared with here
            // and is still listed as UnselectedPresent.
            if (member != active.end()) {
                if (accepted_row->path != member->second->path || accepted_row->source_kind != member->second->type ||
                    (accepted_row->source_id && *accepted_row->source_id != member->second->source_id)) {
                    return AuditRejected{};
                }
            }
            if (!accepted_row->source_id) {
                proof.proven = false;
                continue;
            }
            archive::AcceptedMemberV1Projection row;
            row.member_id = id;
            row.kind = archive::AcceptedMemberKind::UnselectedPresent;
            row.lock_member = project_lock_member(*accepted_row);
            rows.push_back(std::move(row));
        } else {
            // Reached by an active manifest member that was not selected and has no accepted row.
            // An unselected id found only in the baseline lock has been rejected above.
            archive::AcceptedMemberV1Projection row;
            row.member_id = id;
            row.kind = archive::AcceptedMemberKind::Absent;
            rows.push_back(std::move(row));
        }
    }
    // Read only after every id has been visited, so that a gap found early cannot hide a
    // contradiction found later.
    if (!proof.proven) {
        return AuditUnproven{};
    }
    return rows;
}

// Keeps partial evidence where complete_audit would give no rows. `lock` may be null, and then
// only the participants contribute and lock_member stays unset.
std::vector<archive::LegacyMemberEvidence> legacy_members(const MergeOperationRecordV0& record,
                                                          const records::LockArtifact* lock) {
    std::set<std::string> ids;
    for (const auto& [id, participant] : record.participants) {
        if (id != root_target) {
            ids.insert(id);
        }
    }
    if (lock != nullptr) {
        for (const auto& [id, row] : lock->members) {
            ids.insert(id);
        }
    }
    std::vector<archive::LegacyMemberEvidence> out;
    for (const std::string& id : ids) {
        archive::LegacyMemberEvidence evidence;
        evidence.member_id = id;
        // An id known only from the lock keeps its participation fields at their defaults. A
        // participant without a resulting commit has its state recorded but no integration.
        if (const auto participant = record.participants.find(id); participant != record.participants.end()) {
            evidence.participated = true;
            evidence.participant_state = participant->second.state;
            if (participant->second.resulting_commit) {
                evidence.integration = integration(participant->second, *participant->second.resulting_commit);
            }
        }
        if (lock != nullptr) {
            if (const records::ResolvedMemberArtifact* row = row_of(*lock, id); row != nullptr) {
                // Stays empty for a row without a source id, so an empty lock_member does not
                // prove that the lock lacks the member.
                evidence.lock_member = project_lock_member(*row);
            }
        }
        out.push_back(std::move(evidence));
    }
    return out;
}

}  // namespace qvt::merge_record::v0
