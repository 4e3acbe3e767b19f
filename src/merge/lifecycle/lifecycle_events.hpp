#pragma once

// The operation events of one merge command, decided from the records the lifecycle writes:
// which member the merge is working on (reported once per command), which members reached an
// outcome, which files the merge wrote, and every change of the operation state. Events only
// report: nothing reads them back, and without an emitter every call does nothing but keep the
// selection honest, so the lifecycle runs the same either way.
//
//   LifecycleEvents events(&emitter);
//   events.created(record);                      // after the open record exists
//   events.selected("mem_a");                    // before observing that participant
//   events.before_commit(snapshot.record, next); // a transition about to be committed
//   events.committed(previous, published);

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "merge_record/v1/record.hpp"
#include "operation/events.hpp"

namespace qvt::merge::lifecycle {

class LifecycleEvents {
public:
    explicit LifecycleEvents(operation::EventEmitter* emitter) : emitter_(emitter) {}

    // The open record was created: its artifact, then its (initial) state.
    void created(const merge_record::v1::MergeOperationRecordV1& record);
    // A participant is about to be observed; it is reported as started by the next commit that
    // changes its row, or by the next physical action on it.
    void selected(std::string_view member_id);
    // A prepared transition from `current` to `next`: the selected member is reported as started
    // when the transition changes or removes its row.
    void before_commit(const merge_record::v1::MergeOperationRecordV1& current,
                       const merge_record::v1::MergeOperationRecordV1& next);
    // A physical action on one participant is about to run.
    void before_action(const merge_record::v1::MergeOperationRecordV1& record, std::string_view member_id);
    // Clears the selection; reports the member once per command when the record has its row.
    void member_started(const merge_record::v1::ParticipantMap& participants, std::string_view member_id);
    // `next` was committed over `previous`: the record's artifact, the members that reached an
    // outcome, the published root files when publication completed, the state change.
    void committed(const merge_record::v1::MergeOperationRecordV1& previous,
                   const merge_record::v1::MergeOperationRecordV1& next);
    // The terminal record was moved to the archive.
    void archived(std::string_view merge_id);

    [[nodiscard]] const std::optional<std::string>& selected_member() const { return selected_; }
    [[nodiscard]] const std::set<std::string, std::less<>>& started() const { return started_; }

private:
    void state_changed(merge_record::v1::OperationState state);

    operation::EventEmitter* emitter_;
    std::optional<std::string> selected_;
    std::set<std::string, std::less<>> started_;
};

// The one crash-recovery warning of a start on a volume without crash recovery: a warning event
// with the text alone. Nothing without an emitter.
void emit_crash_recovery_warning(operation::EventEmitter* emitter, std::string_view warning);

// ".qvt/merge/<merge id>.yaml" and ".qvt/merge/done/<merge id>.yaml", as artifact events name them.
[[nodiscard]] std::string open_record_artifact(std::string_view merge_id);
[[nodiscard]] std::string archived_record_artifact(std::string_view merge_id);

}  // namespace qvt::merge::lifecycle
