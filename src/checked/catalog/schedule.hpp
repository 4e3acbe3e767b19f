#pragma once

// An action's reserved capacity: the managed parents it may bootstrap with the generation and
// component-ordinal ranges assigned to each, the cleanup aliases it will need, and the digests
// that bind them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "cbor/cbor.hpp"
#include "checked/catalog/codec.hpp"

namespace qvt::checked::catalog {

struct ManagedBootstrapInputV1 {
    Digest32 row_digest{};
    std::uint64_t component_count = 0;
};

struct ManagedBootstrapRowV1 {
    Digest32 row_digest{};
    std::uint64_t first_generation = 0;
    std::uint64_t generation_end = 0;  // half-open
    std::uint64_t first_component_ordinal = 0;
    std::uint64_t component_end = 0;  // half-open
    std::uint8_t bootstrap_ordinal = 0;
    friend bool operator==(const ManagedBootstrapRowV1&, const ManagedBootstrapRowV1&) = default;
};

// Bit 0x01 the retired source alias, 0x02 the goal alias, 0x04 the authority alias.
struct CleanupAliasSetV1 {
    std::uint8_t bits = 0;
    friend bool operator==(CleanupAliasSetV1, CleanupAliasSetV1) = default;
};

enum class ScheduleErrorV1 : std::uint8_t { OutOfBounds = 0, DuplicateParent = 2, Overflow = 3 };

inline constexpr std::uint64_t schedule_capacity_bound = 64;

struct ActionScheduleV1 {
    std::vector<ManagedBootstrapRowV1> rows;
    std::uint64_t capacity = 0;
    std::uint64_t component_total = 0;
    std::uint64_t generation_total = 0;
    Digest32 plan_digest{};
    Digest32 schedule_digest{};
    CleanupAliasSetV1 cleanup_aliases;

    // `rows_digest` becomes the plan digest; without one the rows' own digest is used.
    [[nodiscard]] static std::expected<ActionScheduleV1, ScheduleErrorV1> try_new(
        std::uint64_t capacity, std::span<const ManagedBootstrapInputV1> inputs, CleanupAliasSetV1 aliases,
        const std::optional<Digest32>& rows_digest, bool sort);
    // The plan's rows in plan order, the plan digest stored as `plan_digest`.
    [[nodiscard]] static std::expected<ActionScheduleV1, ScheduleErrorV1> try_from_managed_plan(
        std::uint64_t capacity, std::span<const ManagedBootstrapInputV1> plan_rows, const Digest32& plan_digest,
        CleanupAliasSetV1 aliases);

    // The five-key map with `digest` in key 4.
    [[nodiscard]] cbor::Cbor to_cbor_with_digest(std::span<const std::uint8_t> digest) const;
    // The canonical bytes `schedule_digest` is the SHA-256 of (key 4 empty).
    [[nodiscard]] Bytes digest_material() const;

    friend bool operator==(const ActionScheduleV1&, const ActionScheduleV1&) = default;
};

// SHA-256 of the canonical array of {1: row digest, 2: component count} maps.
[[nodiscard]] Digest32 digest_schedule_rows(std::span<const ManagedBootstrapRowV1> rows);

}  // namespace qvt::checked::catalog
