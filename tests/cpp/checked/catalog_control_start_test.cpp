// The merge start's parent bootstrap end to end on a completed catalog: the parents it makes and
// what it leaves in the action directory, a start resumed after a stop, the admission refusals
// that leave everything in place, the action budget, and the resident parents' revalidation.

#include <gtest/gtest.h>

#include "catalog_control_support.hpp"
#include "checked/control/reservation.hpp"
#include "support/fs_fault.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace qvt::checked::control {
namespace {

using namespace test_support;
using provider::test_support::snapshot;

// Each test gets its own temporary workspace, with the catalog already completed. Tests that loop
// over cases reuse that workspace and call reset_merge_start before each one.
class MergeStartParents : public ::testing::Test {
protected:
    void SetUp() override { make_catalog_workspace(root()); }
    [[nodiscard]] fs::path root() const { return tmp_.path() / "ws"; }

    // A refusal's rendered text.
    [[nodiscard]] std::string refusal(const filesystem::FileSystemPtr& fs) const {
        // This runs a merge start of its own and does not just format an earlier failure. It can
        // change the workspace, so the tests take their snapshots before calling it.
        auto result = merge_start(fs, root());
        return result ? std::string("succeeded") : result.error().message();
    }

    qvt::test::TempDir tmp_;
};

TEST_F(MergeStartParents, CreatesBothParentsAndThenChangesNothing) {
    // The streamed call is evaluated just when the assertion fails, so a passing test performs a
    // single start here. On failure the text comes from a second attempt.
    ASSERT_TRUE(merge_start(service(), root())) << refusal(service());
    // `.qvt/merge`: one component, three generations; `.qvt/stash/bundles`: two, five.
    expect_finished(root(), 8, 3);

    expect_quiet_merge_start(root());
}

TEST_F(MergeStartParents, ResidentParentsNeedNoAction) {
    // The parents are made by hand and not by an earlier start, so there is no trace of an action
    // that the start could resume.
    fs::create_directories(root() / ".qvt" / "merge");
    fs::create_directories(root() / ".qvt" / "stash" / "bundles");
    const auto before = snapshot(root() / ".qvt");
    ASSERT_TRUE(merge_start(service(), root()));
    EXPECT_EQ(snapshot(root() / ".qvt"), before);
    // With nothing missing the plan has no rows and no reservation is derived, so not even an
    // action directory appears.
    EXPECT_FALSE(fs::exists(action_directory(root())));
}

TEST_F(MergeStartParents, OnlyTheMissingParentIsPlanned) {
    // The child directory shows that an existing parent is used as it stands and not replaced by a
    // fresh one.
    fs::create_directories(root() / ".qvt" / "merge" / "kept");
    ASSERT_TRUE(merge_start(service(), root())) << refusal(service());
    EXPECT_TRUE(fs::is_directory(root() / ".qvt" / "merge" / "kept"));
    ASSERT_TRUE(fs::is_directory(root() / ".qvt" / "stash" / "bundles"));
    const std::string prefix = "action-" + hex_digest() + "-";
    // One row of two components: five generations from 0, markers 0 and 1.
    EXPECT_TRUE(fs::exists(action_directory(root()) / (prefix + "bootstrap-intent-retired-04-v1")));
    // Five generations end at 04. The absent 05 shows that the merge parent was given no share of
    // the schedule.
    EXPECT_FALSE(fs::exists(action_directory(root()) / (prefix + "bootstrap-intent-retired-05-v1")));
    EXPECT_TRUE(fs::exists(action_directory(root()) / (prefix + "retired-bootstrap-marker-01-v1")));
}

// A start stopped right after its first component was installed resumes against the plan it
// was admitted with, though `.qvt/merge` now exists and a fresh plan would no longer list it.
TEST_F(MergeStartParents, StopAfterTheFirstInstalledComponentResumes) {
    // Counts from one, so that zero can mean not found. The fault file system is given the same
    // count: a call at index i is mutation i + 1.
    std::size_t install = 0;
    {
        // A complete run without faults records the order of the mutations. The position found in
        // it holds for the later run too, because the workspace is reset in between and the same
        // steps are taken again.
        const auto counting = qvt::test::FaultFileSystem::create();
        ASSERT_TRUE(merge_start(service(counting.get()), root()));
        const auto calls = counting->mutations();
        for (std::size_t i = 0; i < calls.size() && install == 0; ++i) {
            // The first rename that mentions merge is the one that moves the staged directory to
            // its final name. Stopping right after it leaves .qvt/merge in place with its
            // follow-up steps undone.
            if (calls[i].starts_with("rename_at") && calls[i].find("merge") != std::string::npos) install = i + 1;
        }
        ASSERT_NE(install, 0u);
    }
    reset_merge_start(root());
    {
        // The stop ends the process as a crash would: it happens in a child.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into the test framework. It ends with _exit, which runs no
        // destructors, so the temporary directory stays for the parent process to inspect. Exit
        // status 0 is reached if the stop did not happen, and the check on the status below
        // catches that.
        if (child == 0) {
            const auto faults = qvt::test::FaultFileSystem::create();
            faults->crash_after_mutation(install);
            (void)merge_start(service(faults.get()), root());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The stop is expected as an ordinary exit with a nonzero status. A child killed by a
        // signal fails here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 0) << "the run went past its stop";
    }
    // The two checks pin the point of the stop: merge is installed and nothing of the stash has
    // been started.
    ASSERT_TRUE(fs::is_directory(root() / ".qvt" / "merge"));
    ASSERT_FALSE(fs::exists(root() / ".qvt" / "stash"));
    ASSERT_TRUE(merge_start(service(), root())) << refusal(service());
    // The totals equal those of an undisturbed start, 3 + 5 = 8 generations and 1 + 2 = 3
    // components, so resuming neither skips nor adds a step.
    expect_finished(root(), 8, 3);
}

// A parent removed after the action finished is made again under the same admitted plan, its
// spent chain left as it is; a further start then changes nothing.
TEST_F(MergeStartParents, ParentsRemovedAfterACompletedBootstrapAreMadeAgain) {
    // The cases cover the whole of one parent, the last directory of the other, that parent from
    // its first missing directory on, and both together.
    const std::vector<std::vector<fs::path>> removals = {
        {".qvt/merge"}, {".qvt/stash/bundles"}, {".qvt/stash"}, {".qvt/merge", ".qvt/stash"}};
    for (const auto& removed : removals) {
        SCOPED_TRACE(removed.front().string() + (removed.size() > 1 ? " and more" : ""));
        reset_merge_start(root());
        ASSERT_TRUE(merge_start(service(), root())) << refusal(service());
        // Taken after the first start finished, so it holds the spent intents and retired markers
        // that the repair must leave alone.
        const auto action_before = snapshot(action_directory(root()));
        for (const auto& path : removed) fs::remove_all(root() / path);
        ASSERT_TRUE(merge_start(service(), root())) << refusal(service());
        expect_finished(root(), 8, 3);
        // Making the parents again writes nothing into the action directory: no new generation and
        // no further marker.
        EXPECT_EQ(snapshot(action_directory(root())), action_before);
        expect_quiet_merge_start(root());
    }
}

// A name the removed parent's place was taken by is not replaced: the start is refused and the
// file stays.
TEST_F(MergeStartParents, AFileWhereARemovedParentWasIsRefused) {
    ASSERT_TRUE(merge_start(service(), root()));
    // This removes a directory just when it is empty and throws otherwise, so it also shows that
    // the bootstrap left nothing inside the parent.
    fs::remove(root() / ".qvt" / "merge");
    qvt::test::write_file(root() / ".qvt" / "merge", "not a directory");
    // The snapshot includes the planted file, so equality at the end proves that it was neither
    // removed nor overwritten.
    const auto before = snapshot(root() / ".qvt");
    const auto text = refusal(service());
    EXPECT_NE(text.find("managed parent prefix component is not a canonical directory"), std::string::npos) << text;
    EXPECT_EQ(snapshot(root() / ".qvt"), before);
}

TEST_F(MergeStartParents, AdmissionRefusalsLeaveEverythingInPlace) {
    // A well-formed preparing record of another action, with digest bytes starting 3 instead of
    // this start's digest. It has to decode properly, so that the refusal is about whose record it
    // is and not about its form.
    const auto preparing_other = [] {
        std::vector<catalog::ManagedBootstrapInputV1> inputs = {{Digest32{1}, 1}};
        auto schedule = catalog::ActionScheduleV1::try_from_managed_plan(64, inputs, Digest32{2}, {}).value();
        auto reservation = catalog::ActionCapacityReservationV1::make(Digest32{3}, Digest32{4}, schedule);
        auto bytes = catalog::ActionDirectoryAdmissionV1::preparing(reservation).encode_canonical();
        return std::string(bytes.begin(), bytes.end());
    }();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string message;
    };
    const Case cases[] = {
        {"foreign active record",
         [&](const fs::path& final) { qvt::test::write_file(final / "action-admission-active-v1", preparing_other); },
         "the durable admission record and its scratch are ambiguous"},
        {"scratch with unexpected bytes",
         [&](const fs::path& final) {
             // The active record is a valid idle one, which would let an admission begin. The
             // refusal is therefore due to the scratch bytes alone.
             const auto idle = catalog::ActionDirectoryAdmissionV1::idle().encode_canonical();
             qvt::test::write_file(final / "action-admission-active-v1", std::string(idle.begin(), idle.end()));
             qvt::test::write_file(final / "action-admission-scratch-v1", "not an admission record");
         },
         "resident record file is not a prefix of the record being written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_merge_start(root());
        c.plant(catalog_final(root()));
        const auto before = snapshot(root() / ".qvt");
        const auto text = refusal(service());
        // The text is matched as a part of the rendered message, which may carry more around it.
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(snapshot(root() / ".qvt"), before);
        // Admission comes before the first parent is made, so a refused admission leaves no
        // managed directory behind.
        EXPECT_FALSE(fs::exists(root() / ".qvt" / "merge"));
    }
}

// Staging that holds, under the reservation's name, bytes that are not a prefix of this action's
// reservation is refused while this action's preparing record is active, and nothing is removed.
TEST_F(MergeStartParents, StagingWithAForeignReservationIsRefused) {
    std::size_t staging = 0;
    {
        const auto counting = qvt::test::FaultFileSystem::create();
        ASSERT_TRUE(merge_start(service(counting.get()), root()));
        const auto calls = counting->mutations();
        for (std::size_t i = 0; i < calls.size() && staging == 0; ++i) {
            // The first directory a start creates is the admission's staging directory. Its
            // position is turned into a count from one, as in the test of the interrupted start.
            if (calls[i].starts_with("create_directory_at")) staging = i + 1;
        }
        ASSERT_NE(staging, 0u);
    }
    reset_merge_start(root());
    {
        // The admission stops with its preparing record active and no staging yet.
        const auto faults = qvt::test::FaultFileSystem::create();
        // The call fails with an error instead of ending the process, so no child is needed. The
        // preparing record written before it stays active, which the checks below confirm.
        faults->fail_mutation(staging, filesystem::IoError::of_kind(filesystem::IoErrorKind::Other));
        ASSERT_FALSE(merge_start(service(faults.get()), root()));
    }
    const auto final = catalog_final(root());
    ASSERT_TRUE(fs::exists(final / "action-admission-active-v1"));
    ASSERT_FALSE(fs::exists(final / "action-admission-staging-v1"));
    fs::create_directory(final / "action-admission-staging-v1");
    // The file has the exact name that this action's reservation would have. Its content is thus
    // the one thing that tells it from staging that a stopped run may leave and a later one may
    // continue.
    qvt::test::write_file(final / "action-admission-staging-v1" /
                              catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation, merge_start_digest()),
                          "\xa4 not this reservation");
    const auto before = snapshot(root() / ".qvt");
    const auto text = refusal(service());
    EXPECT_NE(text.find("the staging and final action directories are ambiguous for this reservation"), std::string::npos)
        << text;
    EXPECT_EQ(snapshot(root() / ".qvt"), before);
}

// A resident parent's facade holds while the parent is the one the bootstrap proved; a removed or
// replaced parent is told apart.
TEST_F(MergeStartParents, FacadeRevalidation) {
    ASSERT_TRUE(merge_start(service(), root()));
    const auto spec = ManagedParentSpec::for_purpose(ManagedParentPurpose::MergeRecords);
    // Opens the catalog anew and builds the facade from what is observed now. The owner is local
    // to this call, so the facade outlives the owner it was made under and has to be checked
    // against another one later.
    const auto facade_now = [&]() -> ManagedParentFacadeV1 {
        auto owner = provider::test_support::bootstrap(service(), root());
        EXPECT_TRUE(owner.has_value());
        auto provider = RetainedManagedParentProviderV1::from_retained_catalog(*owner).value();
        auto seen = provider.observe_spec(spec.components).value();
        EXPECT_EQ(seen.depth, 2u);
        return ManagedParentFacadeV1::from_retained_row({seen.path, seen.identity, seen.mode, spec.purpose});
    };
    const auto facade = facade_now();
    // Each call opens the catalog again, so the facade is compared with the tree as it is at that
    // moment and not with a state kept from the first look.
    const auto revalidated = [&]() {
        auto owner = provider::test_support::bootstrap(service(), root());
        EXPECT_TRUE(owner.has_value());
        return facade.revalidate(*owner);
    };
    auto held = revalidated();
    ASSERT_TRUE(held.has_value());
    // The second part of the result is the purpose. It comes back unchanged, so a caller can check
    // which parent it is holding.
    EXPECT_EQ(held->second, ManagedParentPurpose::MergeRecords);

    fs::remove(root() / ".qvt" / "merge");
    EXPECT_EQ(revalidated().error(),
              CheckedFsError::ambiguous("checked action execution", "the managed parent is no longer resident"));
    // A directory of the same name is another directory.
    fs::create_directory(root() / ".qvt" / "merge-other");
    // The other directory is made first because a file system may hand out a freed inode number
    // again at once. In that case merge-other takes it, and the new merge gets a different one.
    fs::create_directory(root() / ".qvt" / "merge");
    EXPECT_EQ(revalidated().error(), CheckedFsError::ambiguous("checked action execution",
                                                               "the managed parent changed since its retained proof was issued"));
}

TEST(ActionNamespaceSlots, GenerationDestinations) {
    const Digest32 action = merge_start_digest();
    const DigestTripleV1 digests{action, Digest32{9}, Digest32{9}};
    // The range is half open, from 3 up to but not including 8. These are the five generations of
    // a two-component row that follows a three-generation row.
    const BootstrapSlotsV1 slots{digests, 3, 8};
    // The generations on either side of the range belong to other rows or to none, so asking for
    // them gives an error instead of a name.
    EXPECT_FALSE(slots.generation(2).has_value());
    EXPECT_FALSE(slots.generation(8).has_value());
    const auto first = slots.generation(3).value();
    const std::string prefix = "action-" + catalog::action_digest_hex(action) + "-";
    EXPECT_EQ(first.active.name.text(), prefix + "bootstrap-intent-active-03-v1");
    EXPECT_EQ(first.retired.name.text(), prefix + "bootstrap-intent-retired-03-v1");
    // The scratch name carries no generation number, so one scratch slot serves the whole range.
    // The active and retired names differ for each generation and pad the number to two digits.
    EXPECT_EQ(first.scratch.name.text(), prefix + "bootstrap-intent-scratch-v1");
    EXPECT_EQ(slots.generation(7).value().active.name.text(), prefix + "bootstrap-intent-active-07-v1");
    EXPECT_EQ(first.active.binding, digests.binding);
    EXPECT_EQ(first.digests, digests);
}

// Intent evidence that no run of this plan wrote is refused at the next start and left in place.
TEST_F(MergeStartParents, ForeignIntentEvidenceIsRefused) {
    const std::string prefix = "action-" + hex_digest() + "-";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string message;
    };
    const Case cases[] = {
        {"both slots of one generation",
         [&](const fs::path& action) {
             // The retired intent is copied and not moved, so generation 00 is then found under
             // both names. A run moves an intent from active to retired, and having both leaves
             // its state undecided.
             fs::copy_file(action / (prefix + "bootstrap-intent-retired-00-v1"),
                           action / (prefix + "bootstrap-intent-active-00-v1"));
         },
         "both intent slots of one bootstrap generation are occupied"},
        {"a retired intent that is not a record",
         [&](const fs::path& action) {
             qvt::test::write_file(action / (prefix + "bootstrap-intent-retired-01-v1"), "not an intent");
         },
         "resident managed intent does not bind this plan's chain"},
        {"a chain broken by a swapped generation",
         [&](const fs::path& action) {
             // The swap goes through a third name, since a rename onto an existing file would
             // replace it and lose one of the two. Both records remain intact and are merely found
             // under each other's generation.
             fs::rename(action / (prefix + "bootstrap-intent-retired-01-v1"), action / "held");
             fs::rename(action / (prefix + "bootstrap-intent-retired-02-v1"),
                        action / (prefix + "bootstrap-intent-retired-01-v1"));
             fs::rename(action / "held", action / (prefix + "bootstrap-intent-retired-02-v1"));
         },
         "resident managed intent does not bind this plan's chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_merge_start(root());
        // A finished start is needed first, because the planted evidence is made out of the
        // intents it leaves behind.
        ASSERT_TRUE(merge_start(service(), root()));
        c.plant(action_directory(root()));
        const auto before = snapshot(root() / ".qvt");
        const auto text = refusal(service());
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // The same tree before and after means that the refused start neither repaired the chain
        // nor removed the foreign evidence.
        EXPECT_EQ(snapshot(root() / ".qvt"), before);
    }
}

// Sixty-three admitted and retired actions leave room for one more; sixty-four do not.
TEST_F(MergeStartParents, ActionBudget) {
    const auto final = catalog_final(root());
    // Row names in the order of admission. The function that retires rows takes them from the
    // front of this list.
    std::vector<std::string> others;
    const auto admit_others = [&](std::size_t count) {
        // Other actions admitted through the same driver, as another command would.
        auto owner = provider::test_support::bootstrap(service(), root());
        ASSERT_TRUE(owner.has_value());
        OwnerAdmissionCatalog admission(*owner);
        for (std::size_t i = 0; i < count; ++i) {
            Digest32 digest{};
            // The number goes on from the actions already admitted, so a second call does not
            // repeat a digest: 63 calls use 1 to 63 and the next uses 64. It is kept in one byte,
            // which is ample for the counts here.
            digest[0] = static_cast<std::uint8_t>(others.size() + 1);
            digest[1] = 0xee;
            auto schedule = catalog::ActionScheduleV1::try_new(64, {}, {5}, std::nullopt, false).value();
            ASSERT_TRUE(resume_or_admit(admission, catalog::ActionCapacityReservationV1::make(digest, Digest32{7}, schedule)));
            others.push_back(catalog::action_row_name(digest));
        }
    };
    // Moves the first count rows between the catalog root and the directory of retired actions.
    // Moving back works just after the same rows were moved out, as the rename throws when its
    // source is absent.
    const auto retire_first = [&](std::size_t count, bool back) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto active = final / others[i];
            const auto retired = final / "retired-actions-v1" / others[i];
            fs::rename(back ? retired : active, back ? active : retired);
        }
    };
    // Only the start's own traces go; the other actions stay.
    const auto forget_start = [&] {
        fs::remove_all(root() / ".qvt" / "merge");
        fs::remove_all(root() / ".qvt" / "stash");
        // The start's own action counts against the budget as well. Without its removal the next
        // check would begin with one more action than its label says.
        fs::remove_all(action_directory(root()));
    };
    const auto expect_admitted = [&](bool admitted) {
        // This is the one start made for the check. Its text is compared with the word that
        // refusal returns on success.
        const auto text = refusal(service());
        if (admitted) {
            EXPECT_EQ(text, "succeeded");
            EXPECT_TRUE(fs::is_directory(root() / ".qvt" / "stash" / "bundles"));
        } else {
            EXPECT_NE(text.find("the catalog root already holds the frozen active-action budget"), std::string::npos)
                << text;
            // The budget is checked before anything is written for the new action, so neither its
            // directory nor a parent exists after the refusal.
            EXPECT_FALSE(fs::exists(action_directory(root())));
            EXPECT_FALSE(fs::exists(root() / ".qvt" / "merge"));
        }
        forget_start();
    };

    admit_others(63);
    // Active and retired rows count alike: 23 + 40 = 63, and the start takes the last of the 64
    // places.
    retire_first(40, false);
    {
        SCOPED_TRACE("23 admitted, 40 retired");
        expect_admitted(true);
    }
    retire_first(40, true);
    {
        SCOPED_TRACE("63 admitted");
        expect_admitted(true);
    }
    // The sixty-fourth of the other actions is itself admitted. It fills the budget, so the start
    // that follows is the one refused.
    admit_others(1);
    {
        SCOPED_TRACE("64 admitted");
        expect_admitted(false);
    }
    // Retiring 40 rows changes the split to 24 and 40 but not the sum of 64. Moving an action to
    // the retired directory gives back no place.
    retire_first(40, false);
    {
        SCOPED_TRACE("24 admitted, 40 retired");
        expect_admitted(false);
    }
}

}  // namespace
}  // namespace qvt::checked::control
