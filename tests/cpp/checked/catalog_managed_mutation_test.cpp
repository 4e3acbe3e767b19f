// Managed parents and the action namespace on a real catalog: the existing prefix of a managed
// path and the retained managed parent, a whole two-component bootstrap driven by the intent
// transitions through staging, install, marker retirement and intent edges, and the refusals of
// everything those steps did not make.

#include <gtest/gtest.h>

#include <fstream>

#include "checked/catalog/managed_transitions.hpp"
#include "checked/provider/managed_mutation.hpp"
#include "cpp/checked/catalog_mutation_support.hpp"
#include "support/fault_sweep.hpp"

namespace qvt::checked::provider {
namespace {

using namespace test_support;
using namespace managed_mutation;
using catalog::BoundManagedParentPlanV1;
using catalog::ManagedParentBootstrapIntentV1;
using catalog::OrdinalSlotKindV1;
using catalog::OrdinalSlotV1;
using namespace_mutation::RetainedActionNamespaceV1;
using qvt::test::read_file;
using qvt::test::write_file;

AsciiComponent ascii(std::string_view text) { return AsciiComponent::parse(text).value(); }
Bytes bytes_of_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Depths count the components of this path from 1: depth 1 is ".qvt", depth 2 is ".qvt/merge".
// After `SetUp` only the first component exists on disk.
const std::vector<AsciiComponent> done_path = {ascii(".qvt"), ascii("merge"), ascii("done")};
// This digest and the next go into the reservation and again into the plan of the bootstrap test,
// which has to carry the same values as the admitted reservation.
const Digest32 plan_digest = digest_of(0x50);
const Digest32 row_digest = digest_of(0x62);

// Every test starts with a completed catalog, an admitted reservation and its action directory,
// held open through `namespace_`. The directory's identity is kept separately, so a test can drop
// the namespace and retain it again.
class ManagedMutation : public CompletedCatalog {
protected:
    void SetUp() override {
        CompletedCatalog::SetUp();
        // A failed assertion in the base `SetUp` returns from that method alone. Without this
        // check the steps below would run on a half-built catalog.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(admit(reservation_));
        auto observed = admission_mutation::observe(final_dir(), reservation_);
        ASSERT_TRUE(observed);
        // `std::get` throws if admission left no action directory, so no test goes on without an
        // identity to pin the namespace to.
        action_identity_ = std::get<ObservedActionDirectoryV1::Present>(observed->action.value).directory_identity;
        auto ns = namespace_mutation::retain::retain_action_namespace(final_dir(), action_row(), *action_identity_,
                                                                      reservation_.digest);
        ASSERT_TRUE(ns);
        namespace_ = std::make_unique<RetainedActionNamespaceV1>(std::move(*ns));
    }
    // The reference points into `owner_`, so it must not be used after `owner_.reset()`.
    [[nodiscard]] const RetainedPlatformRoot& platform_root() const { return owner_->observation.root; }
    [[nodiscard]] std::string action_row() const { return catalog::action_row_name(reservation_.action_digest); }
    [[nodiscard]] fs::path action_path() const { return final_path() / action_row(); }
    // Fixed slots and ordinal slots both pass through here, so each slot name is bound to the
    // action digest of this reservation.
    [[nodiscard]] AsciiComponent slot(const catalog::ActionSlotV1& slot) const {
        return ascii(catalog::action_slot_name(slot, reservation_.action_digest));
    }
    [[nodiscard]] AsciiComponent intent_scratch() const { return slot(catalog::FixedActionSlotV1::BootstrapIntentScratch); }
    [[nodiscard]] AsciiComponent ordinal_slot(OrdinalSlotKindV1 kind, std::uint8_t ordinal) const {
        return slot(OrdinalSlotV1{kind, ordinal});
    }
    // `value()` throws if the component at `depth` is missing, so a test creates or installs the
    // directory first. The result is bound to this reservation's digest, which `revalidate` later
    // compares.
    [[nodiscard]] RetainedManagedParentV1 retain(std::size_t depth) const {
        return prefix::retain_managed_prefix(platform_root(), done_path, depth, reservation_.digest).value();
    }

    // Writes the intent's generation through the scratch and publishes it as the active slot of
    // its generation; the previous generation's active slot is retired.
    void publish_intent(const ManagedParentBootstrapIntentV1& intent, IntentWritePurpose purpose) const {
        // Assertions in this void method end the method and not the calling test; a caller goes on
        // after a failure here.
        const Bytes bytes = intent.encode_canonical();
        ASSERT_TRUE(intent::write_managed_intent_scratch(*namespace_, intent_scratch(), bytes, purpose));
        // The scratch is observed after it is written, since `execute_edge` refuses a source that
        // has changed since its observation.
        auto source = namespace_->observe_regular_file(intent_scratch(), namespace_mutation::intent_record_class, "intent");
        ASSERT_TRUE(source);
        const auto active = ordinal_slot(OrdinalSlotKindV1::BootstrapIntentActive, intent.generation);
        // The first argument selects the direction: false publishes a slot and true retires one,
        // as the operation names in the refusals show. The last argument is the record class,
        // which sets the size bound.
        auto published = namespace_->execute_edge(false, intent_scratch(), active, *source, 4);
        ASSERT_TRUE(published);
        // An equal identity shows that the file was moved and not copied.
        EXPECT_EQ(*published, source->identity);
        EXPECT_EQ(intent::read_managed_intent_row(*namespace_, active, "read intent"), bytes);
        // The first generation has nothing to retire. Going on would also compute 0 - 1, which
        // wraps to 255 in a `std::uint8_t`.
        if (!intent.predecessor_id) return;
        const std::uint8_t previous = static_cast<std::uint8_t>(intent.generation - 1);
        // The old generation is retired after the new one is active. Stopping between the two
        // edges leaves two active intents, where the opposite order would leave none.
        const auto prior = ordinal_slot(OrdinalSlotKindV1::BootstrapIntentActive, previous);
        auto resident = namespace_->observe_regular_file(prior, 4, "intent");
        ASSERT_TRUE(resident);
        ASSERT_TRUE(namespace_->execute_edge(true, prior, ordinal_slot(OrdinalSlotKindV1::BootstrapIntentRetired, previous),
                                             *resident, 4));
    }

    ActionCapacityReservationV1 reservation_ = reservation_with(digest_of(0xa9), {{row_digest, 2}}, plan_digest);
    std::optional<DurableObjectIdentityV1> action_identity_;
    std::unique_ptr<RetainedActionNamespaceV1> namespace_;
};

// The intent passes through generations 0 to 4: one initial, one after each of two installs and
// one after each of two marker retirements. Each step takes the current intent, changes the disk,
// turns what was observed into evidence and asks the transition for the successor.
TEST_F(ManagedMutation, BootstrapsTwoMissingComponentsThroughEveryIntentGeneration) {
    auto prefix = prefix::observe_managed_prefix(platform_root(), done_path);
    ASSERT_TRUE(prefix);
    // One depth means that the observation found ".qvt" and stopped at the missing "merge".
    ASSERT_EQ(prefix->depths.size(), 1u);
    const auto& qvt = prefix->depths.front();
    // The plan names the existing prefix with the identity and mode just observed, then the
    // components to create below it in order from the outside in.
    const BoundManagedParentPlanV1 plan{
        reservation_, plan_digest,
        {{qvt.path.components(), {ascii("merge"), ascii("done")}, qvt.identity, qvt.mode, 1, row_digest, 0, 0, 0}}};
    auto intent = catalog::try_initial(plan, 1, digest_of(0x77));
    ASSERT_TRUE(intent);
    (void)new_mutations();
    // The intent is on disk before the first component is touched. The call above discards the
    // mutations recorded during setup, so the order check at the end judges the bootstrap alone.
    publish_intent(*intent, IntentWritePurpose::Initial);

    // Components are installed from the outside in, because each one is the parent of the next: p
    // = 0 works in ".qvt" and p = 1 in the "merge" directory that the first pass created.
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        const RetainedManagedParentV1 parent = retain(1 + p);
        ASSERT_TRUE(parent.revalidate(reservation_.digest));
        // The intent's own parent has to move down with the loop. After the first successor it
        // names "merge", which is what `retain(2)` finds on disk.
        ASSERT_TRUE(catalog::matches_component_parent(*intent, p, parent.identity(), parent.path().components()));
        const auto& component = intent->components[p];
        // Computed anew in each pass, since a marker is bound to the id of the current intent, and
        // that id changes with every generation.
        const auto marker = catalog::marker_for_current_component(*intent).value();
        ASSERT_TRUE(parent.stage_component(component.staging_name, marker));
        // The staged directory is retained before the install, so the edge can tell whether the
        // thing it moves is still the one that was staged.
        auto source = parent.retain_staging_source(component.staging_name, marker);
        ASSERT_TRUE(source);
        auto installed = parent.install_component(component.staging_name, component.component_name, *source, marker);
        ASSERT_TRUE(installed);
        // What the disk shows now closes exactly the current component.
        auto marker_file = observe::observe_marker(*parent.open_installed(component.component_name), "marker");
        ASSERT_TRUE(marker_file);
        // The marker comes from the file read back and the identities from the install result, so
        // the successor rests on the disk and not on what was meant to be written. The intent id
        // is that of the generation that did the install.
        const catalog::InstalledManagedComponentV1 evidence{
            component.staging_name, component.component_name,
            catalog::OwnershipMarkerV1::decode_record(marker_file->bytes).value(), installed->path.components(),
            installed->marker_identity, installed->component_identity, installed->mode, intent->intent_id,
            intent->action_digest, intent->reservation_digest, intent->bootstrap_ordinal, component.global_ordinal};
        auto next = catalog::successor_after_component(*intent, evidence);
        ASSERT_TRUE(next);
        // `component` refers into the old intent's vector, so it must not be used after this
        // assignment.
        intent = std::move(next);
        publish_intent(*intent, IntentWritePurpose::Successor);
    }
    // The last install changes the phase by itself; no separate transition is needed. The intent
    // is now at generation 2.
    EXPECT_EQ(intent->phase, catalog::ManagedBootstrapPhaseV1::RetiringMarkers);

    // A second pass over the same parents. Markers stay in place until every component is
    // installed, and then each moves out of its component into the action directory.
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        const RetainedManagedParentV1 parent = retain(1 + p);
        const auto& component = intent->components[p];
        auto source = parent.retain_marker_source(component.component_name);
        ASSERT_TRUE(source);
        // The slot is numbered by the component's global ordinal, so the two markers, which share
        // one file name in their directories, get different names in the action directory.
        const auto retired_slot = ordinal_slot(OrdinalSlotKindV1::RetiredBootstrapMarker, component.global_ordinal);
        auto retired = parent.retire_marker(*namespace_, component.component_name, retired_slot, *source);
        ASSERT_TRUE(retired);
        EXPECT_EQ(retired->marker_bytes, source->bytes);
        // Two intent ids meet here: the decoded marker still carries the id from its install,
        // while `intent->intent_id` is the current one, from the retirement phase.
        const catalog::RetiredManagedMarkerV1 evidence{
            retired_slot.text(), catalog::OwnershipMarkerV1::decode_record(retired->marker_bytes).value(),
            retired->path.components(), retired->marker_identity, retired->component_identity, retired->mode,
            intent->intent_id, intent->action_digest, intent->reservation_digest, intent->bootstrap_ordinal,
            component.global_ordinal};
        auto next = catalog::successor_after_marker_retirement(*intent, evidence);
        ASSERT_TRUE(next);
        // As in the first loop, this ends the use of `component`, which refers into the intent
        // being replaced.
        intent = std::move(next);
        publish_intent(*intent, IntentWritePurpose::Retirement);
    }
    EXPECT_EQ(intent->phase, catalog::ManagedBootstrapPhaseV1::Complete);
    // Generation 0 plus two installs plus two retirements.
    EXPECT_EQ(intent->generation, 4);
    EXPECT_TRUE(catalog::matches_bound_plan(*intent, plan, 1));

    // The managed parent exists and is empty; the action directory holds the reservation, the
    // retired intents and markers and the last active intent; no staging name is left.
    EXPECT_EQ(entries(root() / ".qvt" / "merge"), (std::set<std::string>{"done/"}));
    EXPECT_TRUE(fs::is_empty(root() / ".qvt" / "merge" / "done"));
    // Eight names in all: the reservation, two retired markers, one active intent and, from the
    // loop below, the retired generations 0 to 3. The intent scratch is absent because each
    // publication renames it away.
    std::set<std::string> expected = {catalog::action_slot_name(catalog::FixedActionSlotV1::Reservation,
                                                                reservation_.action_digest),
                                      ordinal_slot(OrdinalSlotKindV1::RetiredBootstrapMarker, 0).text(),
                                      ordinal_slot(OrdinalSlotKindV1::RetiredBootstrapMarker, 1).text(),
                                      ordinal_slot(OrdinalSlotKindV1::BootstrapIntentActive, 4).text()};
    for (std::uint8_t g = 0; g < 4; ++g) expected.insert(ordinal_slot(OrdinalSlotKindV1::BootstrapIntentRetired, g).text());
    EXPECT_EQ(entries(action_path()), expected);
    // Every source was durable before it moved, and a marker's new entry before its old one.
    qvt::test::check_durability_order(new_mutations());
}

TEST_F(ManagedMutation, PrefixObservationStopsAtTheFirstMissingComponentAndRefusesForeignObjects) {
    auto one = prefix::observe_managed_prefix(platform_root(), done_path);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->depths.size(), 1u);
    // The first depth is the directory that the platform root already holds as the catalog's
    // parent, so both ways of reaching ".qvt" give one identity.
    EXPECT_EQ(one->depths[0].identity, platform_root().catalog_parent->identity.identity);

    fs::create_directory(root() / ".qvt" / "merge");
    auto two = prefix::observe_managed_prefix(platform_root(), done_path);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->depths.size(), 2u);
    // The retained parent at a depth has that depth's facts.
    const RetainedManagedParentV1 merge = retain(2);
    EXPECT_EQ(merge.path(), two->depths[1].path);
    EXPECT_EQ(merge.identity(), two->depths[1].identity);
    EXPECT_EQ(merge.mode(), two->depths[1].mode);
    EXPECT_EQ(merge.name(), "merge");
    const RetainedManagedParentV1 qvt = retain(1);
    EXPECT_EQ(qvt.path(), two->depths[0].path);

    // The link case and the file case share this error. The link leads to a real directory, so the
    // refusal shows that it is judged as a link and not by its target.
    const auto foreign = CheckedFsError::ambiguous("managed component",
                                                   "managed parent prefix component is not a canonical directory");
    fs::remove(root() / ".qvt" / "merge");
    fs::create_directory(root() / "elsewhere");
    fs::create_directory_symlink(root() / "elsewhere", root() / ".qvt" / "merge");
    EXPECT_EQ(prefix::observe_managed_prefix(platform_root(), done_path).error(), foreign);
    fs::remove(root() / ".qvt" / "merge");
    write_file(root() / ".qvt" / "merge", "x");
    EXPECT_EQ(prefix::observe_managed_prefix(platform_root(), done_path).error(), foreign);

    // A path has one to eight components; an empty one and one of nine are refused. For the long
    // path `retain_managed_prefix` gives the same error, although depth 1 would be in range for
    // it.
    const auto bound = CheckedFsError::ambiguous("managed component", "managed parent path is outside the frozen component bound");
    const std::vector<AsciiComponent> nine(9, ascii("a"));
    EXPECT_EQ(prefix::observe_managed_prefix(platform_root(), {}).error(), bound);
    EXPECT_EQ(prefix::observe_managed_prefix(platform_root(), nine).error(), bound);
    EXPECT_EQ(prefix::retain_managed_prefix(platform_root(), nine, 1, reservation_.digest).error(), bound);
    // Valid depths for `done_path` are 1 to 3. "merge" is still a regular file at this point, yet
    // depth 4 gives this error and not `foreign`, so the depth is checked before the walk.
    const auto depth = CheckedFsError::ambiguous("managed component", "managed parent depth is outside the declared path");
    EXPECT_EQ(prefix::retain_managed_prefix(platform_root(), done_path, 0, reservation_.digest).error(), depth);
    EXPECT_EQ(prefix::retain_managed_prefix(platform_root(), done_path, 4, reservation_.digest).error(), depth);
}

TEST_F(ManagedMutation, ARetainedParentIsRevalidatedByNameAndBinding) {
    fs::create_directory(root() / ".qvt" / "merge");
    const RetainedManagedParentV1 merge = retain(2);
    EXPECT_TRUE(merge.revalidate(reservation_.digest));
    Digest32 other = reservation_.digest;
    // A single flipped bit in the last byte, so a comparison that covers only part of the digest
    // would not notice it.
    other[31] ^= 1;
    EXPECT_EQ(merge.revalidate(other).error(),
              CheckedFsError::ambiguous("managed component", "managed parent binding does not match the admitted reservation"));
    // The old directory is moved away and not deleted. It keeps its inode, so the new "merge"
    // cannot be given the same one and is certain to be a different object under the old name.
    fs::rename(root() / ".qvt" / "merge", root() / "moved");
    fs::create_directory(root() / ".qvt" / "merge");
    EXPECT_EQ(merge.revalidate(reservation_.digest).error(),
              CheckedFsError::ambiguous("managed component", "retained managed parent is no longer the named managed parent"));
    fs::remove(root() / ".qvt" / "merge");
    auto gone = merge.revalidate(reservation_.digest);
    ASSERT_FALSE(gone);
    // With no directory under the name, the reopening itself fails. That is an `Io` error, unlike
    // the mismatch above, and the test compares just its operation name.
    const auto* io = std::get_if<CheckedFsError::Io>(&gone.error().value);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->operation, "reopen named managed parent");
}

TEST_F(ManagedMutation, TheProviderInstanceNamesTheWorkspaceRoot) {
    // Taken before the reset, because `platform_root()` refers into `owner_`.
    const Digest32 first = retain::managed_provider_instance(platform_root());
    owner_.reset();  // the lease is taken again below
    auto again = bootstrap(service_, root());
    ASSERT_TRUE(again);
    EXPECT_EQ(retain::managed_provider_instance(again->observation.root), first);
    const fs::path other = tmp_.path() / "other";
    make_workspace(other);
    auto elsewhere = bootstrap(service_, other);
    ASSERT_TRUE(elsewhere);
    // A second workspace with the same layout has to give another value, so the instance depends
    // on which root it is and not on what the root contains.
    EXPECT_NE(retain::managed_provider_instance(elsewhere->observation.root), first);
}

// A staging directory left by a crash is finished; what no step made stays and is refused.
TEST_F(ManagedMutation, StagingResumesItsOwnLeftoversAndRefusesForeignOnes) {
    // The parent is ".qvt". The marker below is built by hand with a made-up intent id, as staging
    // asks for a name and a marker and not for an intent on disk.
    const RetainedManagedParentV1 qvt = retain(1);
    const auto staging = catalog::managed_staging_name(reservation_.action_digest, 0).value();
    const fs::path staged = root() / ".qvt" / staging.text();
    const auto marker = catalog::OwnershipMarkerV1::from_fields(
                            reservation_.action_digest, reservation_.owner_digest, reservation_.schedule.schedule_digest,
                            digest_of(0x44), 0, 0, 0, ascii("merge"), staging, ascii("merge"), digest_of(0x77))
                            .value();
    const std::string exact = text_of(marker.encode_canonical());
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::optional<std::string> refusal;  // the detail; none: staged exactly
    };
    // Leftovers that an interrupted staging could have made are repaired: an empty directory,
    // seven bytes of the marker, or wrong bytes of the right length, which a size check would
    // miss. An unknown file or a link in place of the directory or the marker is refused.
    const std::vector<Case> cases = {
        {"nothing yet", [] {}, std::nullopt},
        {"an empty staging directory", [&] { fs::create_directory(staged); }, std::nullopt},
        {"a torn marker",
         [&] {
             fs::create_directory(staged);
             write_file(staged / "qvt-bootstrap-owner-v1", exact.substr(0, 7));
         },
         std::nullopt},
        {"another marker's bytes",
         [&] {
             fs::create_directory(staged);
             write_file(staged / "qvt-bootstrap-owner-v1", std::string(exact.size(), 'x'));
         },
         std::nullopt},
        {"an extra file",
         [&] {
             fs::create_directory(staged);
             write_file(staged / "stray", "x");
         },
         "managed staging interior is not the exact ownership marker"},
        {"a link named like the staging directory",
         [&] { fs::create_directory_symlink(root() / "tracked.txt", staged); },
         "resident managed staging row is not a canonical directory"},
        {"a link named like the marker",
         [&] {
             fs::create_directory(staged);
             fs::create_symlink(root() / "tracked.txt", staged / "qvt-bootstrap-owner-v1");
         },
         "staged ownership marker is not a canonical regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // `remove_all` deletes a link itself and not its target, so "tracked.txt" survives the
        // link cases and each case starts without a staging row.
        fs::remove_all(staged);
        c.plant();
        auto staged_result = qvt.stage_component(staging, marker);
        if (!c.refusal) {
            ASSERT_TRUE(staged_result);
            // The exact set shows that no helper file stays in the staging directory, whatever
            // leftover it started from.
            EXPECT_EQ(entries(staged), (std::set<std::string>{"qvt-bootstrap-owner-v1"}));
            EXPECT_EQ(read_file(staged / "qvt-bootstrap-owner-v1"), exact);
            continue;
        }
        ASSERT_FALSE(staged_result);
        EXPECT_EQ(staged_result.error(), CheckedFsError::ambiguous("managed component", *c.refusal));
    }

    // An exact staging directory is left untouched; the install never replaces a final name.
    fs::remove_all(staged);
    ASSERT_TRUE(qvt.stage_component(staging, marker));
    const auto before_resume = snapshot(root() / ".qvt");
    // Staging a second time has to succeed, since a resumed run cannot know whether the earlier
    // one finished, and the snapshots show that it changes nothing.
    ASSERT_TRUE(qvt.stage_component(staging, marker));
    EXPECT_EQ(snapshot(root() / ".qvt"), before_resume);
    auto source = qvt.retain_staging_source(staging, marker);
    ASSERT_TRUE(source);
    // The occupant is an empty directory because a plain `rename` would silently replace one with
    // another directory. The snapshot is taken after it is planted, so it covers both the occupant
    // and the staged source.
    fs::create_directory(root() / ".qvt" / "merge");
    const auto before = snapshot(root() / ".qvt");
    auto occupied = qvt.install_component(staging, ascii("merge"), *source, marker);
    ASSERT_FALSE(occupied);
    EXPECT_EQ(occupied.error(), CheckedFsError::ambiguous("install managed component", "managed destination row is already occupied"));
    EXPECT_EQ(snapshot(root() / ".qvt"), before);
}

TEST_F(ManagedMutation, AMarkerChangedSinceItWasRetainedIsNotRetired) {
    const RetainedManagedParentV1 qvt = retain(1);
    const auto staging = catalog::managed_staging_name(reservation_.action_digest, 0).value();
    const auto marker = catalog::OwnershipMarkerV1::from_fields(
                            reservation_.action_digest, reservation_.owner_digest, reservation_.schedule.schedule_digest,
                            digest_of(0x44), 0, 0, 0, ascii("merge"), staging, ascii("merge"), digest_of(0x77))
                            .value();
    ASSERT_TRUE(qvt.stage_component(staging, marker));
    ASSERT_TRUE(qvt.install_component(staging, ascii("merge"), *qvt.retain_staging_source(staging, marker), marker));
    // Retained before the file is changed, so `source` describes the old bytes.
    auto source = qvt.retain_marker_source(ascii("merge"));
    ASSERT_TRUE(source);
    const fs::path marker_path = root() / ".qvt" / "merge" / "qvt-bootstrap-owner-v1";
    {
        // Rewritten in place: the same file, other bytes.
        std::ofstream out(marker_path, std::ios::binary | std::ios::in);
        out.put('\x00');
    }
    const auto slot = ordinal_slot(OrdinalSlotKindV1::RetiredBootstrapMarker, 0);
    const auto before = snapshot(root() / ".qvt");
    auto changed = qvt.retire_marker(*namespace_, ascii("merge"), slot, *source);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), CheckedFsError::ambiguous("retire managed ownership marker",
                                                         "retained ownership marker changed before the edge"));
    // The refusal comes before any change: the rewritten marker is still in its directory.
    EXPECT_EQ(snapshot(root() / ".qvt"), before);

    // Markers are read within their own bound.
    write_file(marker_path, std::string(4096, 'm'));
    // The bound is inclusive: 4096 bytes are read and 4097 are refused. The content is no marker
    // at all, so observing does not decode; the bootstrap test does that as a step of its own.
    auto opened = qvt.open_installed(ascii("merge"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(observe::observe_marker(*opened, "marker")->bytes.size(), 4096u);
    write_file(marker_path, std::string(4097, 'm'));
    EXPECT_EQ(observe::observe_marker(*opened, "marker").error(),
              CheckedFsError::ambiguous("marker", "managed object exceeds its frozen record bound"));
}

TEST_F(ManagedMutation, NamespaceEdgesMoveOnlyTheRetainedRowAndNeverReplace) {
    const auto scratch = intent_scratch();
    const auto active = ordinal_slot(OrdinalSlotKindV1::BootstrapIntentActive, 0);
    // The writer takes arbitrary bytes up to its bound and does not decode them, so short texts
    // can stand for intents here.
    ASSERT_TRUE(intent::write_managed_intent_scratch(*namespace_, scratch, bytes_of_text("intent"), IntentWritePurpose::Initial));
    auto source = namespace_->observe_regular_file(scratch, 4, "intent");
    ASSERT_TRUE(source);

    const CheckedFsError occupied = CheckedFsError::ambiguous("publish action namespace slot",
                                                              "namespace destination row is already occupied");
    // Three kinds of occupant. The link points nowhere, so an existence check that follows links
    // would take the destination for free.
    const std::vector<std::function<void()>> destinations = {
        [&] { write_file(action_path() / active.text(), "x"); },
        [&] { fs::create_directory(action_path() / active.text()); },
        [&] { fs::create_symlink(action_path() / "missing", action_path() / active.text()); },
    };
    for (const auto& plant : destinations) {
        plant();
        const auto before = snapshot(action_path());
        // The same `source` serves all three rounds, which works because a refused edge leaves the
        // scratch file as it was observed.
        EXPECT_EQ(namespace_->execute_edge(false, scratch, active, *source, 4).error(), occupied);
        EXPECT_EQ(snapshot(action_path()), before);
        fs::remove_all(action_path() / active.text());
    }

    // Rewritten in place after it was retained: refused before the rename.
    ASSERT_TRUE(intent::write_managed_intent_scratch(*namespace_, scratch, bytes_of_text("other!"), IntentWritePurpose::Initial));
    EXPECT_EQ(namespace_->execute_edge(false, scratch, active, *source, 4).error(),
              CheckedFsError::ambiguous("publish action namespace slot", "retained namespace source changed before the edge"));
    EXPECT_TRUE(fs::exists(action_path() / scratch.text()));
    EXPECT_FALSE(fs::exists(action_path() / active.text()));

    // A new observation is all it takes: the same scratch with the same bytes is now accepted, so
    // the refusal above was about the stale source and not the file.
    auto fresh = namespace_->observe_regular_file(scratch, 4, "intent");
    ASSERT_TRUE(fresh);
    auto published = namespace_->execute_edge(false, scratch, active, *fresh, 4);
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, fresh->identity);
    EXPECT_FALSE(fs::exists(action_path() / scratch.text()));
    EXPECT_EQ(read_file(action_path() / active.text()), "other!");
    const auto retired = ordinal_slot(OrdinalSlotKindV1::BootstrapIntentRetired, 0);
    write_file(action_path() / retired.text(), "x");
    // The observation made under the scratch name still describes the file under its active name,
    // as the move kept its identity and bytes. What stops this edge is the planted destination.
    EXPECT_EQ(namespace_->execute_edge(true, active, retired, *fresh, 4).error(),
              CheckedFsError::ambiguous("retire action namespace slot", "namespace destination row is already occupied"));
}

TEST_F(ManagedMutation, IntentRowsAreBoundedAndReadBack) {
    const auto scratch = intent_scratch();
    // Exactly the largest intent record, 16384 bytes; it is written and read back whole.
    const std::string full(16384, 'i');
    ASSERT_TRUE(intent::write_managed_intent_scratch(*namespace_, scratch, bytes_of_text(full), IntentWritePurpose::Successor));
    EXPECT_EQ(intent::read_managed_intent_row(*namespace_, scratch, "read"), bytes_of_text(full));
    // The class decides the bound: the row that class 4 accepts is too large for class 7. The
    // first argument of the error is the label passed by the caller.
    EXPECT_EQ(namespace_->observe_regular_file(scratch, 7, "as a marker").error(),
              CheckedFsError::ambiguous("as a marker", "namespace object exceeds its frozen record bound"));
    // Removed first, so that its absence afterwards shows that the oversized write was refused
    // before a file was created.
    fs::remove(action_path() / scratch.text());
    EXPECT_EQ(intent::write_managed_intent_scratch(*namespace_, scratch, bytes_of_text(full + "i"), IntentWritePurpose::Successor)
                  .error(),
              CheckedFsError::ambiguous("managed component", "managed intent record exceeds its frozen record bound"));
    EXPECT_FALSE(fs::exists(action_path() / scratch.text()));
    // Planted directly, past the writer, because the reading side has to apply the bound for
    // itself.
    write_file(action_path() / scratch.text(), full + "i");
    EXPECT_EQ(namespace_->observe_regular_file(scratch, 4, "scratch").error(),
              CheckedFsError::ambiguous("scratch", "namespace object exceeds its frozen record bound"));
    fs::remove(action_path() / scratch.text());
    // A directory under the scratch name is refused by the reader and by the writer; the writer
    // does not clear it away to make room.
    fs::create_directory(action_path() / scratch.text());
    EXPECT_EQ(intent::read_managed_intent_row(*namespace_, scratch, "read").error(),
              CheckedFsError::ambiguous("read", "managed object is not a canonical regular file"));
    EXPECT_EQ(intent::write_managed_intent_scratch(*namespace_, scratch, bytes_of_text("x"), IntentWritePurpose::Initial).error(),
              CheckedFsError::ambiguous("managed component", "managed intent scratch row is not a canonical regular file"));
}

TEST_F(ManagedMutation, TheNamespaceIsPinnedToTheAdmittedDirectory) {
    // The identity of ".qvt" is that of a real directory, but not the one under the action's row
    // name, so opening by name alone is not enough.
    const auto other_identity = platform_root().catalog_parent->identity.identity;
    EXPECT_EQ(namespace_mutation::retain::retain_action_namespace(final_dir(), action_row(), other_identity,
                                                                  reservation_.digest)
                  .error(),
              CheckedFsError::ambiguous("action namespace", "admitted action directory identity changed"));
    EXPECT_TRUE(namespace_->revalidate(*action_identity_, reservation_.digest));
    EXPECT_EQ(namespace_->revalidate(*action_identity_, digest_of(1)).error(),
              CheckedFsError::ambiguous("action namespace", "action directory binding does not match the admitted action"));
    // Moved and not deleted, so the directory created next is a different object under the same
    // name and the retained one no longer matches it.
    fs::rename(action_path(), root() / "moved");
    fs::create_directory(action_path());
    EXPECT_EQ(namespace_->revalidate(*action_identity_, reservation_.digest).error(),
              CheckedFsError::ambiguous("action namespace", "retained action directory is no longer the named action directory"));
}

// One component staged, installed and its marker retired, with each step that already happened
// recognised by observation: whatever mutating call fails or stops the process, the next run
// finishes the same component and leaves nothing else behind.
TEST_F(ManagedMutation, AComponentResumesFromAFaultOrCrashAtEveryMutatingCall) {
    const auto staging = catalog::managed_staging_name(reservation_.action_digest, 0).value();
    const auto marker = catalog::OwnershipMarkerV1::from_fields(
                            reservation_.action_digest, reservation_.owner_digest, reservation_.schedule.schedule_digest,
                            digest_of(0x44), 0, 0, 0, ascii("merge"), staging, ascii("merge"), digest_of(0x77))
                            .value();
    const auto retired_slot = ordinal_slot(OrdinalSlotKindV1::RetiredBootstrapMarker, 0);
    const auto merge = ascii("merge");
    // Each run takes the catalog lease itself, as a new process would, so the fixture has to give
    // it up first. `action_identity_` stays usable because the sweep does not remove the action
    // directory.
    owner_.reset();
    namespace_.reset();
    // One whole attempt from the start, returning false at the first failure. No handle outlives a
    // run, so a rerun has nothing but the disk to tell it where to go on.
    const auto run = [&](const filesystem::FileSystem& faults) -> bool {
        auto owner = bootstrap(qvt::test::FixedUuidFileSystem::over(faults), root());
        if (!owner) return false;
        auto ns = namespace_mutation::retain::retain_action_namespace(owner->catalog.final_directory, action_row(),
                                                                      *action_identity_, reservation_.digest);
        if (!ns) return false;
        auto parent = prefix::retain_managed_prefix(owner->observation.root, done_path, 1, reservation_.digest);
        if (!parent) return false;
        // The final name tells whether the install took place. If it is missing, staging runs
        // again and finishes or accepts what is there; if it exists, staging and install are
        // skipped.
        if (!fs::exists(root() / ".qvt" / "merge")) {
            if (!parent->stage_component(staging, marker)) return false;
            auto source = parent->retain_staging_source(staging, marker);
            if (!source || !parent->install_component(staging, merge, *source, marker)) return false;
        }
        // The retired slot plays the same part for the marker. Before retiring,
        // `observe_installed` checks the component against the expected marker, since it may come
        // from an earlier run.
        if (!fs::exists(action_path() / retired_slot.text())) {
            if (!parent->observe_installed(merge, marker)) return false;
            auto source = parent->retain_marker_source(merge);
            return source && parent->retire_marker(*ns, merge, retired_slot, *source);
        }
        // Reached when an earlier run had already moved the marker and was stopped afterwards.
        // Success then depends on the retired bytes being exactly those of the expected marker.
        auto retired = parent->observe_retired_marker(*ns, merge, retired_slot);
        return retired && retired->marker_bytes == marker.encode_canonical();
    };
    qvt::test::sweep(
        {.prepare =
             [&] {
                 // Removes what a run can leave: the component, its staging directory and the
                 // retired marker. The catalog and the admitted action stay, so each fault point
                 // starts from the same state.
                 fs::remove_all(root() / ".qvt" / "merge");
                 fs::remove_all(root() / ".qvt" / staging.text());
                 fs::remove_all(action_path() / retired_slot.text());
             },
         .configure = {},
         .run = run,
         .kinds = {qvt::test::FaultKind::IoError, qvt::test::FaultKind::Crash, qvt::test::FaultKind::CrashAfter,
                   qvt::test::FaultKind::HalfWrite}},
        {.after_fault =
             [&](const qvt::test::FaultPoint&) {
                 // Right after a fault the component may be absent, staged or installed, so this
                 // checks for unexpected names and does not demand particular ones.
                 for (const std::string& name : entries(root() / ".qvt")) {
                     EXPECT_TRUE(name == "locks/" || name == "catalog-final/" || name == "merge/" ||
                                 name == staging.text() + "/")
                         << name;
                 }
             },
         .after_rerun =
             [&](const qvt::test::FaultPoint&) {
                 // After the rerun the outcome is fixed: no staging name, an empty "merge" whose
                 // marker has left it, and that marker complete in its retired slot.
                 EXPECT_EQ(entries(root() / ".qvt"), (std::set<std::string>{"locks/", "catalog-final/", "merge/"}));
                 EXPECT_TRUE(fs::is_empty(root() / ".qvt" / "merge"));
                 EXPECT_EQ(read_file(action_path() / retired_slot.text()), text_of(marker.encode_canonical()));
             }},
        qvt::test::default_visit);
}

}  // namespace
}  // namespace qvt::checked::provider
