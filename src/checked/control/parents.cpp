/*
 * Turns a list of purposes into fixed component paths and packs what a provider saw of one path
 * into an observation. A request is built in two steps: the whole purpose list is checked for
 * count and order, then each accepted purpose is expanded through one path table. An observation
 * gets just a depth check here; seal_plan in plan.cpp later pairs observations with the request's
 * specs by position, so both lists must keep the same order.
 */
#include "checked/control/parents.hpp"

#include <string_view>

namespace qvt::checked::control {

namespace {

std::vector<AsciiComponent> fixed_components(std::initializer_list<std::string_view> names) {
    std::vector<AsciiComponent> out;
    out.reserve(names.size());
    // Every fixed name is a valid component; a failure here is a fault of this table.
    for (auto name : names) out.push_back(AsciiComponent::parse(name).value());
    return out;
}

}  // namespace

ManagedParentSpec ManagedParentSpec::for_purpose(ManagedParentPurpose purpose) {
    switch (purpose) {
        case ManagedParentPurpose::MergeRecords: return {fixed_components({".qvt", "merge"}), purpose};
        case ManagedParentPurpose::MergeArchive: return {fixed_components({".qvt", "merge", "done"}), purpose};
        case ManagedParentPurpose::StashBundles: return {fixed_components({".qvt", "stash", "bundles"}), purpose};
        case ManagedParentPurpose::ConfMarkers: return {fixed_components({"qvt.conf", "markers"}), purpose};
    }
    // Reached just for a byte outside the four enumerators, since each named case returns above.
    return {fixed_components({".qvt", "merge"}), ManagedParentPurpose::MergeRecords};
}

CheckedFsResult<ManagedParentBootstrapRequest> ManagedParentBootstrapRequest::from_purposes(
    std::span<const ManagedParentPurpose> purposes, ManagedParentPrerequisite prerequisite) {
    if (purposes.empty() || purposes.size() > managed_parent_spec_bound) {
        return std::unexpected(CheckedFsError::unsupported(
            filesystem::PlatformCapability::ManagedParentBootstrap,
            "managed-parent bootstrap requires 1..=" + std::to_string(managed_parent_spec_bound) +
                " declared purposes"));
    }
    // Strictly rising bytes rule out duplicates and wrong order in one pass: 0 then 2 passes,
    // while 2 then 0 and 0 then 0 both stop at i = 1.
    for (std::size_t i = 1; i < purposes.size(); ++i) {
        if (purpose_byte(purposes[i]) <= purpose_byte(purposes[i - 1])) {
            return std::unexpected(CheckedFsError::ambiguous(
                "managed-parent bootstrap", "managed-parent purposes must be unique and in canonical order"));
        }
    }
    ManagedParentBootstrapRequest request;
    // Stored unchecked; seal_plan tests a tag 2 against the action's owner binding.
    request.prerequisite = prerequisite;
    for (auto purpose : purposes) {
        if (purpose != ManagedParentPurpose::MergeRecords && purpose != ManagedParentPurpose::StashBundles) {
            return std::unexpected(CheckedFsError::ambiguous("managed-parent request",
                                                             "managed-parent purposes do not match their sealed owner"));
        }
        request.specs.push_back(ManagedParentSpec::for_purpose(purpose));
    }
    return request;
}

ManagedParentBootstrapRequest ManagedParentBootstrapRequest::for_merge_start() {
    static constexpr std::array purposes = {ManagedParentPurpose::MergeRecords, ManagedParentPurpose::StashBundles};
    // Relies on these two purposes passing each check in from_purposes: count 2, bytes 0 < 2, both
    // in the accepted class.
    return from_purposes(purposes).value();
}

CheckedFsResult<ManagedParentObservationV1> ManagedParentObservationV1::make(
    ManagedParentPurpose purpose, std::uint64_t retained_depth, DurableObjectIdentityV1 retained_identity,
    std::uint8_t retained_mode, std::vector<CanonicalComponent> retained_path) {
    // The path length is not compared with the depth here; seal_plan refuses an observation where
    // the two differ.
    if (retained_depth > managed_parent_depth_bound) {
        return std::unexpected(CheckedFsError::ambiguous("managed-parent preflight",
                                                         "retained parent count exceeds the managed-parent bound"));
    }
    return ManagedParentObservationV1{std::move(retained_path), std::move(retained_identity), retained_depth,
                                      retained_mode, purpose};
}

}  // namespace qvt::checked::control
