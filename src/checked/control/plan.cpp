/*
 * Turns provider observations into a sealed plan and later ties that plan to an admitted action.
 * seal_plan checks the observations against the request's specs, makes a row for each parent with
 * components still missing, hashes the result and derives schedule inputs from the rows. bind_plan
 * rebuilds a schedule from those inputs and accepts the admitted one on exact equality, so row
 * order and digest layout must stay stable between the two. scheduled_depths runs the other way,
 * from an admitted schedule back to the depths its rows were planned from.
 */
#include "checked/control/plan.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "checked/catalog/path.hpp"

namespace qvt::checked::control {

namespace {

// Caps the missing components summed over the rows of a plan; managed_parent_depth_bound caps a
// single row.
constexpr std::uint64_t aggregate_component_bound = 8;

// Collects the bytes a digest covers. Variable-length values carry a length prefix and fixed-width
// ones do not, so the components `ab`, `c` and `a`, `bc` give different bytes. Changing the order
// or width of a field changes the digests built from it, and a plan would then no longer match a
// schedule admitted before the change.
class DigestStream {
public:
    explicit DigestStream(std::string_view domain) {
        out_.insert(out_.end(), domain.begin(), domain.end());
        // The zero byte ends the label, so a label that is a prefix of another cannot run into the
        // data after it.
        out_.push_back(0x00);
    }
    DigestStream& u64(std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
        return *this;
    }
    DigestStream& byte(std::uint8_t value) {
        out_.push_back(value);
        return *this;
    }
    DigestStream& digest(const Digest32& value) {
        out_.insert(out_.end(), value.begin(), value.end());
        return *this;
    }
    DigestStream& byte_string(std::span<const std::uint8_t> value) {
        u64(value.size());
        out_.insert(out_.end(), value.begin(), value.end());
        return *this;
    }
    DigestStream& components(const std::vector<AsciiComponent>& list) {
        u64(list.size());
        for (const auto& c : list) {
            const auto& text = c.text();
            byte_string(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        }
        return *this;
    }
    DigestStream& identity(const DurableObjectIdentityV1& value) { return byte_string(value.encode_canonical()); }
    CheckedFsResult<void> canonical_path(const std::vector<CanonicalComponent>& path) {
        // An observation without an ancestor is refused by the ownership check that follows the
        // digest; until then it frames as an empty string.
        if (path.empty()) {
            u64(0);
            return {};
        }
        auto durable = catalog::DurablePathV1::from_live(path);
        if (!durable) return std::unexpected(durable.error());
        byte_string(durable->encode_canonical());
        return {};
    }
    [[nodiscard]] Digest32 finish() const { return catalog::sha256_of(out_); }

private:
    Bytes out_;
};

bool same_prefix(const std::vector<AsciiComponent>& a, const std::vector<AsciiComponent>& b, std::size_t length) {
    // Must come first: the iterators below would run past the end of a shorter list.
    if (a.size() < length || b.size() < length) return false;
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(length), b.begin());
}

}  // namespace

CheckedFsError plan_refusal(std::string detail) {
    return CheckedFsError::ambiguous("managed-parent plan", std::move(detail));
}

CheckedFsError provider_refusal(std::string detail) {
    return CheckedFsError::ambiguous("managed-parent provider", std::move(detail));
}

Digest32 spec_digest(const ManagedParentSpec& spec) {
    return DigestStream("qvt-managed-parent-spec-v1").byte(purpose_byte(spec.purpose)).components(spec.components).finish();
}

CheckedFsResult<Digest32> observations_digest(const ManagedParentBootstrapRequest& request,
                                              const std::vector<ManagedParentObservationV1>& observations) {
    DigestStream stream("qvt-managed-parent-observations-v1");
    stream.u64(observations.size());
    // Stops at the shorter list so that neither index runs out; the hashed count is still the
    // number of observations. Purpose and components are taken from the spec, so a different
    // purpose reported by the provider does not show in this digest, and seal_plan compares it
    // separately.
    for (std::size_t i = 0; i < observations.size() && i < request.specs.size(); ++i) {
        const auto& spec = request.specs[i];
        const auto& seen = observations[i];
        stream.byte(purpose_byte(spec.purpose)).components(spec.components).u64(seen.retained_depth);
        stream.identity(seen.retained_identity).byte(seen.retained_mode);
        if (auto path = stream.canonical_path(seen.retained_path); !path) return std::unexpected(path.error());
    }
    return stream.finish();
}

// Leaves out plan.plan_digest, which receives the result, and also purpose_set and
// schedule_inputs, which seal_plan derives from the same specs and rows. The rows must be complete
// before the call.
CheckedFsResult<Digest32> plan_digest(const ManagedParentPlanV1& plan) {
    DigestStream stream("qvt-managed-parent-plan-v1");
    stream.digest(plan.provider_instance).digest(plan.action_digest).digest(plan.owner_binding);
    stream.u64(plan.request_purposes.size());
    for (auto purpose : plan.request_purposes) stream.byte(purpose);
    stream.digest(plan.observations_digest).u64(plan.rows.size());
    for (const auto& row : plan.rows) {
        stream.u64(row.request_index).byte(purpose_byte(row.purpose)).u64(row.retained_depth);
        stream.identity(row.retained_identity).byte(row.retained_mode);
        if (auto path = stream.canonical_path(row.retained_path); !path) return std::unexpected(path.error());
        stream.components(row.components).components(row.missing_components).digest(row.spec_digest);
    }
    return stream.finish();
}

// da and db run over the zero-based positions each row would create. Sharing the first min(da, db)
// + 1 names means the shallower of the two directories lies on both paths. With `.qvt/merge` and
// `.qvt/stash/bundles` both retained at depth 1, the pairs (1, 1) and (1, 2) compare two names,
// `merge` differs from `stash`, and the result is false.
bool rows_overlap(const ManagedParentPlanRowV1& a, const ManagedParentPlanRowV1& b) {
    for (auto da = a.retained_depth; da < a.components.size(); ++da) {
        for (auto db = b.retained_depth; db < b.components.size(); ++db) {
            if (same_prefix(a.components, b.components, static_cast<std::size_t>(std::min(da, db)) + 1)) return true;
        }
    }
    return false;
}

std::optional<std::vector<ManagedBootstrapInputV1>> schedule_inputs(const std::vector<ManagedParentPlanRowV1>& rows) {
    std::vector<ManagedBootstrapInputV1> inputs;
    inputs.reserve(rows.size());
    for (const auto& row : rows) {
        const auto count = row.missing_components.size();
        // One row out of range voids the whole list. seal_plan keeps zero counts out by skipping
        // parents that are fully resident.
        if (count < 1 || count > managed_parent_depth_bound) return std::nullopt;
        inputs.push_back({row.spec_digest, count});
    }
    return inputs;
}

CheckedFsResult<ManagedParentPlanV1> seal_plan(const CheckedManagedActionV1& action, const Digest32& provider_instance,
                                               const std::vector<ManagedParentObservationV1>& observations) {
    const auto& request = action.request;
    const auto& parents = action.parents;
    ManagedParentPlanV1 plan;
    plan.action_digest = action_digest(request);
    plan.owner_binding = request.owner_binding;
    if (parents.prerequisite.tag == 2) {
        if (parents.prerequisite.owner_digest != request.owner_binding || parents.prerequisite.source_digest == Digest32{}) {
            return std::unexpected(CheckedFsError::ambiguous(
                "managed-parent request", "archive source prerequisite belongs to another durable merge owner"));
        }
    }
    if (provider_instance == Digest32{}) return std::unexpected(provider_refusal("provider instance binding must be nonzero"));
    plan.provider_instance = provider_instance;
    // Equal counts are needed before the two lists are indexed together below.
    if (observations.size() != parents.specs.size()) {
        return std::unexpected(plan_refusal("provider returned a partial managed-parent plan"));
    }
    auto observed = observations_digest(parents, observations);
    if (!observed) return std::unexpected(observed.error());
    plan.observations_digest = *observed;
    // Records each requested purpose, even one whose parent is resident and gets no row, so the
    // plan digest covers the whole request.
    for (const auto& spec : parents.specs) plan.request_purposes.push_back(purpose_byte(spec.purpose));
    plan.purpose_set = purpose_bits(parents);

    for (std::size_t i = 0; i < parents.specs.size(); ++i) {
        const auto& spec = parents.specs[i];
        const auto& seen = observations[i];
        const auto count = spec.components.size();
        // The depth limit also guards the indexing below: the path length must equal the depth,
        // which is at most count, so spec.components[k] stays in range.
        if (seen.purpose != spec.purpose || seen.retained_depth > count) {
            return std::unexpected(plan_refusal("provider plan is reordered, different, or exceeds the fixed path"));
        }
        // `.qvt/merge/done` builds on `.qvt/merge`, which only purpose 0 may create.
        const std::uint64_t least = spec.purpose == ManagedParentPurpose::MergeArchive ? 2 : 1;
        bool owned = seen.retained_depth >= least && seen.retained_path.size() == seen.retained_depth;
        for (std::size_t k = 0; owned && k < seen.retained_path.size(); ++k) {
            owned = seen.retained_path[k].component == spec.components[k];
        }
        if (!owned) {
            return std::unexpected(plan_refusal("provider retained prefix violates the purpose ownership policy"));
        }
        // A fully resident parent gets no row. If this holds for all specs, the plan is sealed
        // with zero rows; derive_new_reservation answers that with a null reservation for a
        // parent-only action, and bind_plan refuses it.
        if (seen.retained_depth == count) continue;
        // request_index counts specs, not rows. If `.qvt/merge` is resident and
        // `.qvt/stash/bundles` is seen at depth 1, the first row has index 1 and misses `stash`
        // and `bundles`.
        ManagedParentPlanRowV1 row{
            .request_index = i,
            .purpose = spec.purpose,
            .retained_depth = seen.retained_depth,
            .retained_identity = seen.retained_identity,
            .retained_mode = seen.retained_mode,
            .retained_path = seen.retained_path,
            .components = spec.components,
            .missing_components = {spec.components.begin() + static_cast<std::ptrdiff_t>(seen.retained_depth),
                                   spec.components.end()},
            .spec_digest = spec_digest(spec),
        };
        plan.rows.push_back(std::move(row));
    }
    // Row a is compared with the later rows before its count is added. In a merge start with just
    // `.qvt` present, the rows miss 1 and 2 components, so the total is 3.
    std::uint64_t missing = 0;
    for (std::size_t a = 0; a < plan.rows.size(); ++a) {
        for (std::size_t b = a + 1; b < plan.rows.size(); ++b) {
            if (rows_overlap(plan.rows[a], plan.rows[b])) {
                return std::unexpected(plan_refusal("managed-parent rows claim overlapping physical components"));
            }
        }
        missing += plan.rows[a].missing_components.size();
    }
    if (missing > aggregate_component_bound) {
        return std::unexpected(plan_refusal("managed-parent plan exceeds the aggregate component bound"));
    }
    // Sealing follows the last change to the rows. The schedule inputs then carry the same digest,
    // which bind_plan expects to find in the admitted schedule.
    auto sealed = plan_digest(plan);
    if (!sealed) return std::unexpected(sealed.error());
    plan.plan_digest = *sealed;
    auto inputs = schedule_inputs(plan.rows);
    if (!inputs) return std::unexpected(plan_refusal("managed-parent plan cannot be scheduled"));
    plan.schedule_inputs = {std::move(*inputs), plan.plan_digest};
    return plan;
}

CheckedFsResult<BoundManagedParentPlanV1> bind_plan(const AdmittedActionV1& admitted, const ManagedParentPlanV1& plan,
                                                    const Digest32& provider_instance) {
    if (provider_instance == Digest32{}) return std::unexpected(provider_refusal("provider instance binding must be nonzero"));
    const auto& schedule = admitted.schedule;
    if (provider_instance != plan.provider_instance || admitted.action_digest != plan.action_digest ||
        admitted.owner_digest != plan.owner_binding || plan.rows.empty() || schedule.plan_digest != plan.plan_digest ||
        schedule.rows.size() != plan.rows.size()) {
        return std::unexpected(plan_refusal("managed-parent plan does not match the admitted action"));
    }
    // Takes capacity and cleanup aliases from the admitted schedule because the plan holds
    // neither, so the comparison tests the rows and the ranges assigned to them.
    auto rebuilt = ActionScheduleV1::try_from_managed_plan(schedule.capacity, plan.schedule_inputs.inputs,
                                                           plan.plan_digest, schedule.cleanup_aliases);
    if (!rebuilt) return std::unexpected(plan_refusal("managed-parent plan cannot reproduce resident schedule"));
    if (*rebuilt != schedule) {
        return std::unexpected(plan_refusal("managed-parent rows or assigned ranges differ from the resident schedule"));
    }
    BoundManagedParentPlanV1 bound{admitted, plan, {}, provider_instance};
    bound.rows.reserve(plan.rows.size());
    for (const auto& row : plan.rows) {
        auto scheduled = std::find_if(schedule.rows.begin(), schedule.rows.end(),
                                      [&](const auto& s) { return s.row_digest == row.spec_digest; });
        if (scheduled == schedule.rows.end()) return std::unexpected(plan_refusal("scheduled managed-parent row is missing"));
        // The range is half open: first 3 and end 5 hold two components. A reversed range counts
        // as 0 instead of wrapping the unsigned subtraction, and 0 cannot match a sealed row,
        // which misses at least one component.
        const auto length =
            scheduled->component_end < scheduled->first_component_ordinal
                ? 0
                : scheduled->component_end - scheduled->first_component_ordinal;
        if (length != row.missing_components.size()) {
            return std::unexpected(plan_refusal("scheduled managed-parent component range differs from the plan"));
        }
        bound.rows.push_back({row, scheduled->first_generation, scheduled->generation_end,
                              scheduled->first_component_ordinal, scheduled->component_end,
                              scheduled->bootstrap_ordinal});
    }
    return bound;
}

std::vector<std::optional<std::uint64_t>> scheduled_depths(const ManagedParentBootstrapRequest& request,
                                                           const ActionScheduleV1& schedule) {
    std::vector<std::optional<std::uint64_t>> depths;
    depths.reserve(request.specs.size());
    for (const auto& spec : request.specs) {
        const auto digest = spec_digest(spec);
        auto row = std::find_if(schedule.rows.begin(), schedule.rows.end(),
                                [&](const auto& s) { return s.row_digest == digest; });
        std::optional<std::uint64_t> depth;
        if (row != schedule.rows.end() && row->component_end >= row->first_component_ordinal) {
            const auto missing = row->component_end - row->first_component_ordinal;
            // The upper limit keeps the subtraction from wrapping. `.qvt/stash/bundles` has three
            // components, so a range of two gives depth 1 even if `stash` exists by now; a range
            // of zero or four leaves the entry empty.
            if (missing >= 1 && missing <= spec.components.size()) depth = spec.components.size() - missing;
        }
        depths.push_back(depth);
    }
    return depths;
}

}  // namespace qvt::checked::control
