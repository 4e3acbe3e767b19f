// Admitting actions into a completed catalog one step at a time: the step sequences from a new
// catalog and from an idle record, resumption after a fault or a crash at any mutating call, the
// refusals of records and files an admission did not make, and the catalog's frozen bounds.

#include <gtest/gtest.h>

#include "cpp/checked/catalog_mutation_support.hpp"
#include "support/fault_sweep.hpp"

namespace qvt::checked::provider {
namespace {

using namespace test_support;
using admission_mutation::AdmissionRecordStateV1;
using Step = AdmissionMutationStep;
using qvt::test::FaultKind;
using qvt::test::FaultPoint;
using qvt::test::read_file;
using qvt::test::write_file;


const std::string active_row = "action-admission-active-v1";
const std::string scratch_row = "action-admission-scratch-v1";
const std::string staging_row = "action-admission-staging-v1";

std::string reservation_slot(const ActionCapacityReservationV1& reservation) {
    return catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, reservation.action_digest);
}

class AdmissionMutation : public CompletedCatalog {
protected:
    // `catalog-final` holds the completed layout, the idle record and exactly these action rows.
    void expect_admitted(const std::vector<ActionCapacityReservationV1>& admitted) const {
        std::set<std::string> expected = completed_layout;
        expected.insert(active_row);
        for (const auto& reservation : admitted) {
            const std::string row = catalog::action_row_name(reservation.action_digest);
            expected.insert(row + "/");
            EXPECT_EQ(entries(final_path() / row), (std::set<std::string>{reservation_slot(reservation)}));
            EXPECT_EQ(read_file(final_path() / row / reservation_slot(reservation)), text_of(reservation.encode_canonical()));
        }
        EXPECT_EQ(entries(final_path()), expected);
        EXPECT_EQ(read_file(final_path() / active_row), text_of(ActionDirectoryAdmissionV1::idle().encode_canonical()));
    }
    // The state a step of an admission left behind, made by hand.
    void plant_active(const ActionDirectoryAdmissionV1& record) const {
        write_file(final_path() / active_row, text_of(record.encode_canonical()));
    }
    [[nodiscard]] CheckedFsResult<void> execute(Step step, const ActionDirectoryAdmissionV1& admission,
                                                const ActionCapacityReservationV1& reservation) const {
        return admission_mutation::execute(final_dir(), catalog_identity(), record(), step, admission, reservation);
    }
};

TEST_F(AdmissionMutation, AdmitsFromANewCatalogAndThenFromTheIdleRecord) {
    const auto first = reservation_with(digest_of(0xa1));
    const auto second = reservation_with(digest_of(0xa2));
    std::vector<Step> steps;
    (void)new_mutations();
    ASSERT_TRUE(admit(first, &steps));
    // No admission record exists yet: the preparing record goes straight into place.
    EXPECT_EQ(steps, (std::vector<Step>{Step::WriteScratch, Step::PublishActive, Step::CreateStaging,
                                        Step::WriteReservation, Step::PublishActionDirectory, Step::WriteScratch,
                                        Step::RetireActive, Step::PublishActive}));
    expect_admitted({first});
    qvt::test::check_durability_order(new_mutations());

    steps.clear();
    ASSERT_TRUE(admit(second, &steps));
    EXPECT_EQ(steps, (std::vector<Step>{Step::WriteScratch, Step::RetireActive, Step::PublishActive, Step::CreateStaging,
                                        Step::WriteReservation, Step::PublishActionDirectory, Step::WriteScratch,
                                        Step::RetireActive, Step::PublishActive}));
    expect_admitted({first, second});
    qvt::test::check_durability_order(new_mutations());

    // Both are admitted now: the observation says so, and asking again changes nothing.
    for (const auto& reservation : {first, second}) {
        auto observed = admission_mutation::observe(final_dir(), reservation);
        ASSERT_TRUE(observed);
        EXPECT_EQ(observed->active, AdmissionRecordStateV1{ActionDirectoryAdmissionV1::idle()});
        EXPECT_TRUE(observed->scratch.is_absent());
        EXPECT_TRUE(observed->staging.is_missing());
        EXPECT_TRUE(observed->action.has_exact(reservation));
        EXPECT_EQ(observed->census.counts[static_cast<std::size_t>(catalog::RowClassKind::Action)], 2u);
        EXPECT_EQ(observed->retired_action_count, 0u);
        EXPECT_EQ(admit(reservation), CheckedFsResult<std::size_t>(0));
    }
    EXPECT_TRUE(new_mutations().empty());
}

TEST_F(AdmissionMutation, ResumesFromAFaultOrCrashAtEveryMutatingCall) {
    const auto reservation = reservation_with(digest_of(0xa3));
    const std::string row = catalog::action_row_name(reservation.action_digest);
    const std::set<std::string> allowed = [&] {
        std::set<std::string> names = completed_layout;
        names.insert({active_row, scratch_row, staging_row + "/", row + "/"});
        return names;
    }();
    const fs::path catalog_path = final_path();
    const auto run = [&](const filesystem::FileSystem& faults) {
        auto final = qvt::test::FixedUuidFileSystem::over(faults)->open_directory(catalog_path);
        return final && admit_action(*final, catalog_identity(), record(), reservation).has_value();
    };
    qvt::test::sweep(
        {.prepare =
             [&] {
                 for (const auto& entry : fs::directory_iterator(catalog_path)) {
                     if (!completed_layout.contains(entry.path().filename().string() + (entry.is_directory() ? "/" : ""))) {
                         fs::remove_all(entry.path());
                     }
                 }
             },
         .configure = {},
         .run = run,
         .kinds = {FaultKind::IoError, FaultKind::Crash, FaultKind::CrashAfter, FaultKind::HalfWrite}},
        {.after_fault =
             [&](const FaultPoint&) {
                 for (const std::string& name : entries(catalog_path)) EXPECT_TRUE(allowed.contains(name)) << name;
             },
         .after_rerun =
             [&](const FaultPoint&) {
                 expect_admitted({reservation});
                 const auto before = snapshot(catalog_path);
                 EXPECT_EQ(admit(reservation), CheckedFsResult<std::size_t>(0));
                 EXPECT_EQ(snapshot(catalog_path), before);
             }},
        qvt::test::default_visit);
}

// Each step acts only on the object it expects; whatever else it finds stays as it was.
TEST_F(AdmissionMutation, RecordsAndFilesAnAdmissionDidNotMakeAreRefusedAndKept) {
    const auto ours = reservation_with(digest_of(0xa4));
    const auto foreign = reservation_with(digest_of(0xa5));
    const auto idle = ActionDirectoryAdmissionV1::idle();
    const auto preparing = ActionDirectoryAdmissionV1::preparing(ours);
    const Bytes reservation_bytes = ours.encode_canonical();
    struct Case {
        const char* what;
        std::function<void()> plant;
        Step step;
        ActionDirectoryAdmissionV1 admission;
        CheckedFsError error;
    };
    const CheckedFsError foreign_active = CheckedFsError::ambiguous(
        "admission record", "active admission record is neither the idle record nor this action's preparing record");
    const std::vector<Case> cases = {
        {"another action's preparing record is active", [&] { plant_active(ActionDirectoryAdmissionV1::preparing(foreign)); },
         Step::RetireActive, idle, foreign_active},
        {"the active record is torn", [&] { write_file(final_path() / active_row, text_of(idle.encode_canonical()).substr(1)); },
         Step::RetireActive, preparing, foreign_active},
        {"the active record is a directory", [&] { fs::create_directory(final_path() / active_row); }, Step::RetireActive,
         preparing, foreign_active},
        {"the scratch holds the idle record where the preparing one is expected",
         [&] { write_file(final_path() / scratch_row, text_of(idle.encode_canonical())); }, Step::PublishActive, preparing,
         CheckedFsError::ambiguous("admission scratch", "admission scratch is not the expected admission record")},
        {"the scratch holds another record when a new one is written",
         [&] { write_file(final_path() / scratch_row, text_of(ActionDirectoryAdmissionV1::preparing(foreign).encode_canonical())); },
         Step::WriteScratch, preparing,
         CheckedFsError::ambiguous("admission scratch", "resident record file is not a prefix of the record being written")},
        {"the reservation slot holds bytes that are not a prefix of the reservation",
         [&] {
             fs::create_directory(final_path() / staging_row);
             write_file(final_path() / staging_row / reservation_slot(ours),
                        text_of(reservation_bytes).substr(0, 10) + "x");
         },
         Step::WriteReservation, preparing,
         CheckedFsError::ambiguous("resident reservation", "resident record file is not a prefix of the record being written")},
        {"the scratch is longer than its frozen bound",
         [&] { write_file(final_path() / scratch_row, std::string(16385, 'x')); }, Step::PublishActive, preparing,
         CheckedFsError::ambiguous("admission scratch", "admission record exceeds its frozen record bound")},
        {"the scratch is a directory", [&] { fs::create_directory(final_path() / scratch_row); }, Step::PublishActive,
         preparing, CheckedFsError::ambiguous("admission scratch", "admission record is not a canonical regular file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : {active_row, scratch_row, staging_row}) fs::remove_all(final_path() / name);
        c.plant();
        const auto before = snapshot(final_path());
        auto result = execute(c.step, c.admission, ours);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(snapshot(final_path()), before);
    }
}

// A torn write of the same record is finished in place; an identical file is kept as it is.
TEST_F(AdmissionMutation, RecordWritesFinishAPrefixAndKeepAnIdenticalFile) {
    const auto ours = reservation_with(digest_of(0xa6));
    const auto preparing = ActionDirectoryAdmissionV1::preparing(ours);
    const std::string bytes = text_of(preparing.encode_canonical());
    write_file(final_path() / scratch_row, bytes.substr(0, bytes.size() / 2));
    ASSERT_TRUE(execute(Step::WriteScratch, preparing, ours));
    EXPECT_EQ(read_file(final_path() / scratch_row), bytes);
    const auto before = snapshot(final_path());
    ASSERT_TRUE(execute(Step::WriteScratch, preparing, ours));
    EXPECT_EQ(snapshot(final_path()), before);
    auto observed = admission_mutation::observe(final_dir(), ours);
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->scratch, AdmissionRecordStateV1{preparing});
}

TEST_F(AdmissionMutation, ObservationReportsUnreadableRecordsAndRefusesAForeignRetiredRoot) {
    const auto ours = reservation_with(digest_of(0xa7));
    fs::create_directory(final_path() / active_row);
    write_file(final_path() / scratch_row, std::string(16385, 'x'));
    auto observed = admission_mutation::observe(final_dir(), ours);
    ASSERT_TRUE(observed);
    EXPECT_TRUE(observed->active.is_not_canonical());
    EXPECT_TRUE(observed->scratch.is_not_canonical());

    write_file(final_path() / "retired-actions-v1" / "stray", "x");
    auto refused = admission_mutation::observe(final_dir(), ours);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CheckedFsError::ambiguous("action admission",
                                                         "the catalog's retired-action root is not a bounded retired root"));
}

// The action row is published only into a catalog with room for it, and only from a staging
// directory that holds exactly the reservation.
TEST_F(AdmissionMutation, ActionRowPublicationKeepsTheFrozenBoundAndAnExactStaging) {
    const auto ours = reservation_with(digest_of(0xa8));
    const auto preparing = ActionDirectoryAdmissionV1::preparing(ours);
    ASSERT_TRUE(execute(Step::WriteScratch, preparing, ours));
    ASSERT_TRUE(execute(Step::PublishActive, preparing, ours));
    ASSERT_TRUE(execute(Step::CreateStaging, preparing, ours));
    ASSERT_TRUE(execute(Step::WriteReservation, preparing, ours));

    write_file(final_path() / staging_row / "stray", "x");
    auto changed = execute(Step::PublishActionDirectory, preparing, ours);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), CheckedFsError::ambiguous("publish admission action directory",
                                                         "publication source interior changed inside the acquisition window"));
    fs::remove(final_path() / staging_row / "stray");

    // 64 action rows occupy the catalog: the 65th is refused and its staging stays.
    for (std::uint8_t i = 0; i < 64; ++i) {
        const auto other = reservation_with(digest_of(static_cast<std::uint8_t>(0x10 + i)));
        const fs::path row = final_path() / catalog::action_row_name(other.action_digest);
        fs::create_directory(row);
        write_file(row / reservation_slot(other), text_of(other.encode_canonical()));
    }
    const auto before = snapshot(final_path());
    auto full = execute(Step::PublishActionDirectory, preparing, ours);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), CheckedFsError::ambiguous("publish admission action directory",
                                                      "publication would exceed the frozen active-action bound"));
    EXPECT_EQ(snapshot(final_path()), before);

    fs::remove_all(final_path() / catalog::action_row_name(digest_of(0x10)));
    ASSERT_TRUE(execute(Step::PublishActionDirectory, preparing, ours));
    EXPECT_FALSE(fs::exists(final_path() / staging_row));
    EXPECT_EQ(read_file(final_path() / catalog::action_row_name(ours.action_digest) / reservation_slot(ours)),
              text_of(ours.encode_canonical()));
}

}  // namespace
}  // namespace qvt::checked::provider
