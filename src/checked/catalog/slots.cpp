/*
 * Formats the names of catalog root rows and action slot files, and sorts any name found at the
 * root into one class. Formatting and classification share one table of fixed names, and enum
 * values index the tables, so both the order and the spelling of the entries matter.
 * Classification is a chain of ordered checks: encoding, length, exact fixed names, near misses of
 * those, then action rows. A name that resembles the protocol's but is not exact becomes Reserved
 * with a detail, and what remains is Foreign.
 */
#include "checked/catalog/slots.hpp"

#include <algorithm>
#include <limits>

#include "base/hex.hpp"

namespace qvt::checked::catalog {
namespace {

// Indexed by InfrastructureSlotV1, and classify casts a position back to that enum, so the order
// must follow the enumerator values. Each entry must end in a three-byte version such as "-v1",
// because classify cuts three bytes off to get the stem.
constexpr std::array<std::string_view, infrastructure_slot_count> fixed_names = {
    "catalog-format-v1",  "catalog-anchor-a-v1",          "catalog-anchor-b-v1",
    "roaming-anchor-home-v1", "retired-actions-v1",       "retired-actions-descriptor-v1",
    "catalog-bootstrap-retired-v1", "action-admission-active-v1", "action-admission-scratch-v1",
    "action-admission-staging-v1"};

// In the declaration order of FixedActionSlotV1, whose values index this table.
constexpr std::array<std::string_view, 13> fixed_slot_texts = {
    "reservation", "authority", "source-payload", "goal-payload", "authority-scratch", "goal-scratch",
    "record-scratch", "barrier-intent-scratch", "bootstrap-intent-scratch", "retired-source-alias",
    "retired-goal-alias", "retired-authority-alias", "cleanup-worklist"};

// OrdinalSlotKindV1 starts at 1, so the empty first entry keeps each prefix at the index of its
// kind.
constexpr std::array<std::string_view, 7> ordinal_prefixes = {
    "", "barrier-intent-active-", "barrier-intent-retired-", "retired-roaming-anchor-alias-",
    "bootstrap-intent-active-", "bootstrap-intent-retired-", "retired-bootstrap-marker-"};

// The stems that make a name protocol-shaped; the others begin with one of these.
constexpr std::array<std::string_view, 7> shaped_prefixes = {
    "action-", "catalog-format", "catalog-anchor-a", "catalog-anchor-b", "roaming-anchor-home", "retired-actions",
    "catalog-bootstrap-retired"};

// Takes a position in fixed_names: 4 and 6 are retirement rows, 8 and 9 transient admission rows.
// The others, 5 and 7 among them, are Infrastructure.
RowClassKind class_of_slot(std::size_t slot) {
    switch (slot) {
        case 4:
        case 6: return RowClassKind::Retirement;
        case 8:
        case 9: return RowClassKind::AdmissionTransient;
        default: return RowClassKind::Infrastructure;
    }
}

CatalogRootRowClassV1 reserved(ReservedRowDetailV1 detail) {
    return CatalogRootRowClassV1{RowClassKind::Reserved, std::nullopt, std::nullopt, detail};
}

}  // namespace

std::string_view infrastructure_name(InfrastructureSlotV1 slot) { return fixed_names[static_cast<std::size_t>(slot)]; }

std::string action_digest_hex(const Digest32& digest) { return base::hex_lower(digest); }

std::string root_entry_name(const RootEntryNameV1& entry) {
    if (const auto* slot = std::get_if<InfrastructureSlotV1>(&entry)) return std::string(infrastructure_name(*slot));
    return "action-" + action_digest_hex(std::get<Digest32>(entry)) + "-v1";
}

std::string action_slot_name(const ActionSlotV1& slot, const Digest32& action_digest) {
    std::string text;
    if (const auto* fixed = std::get_if<FixedActionSlotV1>(&slot)) {
        text = fixed_slot_texts[static_cast<std::size_t>(*fixed)];
    } else {
        const auto& ordinal = std::get<OrdinalSlotV1>(slot);
        std::string digits = std::to_string(ordinal.ordinal);
        // Pads to at least two digits: 3 becomes "03", 12 stays "12", and 200 keeps its three
        // digits.
        if (digits.size() < 2) digits.insert(0, "0");
        text = std::string(ordinal_prefixes[static_cast<std::size_t>(ordinal.kind)]) + digits;
    }
    return "action-" + action_digest_hex(action_digest) + "-" + text + "-v1";
}

std::expected<Digest32, ReservedRowDetailV1> parse_action_digest(std::string_view text) {
    // Length is tested before the digits, so a short text with bad characters reports
    // DigestLength, not DigestHex.
    if (text.size() != 64) return std::unexpected(ReservedRowDetailV1::DigestLength);
    Digest32 out{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        std::uint8_t value = 0;
        if (c >= '0' && c <= '9') {
            value = static_cast<std::uint8_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = static_cast<std::uint8_t>(c - 'a' + 10);
        } else {
            // Uppercase digits land here as well, which leaves each digest a single accepted
            // spelling.
            return std::unexpected(ReservedRowDetailV1::DigestHex);
        }
        // Even positions fill the high half of a byte and odd ones the low half: "a3" gives 0xa0,
        // then 0xa3.
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (i % 2 == 0 ? value << 4 : value));
    }
    return out;
}

CatalogRootRowClassV1 CatalogRootRowClassV1::classify(std::string_view name) {
    // Worked out first because the byte and length refusals below use it to choose between
    // Reserved and Foreign.
    const bool shaped = std::any_of(shaped_prefixes.begin(), shaped_prefixes.end(),
                                    [&](std::string_view prefix) { return name.starts_with(prefix); });
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass as ASCII.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return shaped ? reserved(ReservedRowDetailV1::NonAscii) : CatalogRootRowClassV1{};
    }
    if (name.size() > 255) return shaped ? reserved(ReservedRowDetailV1::TooLong) : CatalogRootRowClassV1{};
    for (std::size_t slot = 0; slot < fixed_names.size(); ++slot) {
        if (name == fixed_names[slot]) {
            return CatalogRootRowClassV1{class_of_slot(slot), static_cast<InfrastructureSlotV1>(slot), std::nullopt,
                                         std::nullopt};
        }
    }
    // 14 is the length of the shortest stem, "catalog-format", so a shorter name cannot match one.
    if (name.size() >= 14) {
        for (const std::string_view fixed : fixed_names) {
            // Exact names have already returned, so a stem match here is a near miss:
            // "catalog-format-v2" is VersionSuffix and "catalog-formats" is Unversioned. Running
            // before the action branch keeps "action-admission-active" from being read as an
            // action row.
            if (name.starts_with(fixed.substr(0, fixed.size() - 3))) {
                return reserved(name.find("-v") != std::string_view::npos ? ReservedRowDetailV1::VersionSuffix
                                                                          : ReservedRowDetailV1::Unversioned);
            }
        }
    }
    if (name.starts_with("action-")) {
        // 10 is "action-" plus "-v1". Without the size test "action-v1", whose two parts share a
        // hyphen, would make name.size() - 10 wrap. A full action row is 74 bytes, and
        // "action--v1" yields an empty digest text and DigestLength.
        if (name.size() >= 10 && name.ends_with("-v1")) {
            const auto digest = parse_action_digest(name.substr(7, name.size() - 10));
            if (!digest) return reserved(digest.error());
            return CatalogRootRowClassV1{RowClassKind::Action, std::nullopt, *digest, std::nullopt};
        }
        return reserved(ReservedRowDetailV1::VersionSuffix);
    }
    return CatalogRootRowClassV1{};
}

void CatalogRootRowCensusV1::add(RowClassKind kind) {
    std::uint64_t& count = counts[static_cast<std::size_t>(kind)];
    // Holds at the maximum instead of wrapping to zero.
    if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

}  // namespace qvt::checked::catalog
