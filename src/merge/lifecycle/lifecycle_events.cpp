/*
 * Turns the progress of a merge run into events on the operation's stream: artifacts written,
 * state changes, members started and members finished. Selecting a member only remembers it; its
 * start is reported when an action begins or when a commit is about to change its row. Finished
 * members, published artifacts and state changes are worked out by comparing the record before a
 * commit with the record after it. The object remembers which members it has started, so each
 * start is reported at most once in its lifetime. Without an emitter the reports are dropped.
 */
#include "merge/lifecycle/lifecycle_events.hpp"

#include <set>
#include <string_view>

#include "merge_record/response/record_projection.hpp"
#include "protocol/message.hpp"

namespace qvt::merge::lifecycle {

namespace v1 = merge_record::v1;
using protocol::EventLevel;
using protocol::OperationEventKind;

// Builds a relative path with forward slashes: id `m1` gives `.qvt/merge/m1.yaml`.
std::string open_record_artifact(std::string_view merge_id) {
    return ".qvt/merge/" + std::string(merge_id) + ".yaml";
}

std::string archived_record_artifact(std::string_view merge_id) {
    return ".qvt/merge/done/" + std::string(merge_id) + ".yaml";
}

void emit_crash_recovery_warning(operation::EventEmitter* emitter, std::string_view warning) {
    if (emitter == nullptr) {
        return;
    }
    emitter->emit_with_payload(OperationEventKind::RecoveryWarning, EventLevel::Warning, {}, {}, std::string(warning),
                               {}, {}, {}, {});
}

// Dereferences the emitter unchecked, so a caller must have ruled out null first, as `created` and
// `committed` do.
void LifecycleEvents::state_changed(v1::OperationState state) {
    emitter_->emit_with_payload(OperationEventKind::StateChanged, EventLevel::Info, {}, {},
                                "merge operation state changed to " + std::string(v1::display_name(state)), {},
                                merge_record::record_projection::to_protocol(state), {}, {});
}

void LifecycleEvents::created(const v1::MergeOperationRecordV1& record) {
    if (emitter_ == nullptr) {
        return;
    }
    emitter_->artifact_written(open_record_artifact(record.merge_id));
    // Reported although nothing changed: the stream learns the state a merge starts in.
    state_changed(record.state);
}

// A member already started is ignored, and an earlier selection then stays in place.
void LifecycleEvents::selected(std::string_view member_id) {
    if (started_.contains(member_id)) {
        return;
    }
    selected_ = std::string(member_id);
}

void LifecycleEvents::member_started(const v1::ParticipantMap& participants, std::string_view member_id) {
    // Cleared ahead of the early returns, so the selection is used up even when no event goes out.
    selected_.reset();
    if (emitter_ == nullptr) {
        return;
    }
    const auto row = participants.find(std::string(member_id));
    if (row == participants.end()) {
        return;
    }
    if (started_.emplace(member_id).second) {
        emitter_->member_started(std::string(member_id), row->second.path);
    }
}

void LifecycleEvents::before_action(const v1::MergeOperationRecordV1& record, std::string_view member_id) {
    member_started(record.participants, member_id);
}

void LifecycleEvents::before_commit(const v1::MergeOperationRecordV1& current, const v1::MergeOperationRecordV1& next) {
    if (!selected_) {
        return;
    }
    // A copy, because `member_started` resets `selected_` while it still reads the name through a
    // view.
    const std::string member = *selected_;
    const auto before = current.participants.find(member);
    const auto after = next.participants.find(member);
    const bool in_current = before != current.participants.end();
    const bool in_next = after != next.participants.end();
    if (in_current && in_next && before->second == after->second) {
        return;  // untouched: the member stays selected for a later commit
    }
    if (in_current || in_next) {
        member_started(current.participants, member);
    }
}

void LifecycleEvents::committed(const v1::MergeOperationRecordV1& previous, const v1::MergeOperationRecordV1& next) {
    if (emitter_ == nullptr) {
        return;
    }
    emitter_->artifact_written(open_record_artifact(next.merge_id));

    // A commit settles one or two rows of records that may hold a thousand: the two sorted tables
    // are walked side by side once to find the rows whose outcome is new, and only those are looked
    // up again, in the selection's order, which is the order their events are reported in.
    std::set<std::string_view> finished;
    // `old` only moves forward, so both tables must share one key order. With a, c before and a,
    // b, c after, it waits at c while b is visited, and b counts as new.
    auto old = previous.participants.begin();
    for (const auto& [target, row] : next.participants) {
        while (old != previous.participants.end() && old->first < target) {
            ++old;
        }
        if (row.pending_action || row.state == v1::ParticipantState::Planned) {
            continue;
        }
        const bool known = old != previous.participants.end() && old->first == target;
        // The same state still counts as a new outcome if the earlier row had a pending action:
        // clearing that action is what settles it.
        if (known && old->second.state == row.state && !old->second.pending_action) {
            continue;  // this outcome was reported by an earlier commit
        }
        // The set holds views of the keys in `next.participants`, which outlive it.
        finished.insert(target);
    }
    if (!finished.empty()) {
        for (const std::string& target : next.selected_targets) {
            if (!finished.contains(target)) {
                continue;
            }
            // `at` cannot miss here, since each finished name was taken from this same map.
            const v1::MergeParticipantRecord& row = next.participants.at(target);
            emitter_->merge_member_finished(protocol::EncodedRecord{protocol::to_cbor(
                merge_record::record_projection::to_protocol(row, target, next.source_ref))});
        }
    }

    // Holds only for the commit that moves the step from verifying to complete, so a later commit
    // of a completed publication does not list the artifacts again.
    const bool published = previous.publication &&
                           previous.publication->step == v1::PublicationStep::VerifyingPublication &&
                           next.publication && next.publication->step == v1::PublicationStep::Complete;
    // If either optional value is absent, the fixed paths below are not reported either.
    if (published && next.publication->composition_commit && next.publication->candidate_marker_path) {
        const v1::PublicationProgress& progress = *next.publication;
        emitter_->artifact_written("git:@root/" + *progress.composition_commit);
        emitter_->artifact_written(*progress.candidate_marker_path);
        emitter_->artifact_written("qvt.conf/qvt.lock.yml");
        emitter_->artifact_written(".git/info/exclude");
        if (progress.candidate && progress.candidate->conf_integrity) {
            emitter_->artifact_written("qvt.conf/markers/conf-integrity.yml");
        }
    }

    if (next.state != previous.state) {
        state_changed(next.state);
    }
}

void LifecycleEvents::archived(std::string_view merge_id) {
    if (emitter_ == nullptr) {
        return;
    }
    emitter_->artifact_written(archived_record_artifact(merge_id));
}

}  // namespace qvt::merge::lifecycle
