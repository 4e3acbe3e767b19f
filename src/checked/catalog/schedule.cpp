/*
 * Turns a list of managed bootstrap inputs into a schedule that gives each one a consecutive range
 * of component ordinals and generations, then binds the result with SHA-256 digests over its CBOR
 * form. Control runs through try_new: bounds and duplicate checks come first, then one pass lays
 * out the ranges, then the plan digest is set, and last the schedule digest, which covers it.
 * rows_array serves both digest_schedule_rows and the schedule's own map, so a change to its
 * encoding changes both digests.
 */
#include "checked/catalog/schedule.hpp"

#include <algorithm>
#include <set>

namespace qvt::checked::catalog {
namespace {

using cbor::Cbor;

constexpr std::size_t max_rows = 8;
constexpr std::uint64_t max_components = 8;
// Matches the largest layout the other two limits allow: 8 rows sharing 8 components use 2 * 8 + 8
// = 24 generations. Raising either of them means raising this one too.
constexpr std::uint64_t max_generations = 24;

// Encodes the row digest and the component count. The start ordinals, generations and bootstrap
// ordinal follow from these counts and the row order, so the order of `rows` is part of what gets
// hashed.
Cbor rows_array(std::span<const ManagedBootstrapRowV1> rows) {
    Cbor::Array out;
    for (const auto& row : rows) {
        out.push_back(Cbor::map({{1, Cbor::bytes(Bytes(row.row_digest.begin(), row.row_digest.end()))},
                                 {2, Cbor::integer(static_cast<std::int64_t>(row.component_end - row.first_component_ordinal))}}));
    }
    return Cbor::array(std::move(out));
}

}  // namespace

Digest32 digest_schedule_rows(std::span<const ManagedBootstrapRowV1> rows) {
    return sha256_of(cbor::encode(rows_array(rows)));
}

std::expected<ActionScheduleV1, ScheduleErrorV1> ActionScheduleV1::try_new(std::uint64_t capacity,
                                                                           std::span<const ManagedBootstrapInputV1> inputs,
                                                                           CleanupAliasSetV1 aliases,
                                                                           const std::optional<Digest32>& rows_digest,
                                                                           bool sort) {
    if (capacity > schedule_capacity_bound || inputs.size() > max_rows) return std::unexpected(ScheduleErrorV1::OutOfBounds);
    std::vector<ManagedBootstrapInputV1> ordered(inputs.begin(), inputs.end());
    // Sorting makes the row order, and so the digests, independent of the caller's order. Without
    // it the caller's order is kept.
    if (sort) {
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.row_digest < b.row_digest; });
    }
    std::set<Digest32> keys;
    for (const auto& input : ordered) keys.insert(input.row_digest);
    if (keys.size() < ordered.size()) return std::unexpected(ScheduleErrorV1::DuplicateParent);
    std::uint64_t total = 0;
    for (const auto& input : ordered) {
        // Checked addition keeps huge counts from wrapping to a small total that would pass the
        // limit below.
        if (__builtin_add_overflow(total, input.component_count, &total)) return std::unexpected(ScheduleErrorV1::Overflow);
    }
    if (total > max_components) return std::unexpected(ScheduleErrorV1::OutOfBounds);

    ActionScheduleV1 schedule;
    schedule.capacity = capacity;
    schedule.cleanup_aliases = aliases;
    schedule.component_total = total;
    std::uint64_t component = 0;
    std::uint64_t generation = 0;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const std::uint64_t n = ordered[i].component_count;
        ManagedBootstrapRowV1 row;
        row.row_digest = ordered[i].row_digest;
        row.first_component_ordinal = component;
        row.component_end = component + n;
        row.first_generation = generation;
        // A row of n components takes 2n + 1 generations, so a row with none still takes one.
        // Counts 2 and 0 give component ranges [0, 2) and [2, 2), and generation ranges [0, 5) and
        // [5, 6).
        row.generation_end = generation + 2 * n + 1;
        row.bootstrap_ordinal = static_cast<std::uint8_t>(i);
        component = row.component_end;
        generation = row.generation_end;
        schedule.rows.push_back(row);
    }
    schedule.generation_total = generation;
    if (generation > max_generations) return std::unexpected(ScheduleErrorV1::OutOfBounds);
    schedule.plan_digest = rows_digest ? *rows_digest : digest_schedule_rows(schedule.rows);
    // Must stay last: digest_material reads the capacity, rows, aliases and plan digest set above.
    schedule.schedule_digest = sha256_of(schedule.digest_material());
    return schedule;
}

std::expected<ActionScheduleV1, ScheduleErrorV1> ActionScheduleV1::try_from_managed_plan(
    std::uint64_t capacity, std::span<const ManagedBootstrapInputV1> plan_rows, const Digest32& plan_digest,
    CleanupAliasSetV1 aliases) {
    return try_new(capacity, plan_rows, aliases, plan_digest, false);
}

Cbor ActionScheduleV1::to_cbor_with_digest(std::span<const std::uint8_t> digest) const {
    Cbor::Array aliases;
    for (std::uint8_t alias = 0; alias < 3; ++alias) {
        // Writes set bits as their positions in ascending order, so bits 0x05 becomes [0, 2].
        if ((cleanup_aliases.bits & (1u << alias)) != 0) aliases.push_back(Cbor::integer(alias));
    }
    return Cbor::map({{1, Cbor::integer(static_cast<std::int64_t>(capacity))},
                      {2, rows_array(rows)},
                      {3, Cbor::array(std::move(aliases))},
                      {4, Cbor::bytes(Bytes(digest.begin(), digest.end()))},
                      {5, Cbor::bytes(Bytes(plan_digest.begin(), plan_digest.end()))}});
}

Bytes ActionScheduleV1::digest_material() const { return cbor::encode(to_cbor_with_digest({})); }

}  // namespace qvt::checked::catalog
