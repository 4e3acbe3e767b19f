/*
 * Maps the requested merge semantics to the record version to write, or to an error naming the
 * wave that would be needed.
 */
#include "merge_record/version.hpp"

#include <string>

#include "merge_record/header.hpp"

namespace qvt::merge_record {
namespace {

model::ModelError refuse(model::MergeRecordRequiredWave wave) {
    return model::ModelError(model::ErrorCode::UnsupportedRecordVersion,
                             "the requested merge semantics require " + std::string(required_wave_description(wave)) +
                                 "; use a compatible newer QVT");
}

}  // namespace

model::Result<std::uint32_t> select_record_version(const RequestedMergeSemantics& semantics) {
    // The no_ff flag is not consulted; both of its values give version 1.
    if (std::holds_alternative<V1Semantics>(semantics)) {
        return 1U;
    }
    if (std::holds_alternative<BranchLifecycleSemantics>(semantics)) {
        return std::unexpected(refuse(model::MergeRecordRequiredWave::A2));
    }
    if (std::holds_alternative<SnapshotSourceSemantics>(semantics)) {
        return std::unexpected(refuse(model::MergeRecordRequiredWave::A3));
    }
    // Partial composition arrives here by elimination, so a further variant alternative would also
    // be reported as A4 unless tested above.
    return std::unexpected(refuse(model::MergeRecordRequiredWave::A4));
}

}  // namespace qvt::merge_record
