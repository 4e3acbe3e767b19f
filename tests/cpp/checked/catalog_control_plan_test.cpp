// The sealed managed-parent plan and its owner: digests, overlap, the preflight checks in their
// order, binding a plan to an admitted action, and execution only under the provider that
// observed the plan.

#include <gtest/gtest.h>

#include "checked/control/bootstrap_owner.hpp"
#include "checked/control/reservation.hpp"

namespace qvt::checked::control {
namespace {

using P = ManagedParentPurpose;

// Two identities compare equal exactly when n is equal: the uuid and the number 1 are fixed, and
// just the first byte of the byte string varies.
DurableObjectIdentityV1 identity(std::uint8_t n) {
    return DurableObjectIdentityV1::linux_ext4(catalog::Uuid16{0x51, 0x52}, 1, Bytes{n, 0x10}).value();
}

// The canonical path of the first `depth` components of `spec`, each held by the one before.
std::vector<CanonicalComponent> live_path(const ManagedParentSpec& spec, std::size_t depth) {
    // Component i is bound under identity i + 1, so at depth 2 .qvt is held by identity 1 and
    // merge by identity 2. The depth must not exceed the number of components in the spec, because
    // the index below is unchecked.
    std::vector<CanonicalComponent> out;
    for (std::size_t i = 0; i < depth; ++i) {
        const auto& name = spec.components[i];
        out.push_back(CanonicalComponent::try_bound(name, 0, identity(static_cast<std::uint8_t>(i + 1)), Bytes{1},
                                                    Bytes{2})
                          .value());
    }
    return out;
}

// The retained identity is derived from the depth alone. At depth 1 the merge and the stash spec
// both report identity 41, which fits, since both then rest on the same .qvt directory. The
// retained path gets exactly depth components, the agreement that the owner's prefix check
// demands.
ManagedParentObservationV1 observed(const ManagedParentSpec& spec, std::uint64_t depth, std::uint8_t mode = 0) {
    return ManagedParentObservationV1::make(spec.purpose, depth, identity(static_cast<std::uint8_t>(40 + depth)), mode,
                                            live_path(spec, depth))
        .value();
}

Digest32 filled(std::uint8_t v) {
    Digest32 d{};
    d.fill(v);
    return d;
}

// The answers come from the public fields, whatever the request or plan handed in, so a refusal in
// these tests stems from the owner's own checks or from a field the test has set. Copies are
// independent, which lets a test copy a provider and change one field to get a single difference.
struct FakeProvider {
    Digest32 instance = filled(0x11);
    std::vector<ManagedParentObservationV1> observations;
    // Answer of revalidate_plan. Setting it to false makes a plan stale without touching a digest
    // or an observation.
    bool fresh = true;
    // Counts the calls that reached execute_bound, so a test can tell a refusal made before
    // execution from one made after it.
    int executions = 0;
    std::vector<std::optional<std::uint64_t>> last_pins;

    Digest32 provider_instance() const { return instance; }
    CheckedFsResult<std::vector<ManagedParentObservationV1>> observe_preflight(
        const ManagedParentBootstrapRequest&, std::span<const std::optional<std::uint64_t>> pinned) {
        last_pins.assign(pinned.begin(), pinned.end());
        return observations;
    }
    CheckedFsResult<bool> revalidate_plan(const ManagedParentPlanV1&) { return fresh; }
    // One result row is returned for each bound row, so the size of the answer equals the number
    // of parents the plan had to complete.
    CheckedFsResult<RetainedManagedParentsV1> execute_bound(const BoundManagedParentPlanV1& bound) {
        ++executions;
        RetainedManagedParentsV1 rows;
        for (const auto& row : bound.rows) rows.push_back({row.row.retained_path, row.row.retained_identity, 0, row.row.purpose});
        return rows;
    }
};

// The merge path has two components, .qvt and merge, and the stash path three, .qvt, stash and
// bundles. The counts in the tests follow from this: with depth 1 retained, the first misses one
// directory and the second two.
const auto merge_spec = ManagedParentSpec::for_purpose(P::MergeRecords);
const auto stash_spec = ManagedParentSpec::for_purpose(P::StashBundles);

// The workspace id is fixed, so repeated calls give requests with the same action digest, and a
// test may call this again instead of keeping the first action.
CheckedManagedActionV1 merge_start() { return CheckedManagedActionV1::for_merge_start("ws_plan").value(); }

// The admitted action the catalog would record for `plan`.
AdmittedActionV1 admitted_for(const CheckedManagedActionV1& action, const ManagedParentPlanV1& plan) {
    // The plan must have at least one row. An empty plan yields a null reservation inside a
    // successful result, and the lines below would then dereference it.
    auto reservation = derive_new_reservation(action.request, &plan).value();
    return AdmittedActionV1{reservation->schedule, reservation->action_digest, reservation->owner_digest,
                            reservation->digest, identity(99)};
}

TEST(ManagedParentPlan, OnlyDotQvtPresentGivesTwoDisjointRows) {
    FakeProvider provider;
    // Depth 1 for both specs means that .qvt is there and nothing below it.
    provider.observations = {observed(merge_spec, 1), observed(stash_spec, 1)};
    ManagedParentBootstrapOwnerV1 owner(provider);
    const auto action = merge_start();
    auto plan = owner.preflight_checked(action).value();
    ASSERT_EQ(plan.rows.size(), 2u);
    EXPECT_EQ(plan.rows[0].missing_components.size(), 1u);
    EXPECT_EQ(plan.rows[1].missing_components.size(), 2u);
    EXPECT_EQ(plan.rows[1].missing_components[0].text(), "stash");
    // The index is the position of the spec in the request, not its purpose byte: the stash is
    // second in the request, while its purpose byte is 2.
    EXPECT_EQ(plan.rows[1].request_index, 1u);
    // The set has one bit for each purpose byte. Merge records are 0 and stash bundles 2, so the
    // value is 1 + 4 = 5.
    EXPECT_EQ(plan.purpose_set, 5);
    EXPECT_EQ(plan.action_digest, action_digest(action.request));
    EXPECT_EQ(plan.schedule_inputs.inputs[1].component_count, 2u);
    // The schedule input carries the digest of the spec as its row digest, which ties a scheduled
    // row to its path and purpose without storing the path again.
    EXPECT_EQ(plan.schedule_inputs.inputs[0].row_digest, spec_digest(merge_spec));
    EXPECT_EQ(plan.schedule_inputs.plan_digest, plan.plan_digest);
    EXPECT_NE(spec_digest(merge_spec), spec_digest(stash_spec));
}

TEST(ManagedParentPlan, ResidentParentsGiveAnEmptyButSealedPlan) {
    FakeProvider provider;
    // The depths equal the full path lengths, 2 and 3, so no directory is missing.
    provider.observations = {observed(merge_spec, 2), observed(stash_spec, 3)};
    ManagedParentBootstrapOwnerV1 owner(provider);
    auto plan = owner.preflight_checked(merge_start()).value();
    EXPECT_TRUE(plan.rows.empty());
    // The purposes record what was asked for, not what is missing, and therefore stay listed when
    // there are no rows.
    EXPECT_EQ(plan.request_purposes, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_NE(plan.observations_digest, Digest32{});
    // Recomputing the digest from the finished plan gives the stored value, so the seal can be
    // checked later from the plan alone.
    EXPECT_EQ(plan_digest(plan).value(), plan.plan_digest);
    // Success with a null reservation means that there is nothing to admit. Callers have to tell
    // this apart from an error.
    EXPECT_EQ(derive_new_reservation(merge_start().request, &plan).value(), nullptr);
    // Nothing was admitted for it, and an empty plan binds to nothing.
    EXPECT_EQ(owner.bind(AdmittedActionV1{{}, plan.action_digest, plan.owner_binding, {}, identity(1)}, plan).error(),
              plan_refusal("managed-parent plan does not match the admitted action"));
}

TEST(ManagedParentPlan, EveryObservedFactReachesTheDigests) {
    FakeProvider a;
    a.observations = {observed(merge_spec, 1), observed(stash_spec, 1)};
    FakeProvider mode = a;
    // The mode changes from 0 to 1 while depth, path and identity stay the same.
    mode.observations[1] = observed(stash_spec, 1, 1);
    FakeProvider depth = a;
    // Going from depth 1 to 2 also lengthens the retained path and changes the retained identity
    // from 41 to 42, as the three facts belong together.
    depth.observations[1] = observed(stash_spec, 2);
    FakeProvider instance = a;
    instance.instance = filled(0x12);
    auto base = ManagedParentBootstrapOwnerV1(a).preflight_checked(merge_start()).value();
    for (FakeProvider* other : {&mode, &depth}) {
        auto plan = ManagedParentBootstrapOwnerV1(*other).preflight_checked(merge_start()).value();
        EXPECT_NE(plan.observations_digest, base.observations_digest);
        EXPECT_NE(plan.plan_digest, base.plan_digest);
    }
    auto moved = ManagedParentBootstrapOwnerV1(instance).preflight_checked(merge_start()).value();
    // The provider instance is not part of what was observed, so the observations digest stays
    // equal. It enters the plan digest, which keeps one provider's plan from passing as another's.
    EXPECT_EQ(moved.observations_digest, base.observations_digest);
    EXPECT_NE(moved.plan_digest, base.plan_digest);
    // Same provider and same observations, but another workspace: the plan digest also covers the
    // action the plan was made for.
    auto other_ws = ManagedParentBootstrapOwnerV1(a).preflight_checked(
        CheckedManagedActionV1::for_merge_start("ws_other").value());
    EXPECT_NE(other_ws.value().plan_digest, base.plan_digest);
}

// The retained identity is the same in all these rows, and the path, missing components and digest
// are left empty. The verdicts of rows_overlap below therefore rest on the purpose, the components
// and the retained depth.
ManagedParentPlanRowV1 row_of(const ManagedParentSpec& spec, std::uint64_t depth) {
    return ManagedParentPlanRowV1{.request_index = 0, .purpose = spec.purpose, .retained_depth = depth,
                                  .retained_identity = identity(1), .retained_mode = 0, .retained_path = {},
                                  .components = spec.components, .missing_components = {}, .spec_digest = {}};
}

TEST(ManagedParentPlan, Overlap) {
    const auto merge = row_of(merge_spec, 1);
    const auto stash = row_of(stash_spec, 1);
    const auto archive_spec = ManagedParentSpec::for_purpose(P::MergeArchive);
    // Both rows start from .qvt, but one creates .qvt/merge and the other .qvt/stash and its
    // child. Sharing a retained prefix is no overlap.
    EXPECT_FALSE(rows_overlap(merge, stash));
    EXPECT_TRUE(rows_overlap(merge, row_of(archive_spec, 1)));  // both would create `.qvt/merge`
    // The archive row builds on `.qvt/merge` as existing while the merge row still has to create it.
    EXPECT_TRUE(rows_overlap(merge, row_of(archive_spec, 2)));
    // With .qvt/merge retained by both, the merge row has nothing left to create and the archive
    // row creates just its own last directory.
    EXPECT_FALSE(rows_overlap(row_of(merge_spec, 2), row_of(archive_spec, 2)));
    EXPECT_FALSE(rows_overlap(merge, row_of(ManagedParentSpec::for_purpose(P::ConfMarkers), 0)));
    // The first row still has to create .qvt/stash, on which the second builds as existing, and
    // both would create bundles.
    EXPECT_TRUE(rows_overlap(stash, row_of(stash_spec, 2)));
}

TEST(ManagedParentPlan, PreflightRefusalsInOrder) {
    const auto action = merge_start();
    // Each edit spoils one thing in a setup that would otherwise pass, so the expected error can
    // be traced to that one change.
    struct Case {
        const char* name;
        std::function<void(FakeProvider&, CheckedManagedActionV1&)> edit;
        CheckedFsError error;
    };
    // A wrong count, order, purpose or depth is reported with the first text, and a retained
    // prefix that does not fit its purpose with the second. The case with depth 3 shows which goes
    // first: its path is also shorter than its depth, yet it gets the shape refusal.
    const auto shape = plan_refusal("provider plan is reordered, different, or exceeds the fixed path");
    const auto policy = plan_refusal("provider retained prefix violates the purpose ownership policy");
    const Case cases[] = {
        {"archive owner", [](auto&, auto& a) { a.parents.prerequisite = {2, filled(0x99), filled(1)}; },
         CheckedFsError::ambiguous("managed-parent request",
                                   "archive source prerequisite belongs to another durable merge owner")},
        {"archive zero source", [](auto&, auto& a) { a.parents.prerequisite = {2, a.request.owner_binding, {}}; },
         CheckedFsError::ambiguous("managed-parent request",
                                   "archive source prerequisite belongs to another durable merge owner")},
        {"zero instance", [](auto& p, auto&) { p.instance = {}; },
         provider_refusal("provider instance binding must be nonzero")},
        {"partial", [](auto& p, auto&) { p.observations.pop_back(); },
         plan_refusal("provider returned a partial managed-parent plan")},
        {"reordered", [](auto& p, auto&) { std::swap(p.observations[0], p.observations[1]); }, shape},
        {"too deep", [](auto& p, auto&) { p.observations[0].retained_depth = 3; }, shape},
        {"no ancestor", [](auto& p, auto&) { p.observations[0] = observed(merge_spec, 0); }, policy},
        {"path shorter than depth", [](auto& p, auto&) { p.observations[1].retained_path.clear(); }, policy},
        {"foreign component",
         [](auto& p, auto&) {
             // The replacement has the same holder, identity 1, as the .qvt it displaces, so the
             // name is what the check has to catch.
             p.observations[0].retained_path[0] = CanonicalComponent::try_bound(
                 AsciiComponent::parse("other").value(), 0, identity(1), Bytes{1}, Bytes{2}).value();
         },
         policy},
    };
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.observations = {observed(merge_spec, 1), observed(stash_spec, 1)};
        // The action is copied for each case, because some edits change its prerequisite and would
        // otherwise leak into the cases after them.
        auto edited = action;
        c.edit(provider, edited);
        auto result = ManagedParentBootstrapOwnerV1(provider).preflight_checked(edited);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

TEST(ManagedParentPlan, ArchiveNeedsItsParentAndAggregateBoundHolds) {
    CheckedActionOwnerV1 owner{CheckedActionOwnerV1::Workspace{"ws_a"}, 0};
    ManagedParentBootstrapRequest archive{{ManagedParentSpec::for_purpose(P::MergeArchive)}, {}};
    auto action = CheckedManagedActionV1::parent_only(owner, archive).value();
    FakeProvider provider;
    // Depth 1 retains .qvt alone. That is enough for merge records but not for the archive, whose
    // parent .qvt/merge has to exist already and is not created on the archive's behalf.
    provider.observations = {observed(archive.specs[0], 1)};
    EXPECT_EQ(ManagedParentBootstrapOwnerV1(provider).preflight_checked(action).error(),
              plan_refusal("provider retained prefix violates the purpose ownership policy"));
    provider.observations = {observed(archive.specs[0], 2)};
    EXPECT_EQ(ManagedParentBootstrapOwnerV1(provider).preflight_checked(action).value().rows.size(), 1u);

    // Two parents needing 5 and 4 new directories, then 4 and 4.
    auto deep = [](std::size_t length, P purpose) {
        // Names are built from the purpose byte and the position: a0, a1 and so on for merge
        // records, c0, c1 for stash bundles. The two paths share no name, so the overlap check
        // cannot refuse the plan before the bound is tested.
        ManagedParentSpec spec{{}, purpose};
        for (std::size_t i = 0; i < length; ++i) {
            spec.components.push_back(AsciiComponent::parse(std::string(1, static_cast<char>('a' + purpose_byte(purpose))) +
                                                            std::to_string(i)).value());
        }
        return spec;
    };
    // One component of each path is retained, so lengths 6 and 5 need 5 + 4 = 9 new directories
    // and are refused, while 5 and 5 need 4 + 4 = 8 and fit. The bound of eight counts over the
    // whole plan, not per row.
    for (auto [first, fits] : {std::pair{6u, false}, std::pair{5u, true}}) {
        ManagedParentBootstrapRequest wide{{deep(first, P::MergeRecords), deep(5, P::StashBundles)}, {}};
        auto wide_action = CheckedManagedActionV1::parent_only(owner, wide).value();
        FakeProvider p;
        p.observations = {observed(wide.specs[0], 1), observed(wide.specs[1], 1)};
        auto plan = ManagedParentBootstrapOwnerV1(p).preflight_checked(wide_action);
        EXPECT_EQ(plan.has_value(), fits) << first;
        if (!fits) {
            EXPECT_EQ(plan.error(), plan_refusal("managed-parent plan exceeds the aggregate component bound"));
        }
    }
}

TEST(ManagedParentPlan, BindAcceptsOnlyTheScheduledPlan) {
    FakeProvider provider;
    provider.observations = {observed(merge_spec, 1), observed(stash_spec, 1)};
    ManagedParentBootstrapOwnerV1 owner(provider);
    const auto action = merge_start();
    auto plan = owner.preflight_checked(action).value();
    const auto admitted = admitted_for(action, plan);

    auto bound = owner.bind(admitted, plan).value();
    ASSERT_EQ(bound.rows.size(), 2u);
    // A row of n missing components takes 2n + 1 generations: 3 for the single merge directory and
    // 5 for the two stash directories. Both ranges are half open.
    EXPECT_EQ(bound.rows[0].generation_end - bound.rows[0].first_generation, 3u);
    EXPECT_EQ(bound.rows[1].generation_end - bound.rows[1].first_generation, 5u);
    EXPECT_EQ(bound.rows[1].component_end - bound.rows[1].first_component, 2u);
    EXPECT_EQ(bound.rows[1].ordinal, 1);

    // A parent replaced between admission and binding seals another plan.
    FakeProvider moved = provider;
    // The mode differs from the one seen at admission. The provider still calls the plan fresh, so
    // the refusal comes from comparing digests and not from revalidation.
    moved.observations[0] = observed(merge_spec, 1, 1);
    auto later = ManagedParentBootstrapOwnerV1(moved).preflight_checked(action).value();
    EXPECT_EQ(ManagedParentBootstrapOwnerV1(moved).bind(admitted, later).error(),
              plan_refusal("managed-parent plan does not match the admitted action"));

    auto reshaped = admitted;
    // The last row's range grows from five generations to six while the digests in the admitted
    // action stay as they were. The ranges therefore have to be compared row by row, since
    // matching digests alone would let this through.
    reshaped.schedule.rows[1].generation_end += 1;
    EXPECT_EQ(owner.bind(reshaped, plan).error(),
              plan_refusal("managed-parent rows or assigned ranges differ from the resident schedule"));

    // The owner works on this provider object, not on a copy, so the change is seen by the next
    // call. Plan and admission still match, and revalidation is what refuses.
    provider.fresh = false;
    EXPECT_EQ(owner.bind(admitted, plan).error(), plan_refusal("managed-parent plan is stale at the admission boundary"));
}

TEST(ManagedParentPlan, ExecuteOnlyUnderTheObservingProvider) {
    FakeProvider provider;
    provider.observations = {observed(merge_spec, 1), observed(stash_spec, 1)};
    ManagedParentBootstrapOwnerV1 owner(provider);
    const auto action = merge_start();
    auto plan = owner.preflight_checked(action).value();
    auto bound = owner.bind(admitted_for(action, plan), plan).value();

    // The copy is taken while fresh is true, so the instance value is the one difference that can
    // cause the refusal.
    FakeProvider other = provider;
    other.instance = filled(0x22);
    EXPECT_EQ(ManagedParentBootstrapOwnerV1(other).execute(bound).error(),
              plan_refusal("bound managed-parent plan is stale or belongs to another provider"));
    EXPECT_EQ(other.executions, 0);
    // Now the provider is the right one and its answer is what fails. Both causes share one error
    // text.
    provider.fresh = false;
    EXPECT_EQ(owner.execute(bound).error(),
              plan_refusal("bound managed-parent plan is stale or belongs to another provider"));
    provider.fresh = true;
    EXPECT_EQ(owner.execute(bound).value().size(), 2u);
    // A count of one shows that the earlier stale attempt was turned away before it reached the
    // provider.
    EXPECT_EQ(provider.executions, 1);
    // A zero instance is refused with its own error, ahead of the comparison with the instance in
    // the bound plan. Binding applies the same rule.
    other.instance = {};
    EXPECT_EQ(ManagedParentBootstrapOwnerV1(other).execute(bound).error(),
              provider_refusal("provider instance binding must be nonzero"));
    EXPECT_EQ(ManagedParentBootstrapOwnerV1(other).bind(bound.admitted, plan).error(),
              provider_refusal("provider instance binding must be nonzero"));
}

TEST(ManagedParentPlan, ScheduledDepthsReproduceTheAdmittedPlan) {
    FakeProvider provider;
    provider.observations = {observed(merge_spec, 1), observed(stash_spec, 1)};
    const auto action = merge_start();
    auto plan = ManagedParentBootstrapOwnerV1(provider).preflight_checked(action).value();
    const auto admitted = admitted_for(action, plan);
    auto pins = scheduled_depths(action.parents, admitted.schedule);
    // The depth at admission is recovered as path length minus scheduled components: 2 - 1 for the
    // merge and 3 - 2 for the stash, hence 1 and 1.
    EXPECT_EQ(pins, (std::vector<std::optional<std::uint64_t>>{1, 1}));

    // Only the stash was missing at admission: the merge records spec is observed as it stands.
    FakeProvider partly = provider;
    // At depth 2 the merge path is complete and gets no row in the schedule. Its place in the
    // result is kept by an empty entry, so the entries still line up with the specs of the
    // request.
    partly.observations[0] = observed(merge_spec, 2);
    auto smaller = ManagedParentBootstrapOwnerV1(partly).preflight_checked(action).value();
    EXPECT_EQ(scheduled_depths(action.parents, admitted_for(action, smaller).schedule),
              (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1}));
}

}  // namespace
}  // namespace qvt::checked::control
