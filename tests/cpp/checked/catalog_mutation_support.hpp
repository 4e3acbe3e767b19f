#pragma once

// What the admission and managed-parent tests share: a completed catalog in a temporary
// workspace whose every call goes through one fault service (so that its mutations are logged),
// reservations with managed rows, and a small admission loop over the provider's steps.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog_owner_support.hpp"
#include "checked/provider/admission_mutation.hpp"
#include "support/fixed_uuid_fs.hpp"
#include "support/fs_fault.hpp"

namespace qvt::checked::provider::test_support {

using admission_mutation::ActionAdmissionObservationV1;
using admission_mutation::AdmissionMutationStep;
using catalog::ActionDirectoryAdmissionV1;
using catalog::ActionScheduleV1;
using catalog::ManagedBootstrapInputV1;

inline Digest32 digest_of(std::uint8_t value) {
    Digest32 out{};
    out.fill(value);
    return out;
}

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An action whose schedule holds `rows`, in that order, under `plan_digest`.
inline ActionCapacityReservationV1 reservation_with(const Digest32& action, std::vector<ManagedBootstrapInputV1> rows = {},
                                                    const Digest32& plan_digest = digest_of(0x50)) {
    auto schedule = ActionScheduleV1::try_from_managed_plan(64, rows, plan_digest, catalog::CleanupAliasSetV1{0x05});
    EXPECT_TRUE(schedule);
    return ActionCapacityReservationV1::make(action, digest_of(0x0b), std::move(schedule).value());
}

struct AdmissionChoice {
    AdmissionMutationStep step;
    ActionDirectoryAdmissionV1 admission;
};

// The step an admission driver takes next for `reservation`; none once it is admitted. The
// active record is replaced through the scratch: the preparing record while the action row is
// being built, the idle record once it exists.
inline std::optional<AdmissionChoice> next_admission_step(const ActionAdmissionObservationV1& observed,
                                                          const ActionCapacityReservationV1& reservation) {
    const auto idle = ActionDirectoryAdmissionV1::idle();
    const auto preparing = ActionDirectoryAdmissionV1::preparing(reservation);
    const ActionDirectoryAdmissionV1* active = observed.active.record();
    const ActionDirectoryAdmissionV1* scratch = observed.scratch.record();
    if (active != nullptr && catalog::admit(*active, reservation, observed.staging, observed.action)) return std::nullopt;
    if (active == nullptr) {
        const auto& target = observed.action.has_exact(reservation) ? idle : preparing;
        const bool ready = scratch != nullptr && *scratch == target;
        return AdmissionChoice{ready ? AdmissionMutationStep::PublishActive : AdmissionMutationStep::WriteScratch, target};
    }
    const ActionDirectoryAdmissionV1* target = &preparing;
    if (*active == preparing) {
        switch (catalog::classify_handoff(*active, reservation, observed.staging, observed.action)) {
            case 0: return AdmissionChoice{AdmissionMutationStep::CreateStaging, preparing};
            case 1: return AdmissionChoice{AdmissionMutationStep::WriteReservation, preparing};
            case 2: return AdmissionChoice{AdmissionMutationStep::PublishActionDirectory, preparing};
            case 3: target = &idle; break;
            default: ADD_FAILURE() << "hand-off refused"; return std::nullopt;
        }
    }
    const bool ready = scratch != nullptr && *scratch == *target;
    return AdmissionChoice{ready ? AdmissionMutationStep::RetireActive : AdmissionMutationStep::WriteScratch, *target};
}

// Observes and executes until the action is admitted: the number of steps taken, or the first
// refusal.
inline CheckedFsResult<std::size_t> admit_action(const filesystem::FsDirectory& final,
                                                 const DurableObjectIdentityV1& catalog_identity,
                                                 const CatalogBootstrapRecordV1& record,
                                                 const ActionCapacityReservationV1& reservation,
                                                 std::vector<AdmissionMutationStep>* taken = nullptr) {
    for (std::size_t steps = 0; steps < 24; ++steps) {
        const ActionAdmissionObservationV1 observed = QVT_TRY(admission_mutation::observe(final, reservation));
        const std::optional<AdmissionChoice> next = next_admission_step(observed, reservation);
        if (!next) return steps;
        if (taken != nullptr) taken->push_back(next->step);
        QVT_TRY(admission_mutation::execute(final, catalog_identity, record, next->step, next->admission, reservation));
    }
    return std::unexpected(CheckedFsError::ambiguous("test admission", "did not converge"));
}

// A workspace with a completed catalog, every later call logged by `faults`.
class CompletedCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        make_workspace(root());
        auto owner = bootstrap(service_, root());
        ASSERT_TRUE(owner);
        owner_ = std::make_unique<HeldOwner>(std::move(*owner));
    }
    [[nodiscard]] fs::path root() const { return tmp_.path() / "ws"; }
    [[nodiscard]] fs::path final_path() const { return root() / ".qvt" / "catalog-final"; }
    [[nodiscard]] const filesystem::FsDirectory& final_dir() const { return owner_->catalog.final_directory; }
    [[nodiscard]] const DurableObjectIdentityV1& catalog_identity() const {
        return owner_->catalog.final_identity.identity;
    }
    [[nodiscard]] const CatalogBootstrapRecordV1& record() const { return owner_->catalog.record; }
    [[nodiscard]] CheckedFsResult<std::size_t> admit(const ActionCapacityReservationV1& reservation,
                                                     std::vector<AdmissionMutationStep>* taken = nullptr) const {
        return admit_action(final_dir(), catalog_identity(), record(), reservation, taken);
    }
    // The mutating calls made since the last call of this.
    [[nodiscard]] std::vector<std::string> new_mutations() {
        auto all = faults_->mutations();
        std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return out;
    }

    qvt::test::TempDir tmp_;
    std::shared_ptr<qvt::test::FaultFileSystem> faults_ = qvt::test::FaultFileSystem::create();
    filesystem::FileSystemPtr service_ = qvt::test::FixedUuidFileSystem::create(faults_);
    std::unique_ptr<HeldOwner> owner_;
    std::size_t seen_ = 0;
};

}  // namespace qvt::checked::provider::test_support
