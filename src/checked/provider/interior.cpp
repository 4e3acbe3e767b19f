/*
 * Reads a catalog directory into a bounded, sorted observation and judges from it how far the
 * catalog is built. observe_catalog_interior gives each name a slot or an action digest through
 * exact_row, examines what sits in the slots and refuses unknown names and duplicates. The judging
 * functions work on that observation without touching the disk: staging_plan picks the next step
 * for an unfinished catalog, completed_issue accepts a finished one, and retired_record decodes
 * the bootstrap record kept inside. The first two derive the expected infrastructure record from
 * the identities of the objects found and compare the files with its bytes.
 */
#include "checked/provider/interior.hpp"

#include <algorithm>

namespace qvt::checked::provider {

using catalog::CatalogRootRowClassV1;
using catalog::HostPlatform;
using catalog::RowClassKind;
using filesystem::FsKind;
using Fact = RawCatalogInteriorFactV1;

namespace {

CheckedFsError interior_bound_error() {
    return CheckedFsError::unsupported(filesystem::PlatformCapability::PrivateNamespaceCollisionScan,
                                       "catalog interior exceeds the frozen root-entry bound");
}

bool interior_is_ascii(std::string_view name) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison.
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Null stands for three cases: no row, a row that isn't a file, and a file too long to be read.
// Callers that must tell absence from the others check the row first. The pointer leads into the
// row and lasts as long as the observation.
const Bytes* file_content(const RawCatalogInteriorRowV1* row) {
    if (row == nullptr) return nullptr;
    const auto* file = std::get_if<Fact::File>(&row->fact.value);
    if (file == nullptr || !file->content) return nullptr;
    return &*file->content;
}

bool content_is(const RawCatalogInteriorRowV1* row, std::string_view text) {
    const Bytes* content = file_content(row);
    return content != nullptr && catalog::same_bytes(*content, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Absent, Other, or the prefix class of a row's content against an anchor text.
ExpectedSlotState anchor_state(const RawCatalogInteriorRowV1* row, std::string_view text) {
    // Absence is settled before the content is fetched, because file_content returns null for a
    // missing row and for an unusable one alike.
    if (row == nullptr) return ExpectedSlotState::Absent;
    const Bytes* content = file_content(row);
    if (content == nullptr) return ExpectedSlotState::Other;
    const auto cls = catalog::classify_expected_prefix(
        *content, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The cast carries the class over by number, so the two enums must number their shared classes
    // alike.
    return static_cast<ExpectedSlotState>(static_cast<std::uint8_t>(cls));
}

// Picks the field by whether the alternative has one, so a fact without a durable identity gives
// null, as a missing row does. The pointer leads into the row.
const DurableObjectIdentityV1* durable_of(const RawCatalogInteriorRowV1* row) {
    if (row == nullptr) return nullptr;
    return std::visit(
        [](const auto& fact) -> const DurableObjectIdentityV1* {
            if constexpr (requires { fact.durable_identity; }) {
                return &fact.durable_identity;
            } else {
                return nullptr;
            }
        },
        row->fact.value);
}

StagingPlan plan_of(StagingPlan::Kind kind, bool create = false, std::optional<InfrastructureRecordV1> record = {}) {
    return StagingPlan{kind, create, std::move(record)};
}

}  // namespace

// Packs kind, device and inode, both numbers with the high byte first. Byte 0 is 3 for a link and
// 4 for the rest, bytes 1 to 8 hold the device and 9 to 16 the inode. Device 0x0102 puts 1 in byte
// 7 and 2 in byte 8. The content of the object has no part in it.
Fingerprint fingerprint_of(bool symlink, const filesystem::FsMetadata& metadata) {
    Fingerprint out{};
    out[0] = symlink ? 3 : 4;
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(metadata.identity.device >> (56 - 8 * i));
        out[static_cast<std::size_t>(9 + i)] = static_cast<std::uint8_t>(metadata.identity.inode >> (56 - 8 * i));
    }
    return out;
}

// Returns the first match, which is the sole one after observe_catalog_interior, since that
// refuses two rows for a slot. Null means the slot is empty.
const RawCatalogInteriorRowV1* RawCatalogInteriorObservationV1::row(InfrastructureSlotV1 slot) const {
    for (const auto& entry : rows) {
        if (entry.slot == slot) return &entry;
    }
    return nullptr;
}

// Has three outcomes: an error if a read fails, an empty optional if the file is longer than the
// limit, and otherwise the bytes. An empty file gives empty bytes, not an empty optional.
CheckedFsResult<std::optional<Bytes>> read_bounded_with(filesystem::FsFile& file, std::size_t limit,
                                                        std::string_view step) {
    Bytes out;
    out.reserve(limit);
    std::array<std::uint8_t, 4096> chunk{};
    while (out.size() <= limit) {
        // Asks for up to one byte beyond the limit, which is how an overlong file shows itself.
        // With limit 10, a file of 10 bytes is followed by a request for 1 that returns 0 and is
        // accepted; a file of 11 fills that byte and is given up without reading the rest.
        const std::size_t want = std::min(chunk.size(), limit + 1 - out.size());
        auto read = file.read(std::span(chunk.data(), want));
        if (!read) return std::unexpected(CheckedFsError::io(std::string(step), read.error()));
        if (*read == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
    }
    if (out.size() > limit) return std::optional<Bytes>();
    return std::optional<Bytes>(std::move(out));
}

// Accepts a fixed slot name in its exact spelling or the name of an action; other names are
// errors. The fixed names are tried first under the directory's case rule, so a name that differs
// from one in case alone is refused where the file system would treat them as the same.
CheckedFsResult<CatalogRootRowClassV1> exact_row(std::string_view name, bool case_insensitive) {
    for (std::size_t slot = 0; slot < catalog::infrastructure_slot_count; ++slot) {
        const std::string_view fixed = catalog::infrastructure_name(static_cast<InfrastructureSlotV1>(slot));
        auto matches = native_name_matches_ascii(name, fixed, case_insensitive);
        if (!matches) return std::unexpected(matches.error());
        if (*matches) {
            if (name == fixed) return CatalogRootRowClassV1::classify(fixed);
            return std::unexpected(
                CheckedFsError::ambiguous("catalog interior", "platform-equivalent infrastructure alias is noncanonical"));
        }
    }
    // A name with non-ASCII bytes is classified as an empty name, so those bytes don't reach the
    // classifier. Whatever isn't an action after this has no place in the catalog.
    const CatalogRootRowClassV1 cls = CatalogRootRowClassV1::classify(interior_is_ascii(name) ? name : std::string_view());
    if (cls.kind == RowClassKind::Action) return cls;
    return std::unexpected(CheckedFsError::ambiguous("catalog interior", "catalog directory contains an unowned child"));
}

// Returns the number of action rows first and of other entries second. Foreign names are counted,
// not refused; it is for the callers to decide what they mean.
CheckedFsResult<std::pair<std::uint64_t, std::uint64_t>> read_retired_root(const filesystem::FsDirectory& directory) {
    CatalogNameBudgetV1 budget;
    std::vector<Digest32> digests;
    std::uint64_t other = 0;
    auto names = directory.fs()->directory_names(directory);
    if (!names) return std::unexpected(CheckedFsError::io("enumerate retired-action root", names.error()));
    while (auto entry = (*names)->next()) {
        if (!*entry) return std::unexpected(CheckedFsError::io("read retired-action root", entry->error()));
        const std::string& name = **entry;
        if (auto charged = budget.charge(name.size(), name.size()); !charged) return std::unexpected(charged.error());
        // A count equal to the bound still passes. The check stands inside the loop, so an
        // oversized directory is given up before it is read to the end.
        if (budget.entries > retired_root_bound) {
            return std::unexpected(CheckedFsError::unsupported(
                filesystem::PlatformCapability::PrivateNamespaceCollisionScan,
                "retired-action root exceeds the frozen retired-action bound"));
        }
        const auto cls = CatalogRootRowClassV1::classify(interior_is_ascii(name) ? std::string_view(name) : std::string_view());
        if (cls.kind == RowClassKind::Action && cls.action) {
            digests.push_back(*cls.action);
        } else {
            ++other;
        }
    }
    // Sorting brings equal digests together, so one pass over neighbours finds two names that
    // stand for the same action.
    std::sort(digests.begin(), digests.end());
    if (std::adjacent_find(digests.begin(), digests.end()) != digests.end()) {
        return std::unexpected(
            CheckedFsError::ambiguous("retired-action root", "multiple native entries resolve to one retired action row"));
    }
    return std::make_pair(static_cast<std::uint64_t>(digests.size()), other);
}

// Any failure to list, open, identify or read ends the observation, so a result describes the
// whole directory. An unsuitable object in a slot is not a failure: it is recorded as such and
// left to the judging functions.
CheckedFsResult<RawCatalogInteriorObservationV1> observe_catalog_interior(const filesystem::FsDirectory& directory) {
    auto mode = HostPlatform::parent_mode(directory);
    if (!mode) return std::unexpected(mode.error());
    const bool case_insensitive = *mode != 0;
    RawCatalogInteriorObservationV1 out;
    auto names = directory.fs()->directory_names(directory);
    if (!names) return std::unexpected(CheckedFsError::io("enumerate catalog interior", names.error()));
    while (auto entry = (*names)->next()) {
        if (!*entry) return std::unexpected(CheckedFsError::io("read catalog interior", entry->error()));
        const std::string& name = **entry;
        if (auto charged = out.budget.charge(name.size(), name.size()); !charged) return std::unexpected(charged.error());
        // Checked before the entry is added, so exactly interior_entry_bound entries fit and the
        // next one fails.
        if (out.rows.size() + out.action_rows.size() >= interior_entry_bound) {
            return std::unexpected(interior_bound_error());
        }
        auto cls = exact_row(name, case_insensitive);
        if (!cls) return std::unexpected(cls.error());
        out.census.add(cls->kind);
        // An action is recorded by the digest from its name; the object itself is not opened.
        if (cls->kind == RowClassKind::Action) {
            if (out.action_rows.size() >= interior_action_bound) return std::unexpected(interior_bound_error());
            out.action_rows.push_back(*cls->action);
            continue;
        }
        if (out.rows.size() >= interior_fixed_bound) {
            return std::unexpected(CheckedFsError::unsupported(filesystem::PlatformCapability::PrivateNamespaceCollisionScan,
                                                               "catalog interior exceeds the ten-slot bound"));
        }
        const InfrastructureSlotV1 slot = *cls->slot;
        // The kind is looked up before anything is opened, so links and special objects are
        // recorded without being opened.
        auto metadata = directory.entry_metadata(std::filesystem::path(name));
        if (!metadata) return std::unexpected(CheckedFsError::io("observe catalog interior slot", metadata.error()));
        Fact fact{Fact::Other{}};
        if (metadata->kind == FsKind::File) {
            auto file = directory.open_file(name, filesystem::FsOpenMode::Read);
            if (!file) return std::unexpected(CheckedFsError::io("open catalog interior file", file.error()));
            auto identity = HostPlatform::file_identity(*file);
            if (!identity) return std::unexpected(identity.error());
            // Content over the record bound comes back empty and the row stays a file without
            // content, which file_content later reports as unusable.
            auto content = read_bounded_with(*file, catalog::record_bound);
            if (!content) return std::unexpected(content.error());
            fact.value = Fact::File{encode_identity(*identity), std::move(*content), identity->identity};
        } else if (metadata->kind == FsKind::Directory) {
            auto opened = directory.fs()->open_directory_at(directory, name);
            if (!opened) return std::unexpected(CheckedFsError::io("open catalog interior directory", opened.error()));
            // The identity is taken before the slot is checked, so a directory that can't be
            // identified stops the observation even in a slot where it would be recorded as Other.
            auto identity = HostPlatform::dir_identity(*opened);
            if (!identity) return std::unexpected(identity.error());
            if (slot != InfrastructureSlotV1::RetiredActions) {
                fact.value = Fact::Other{fingerprint_of(false, *metadata)};
            } else {
                auto counts = read_retired_root(*opened);
                if (!counts) return std::unexpected(counts.error());
                // Emptiness gets a fact of its own because staging_plan accepts no other retired
                // root, while completed_issue also takes one with actions in it.
                if (counts->first == 0 && counts->second == 0) {
                    fact.value = Fact::EmptyRetiredRoot{encode_identity(*identity), identity->identity};
                } else {
                    // The pair is turned round here: its second number is the count of other
                    // entries, its first the count of retired actions.
                    fact.value = Fact::RetiredRoot{encode_identity(*identity), identity->identity, counts->second,
                                                   counts->first};
                }
            }
        } else {
            fact.value = Fact::Other{fingerprint_of(metadata->kind == FsKind::Symlink, *metadata)};
        }
        out.rows.push_back(RawCatalogInteriorRowV1{std::move(fact), slot});
    }
    // Slot order makes the result independent of the order of enumeration and puts duplicates side
    // by side for the check below.
    std::stable_sort(out.rows.begin(), out.rows.end(),
                     [](const auto& a, const auto& b) { return a.slot < b.slot; });
    for (std::size_t i = 1; i < out.rows.size(); ++i) {
        if (out.rows[i].slot == out.rows[i - 1].slot) {
            return std::unexpected(
                CheckedFsError::ambiguous("catalog interior", "multiple native entries resolve to one infrastructure slot"));
        }
    }
    std::sort(out.action_rows.begin(), out.action_rows.end());
    if (std::adjacent_find(out.action_rows.begin(), out.action_rows.end()) != out.action_rows.end()) {
        return std::unexpected(
            CheckedFsError::ambiguous("catalog interior", "multiple native entries resolve to one action row"));
    }
    return out;
}

// True when the four slots listed are all empty. staging_plan needs this while the roaming anchor
// is missing or partial, since these files are written after it.
bool later_after_roaming_missing(const RawCatalogInteriorObservationV1& observation) {
    return !observation.has(InfrastructureSlotV1::CatalogAnchorA) && !observation.has(InfrastructureSlotV1::CatalogAnchorB) &&
           !observation.has(InfrastructureSlotV1::RetiredActionsDescriptor) &&
           !observation.has(InfrastructureSlotV1::CatalogFormat);
}

// Compares a file with the bytes it should hold. The durable identity is handed out for an
// identical file alone, so a partial or foreign one can't be bound by mistake. A missing row gives
// a default SlotPrefix.
SlotPrefix file_prefix(const RawCatalogInteriorObservationV1& observation, InfrastructureSlotV1 slot,
                       std::span<const std::uint8_t> expected) {
    const RawCatalogInteriorRowV1* row = observation.row(slot);
    if (row == nullptr) return {};
    const auto* file = std::get_if<Fact::File>(&row->fact.value);
    if (file == nullptr || !file->content) return {ExpectedSlotState::Other, std::nullopt};
    const auto cls = catalog::classify_expected_prefix(*file->content, expected);
    if (cls == catalog::ExpectedPrefixClass::Identical) return {ExpectedSlotState::Identical, file->durable_identity};
    if (cls == catalog::ExpectedPrefixClass::Prefix) return {ExpectedSlotState::Prefix, std::nullopt};
    return {ExpectedSlotState::Other, std::nullopt};
}

// Finds the single next step from what is already there, so an interrupted build can be resumed.
// The order is retired root, roaming anchor, catalog anchor, descriptor, format. A later object
// found while an earlier one is missing or partial means the order was broken, and the plan is
// Refused. Where a plan carries `create`, true means the file is still missing and false that a
// partial one exists; the descriptor uses two plan kinds for this.
StagingPlan staging_plan(const DurableObjectIdentityV1& staging_identity,
                         const RawCatalogInteriorObservationV1& observation, const CatalogBootstrapRecordV1& record) {
    using K = StagingPlan::Kind;
    using S = InfrastructureSlotV1;
    const auto& o = observation;
    // These slots have no place in a catalog still being staged, so one of them is enough to
    // refuse before the rest is looked at.
    if (o.has(S::CatalogBootstrapRetired) || o.has(S::ActionAdmissionActive) || o.has(S::ActionAdmissionScratch) ||
        o.has(S::ActionAdmissionStaging)) {
        return plan_of(K::Refused);
    }
    const auto* retired_root = o.row(S::RetiredActions);
    if (retired_root == nullptr) {
        if (o.has(S::RoamingAnchorHome) || o.has(S::CatalogAnchorA) || o.has(S::CatalogAnchorB) ||
            o.has(S::RetiredActionsDescriptor) || o.has(S::CatalogFormat)) {
            return plan_of(K::Refused);
        }
        return plan_of(K::CreateRetiredRoot);
    }
    // Nothing may be retired before the catalog is complete, so a root with any entry is refused,
    // as is another object under that name.
    if (!std::holds_alternative<Fact::EmptyRetiredRoot>(retired_root->fact.value)) return plan_of(K::Refused);
    const auto* roaming = o.row(S::RoamingAnchorHome);
    if (roaming == nullptr) {
        if (!later_after_roaming_missing(o)) return plan_of(K::Refused);
        return plan_of(K::WriteRoamingAnchor, true);
    }
    const Bytes* roaming_content = file_content(roaming);
    if (roaming_content == nullptr) return plan_of(K::Refused);
    // The length is settled first because std::equal below walks the anchor text for as long as
    // the content lasts and would run past its end. A file of zero bytes counts as a prefix, so
    // one that was created but not yet written is resumed.
    if (roaming_content->size() > roaming_anchor_text.size()) return plan_of(K::Refused);
    if (roaming_content->size() < roaming_anchor_text.size()) {
        const bool prefix = std::equal(roaming_content->begin(), roaming_content->end(), roaming_anchor_text.begin());
        if (prefix && later_after_roaming_missing(o)) return plan_of(K::WriteRoamingAnchor, false);
        return plan_of(K::Refused);
    }
    if (!content_is(roaming, roaming_anchor_text)) return plan_of(K::Refused);
    const auto* anchor_a = o.row(S::CatalogAnchorA);
    const auto* anchor_b = o.row(S::CatalogAnchorB);
    const ExpectedSlotState a = anchor_state(anchor_a, catalog_anchor_text);
    const ExpectedSlotState b = anchor_state(anchor_b, catalog_anchor_text);
    const bool later = o.has(S::RetiredActionsDescriptor) || o.has(S::CatalogFormat);
    const RawCatalogInteriorRowV1* live = nullptr;
    // Anchor B can be missing, partial or whole while A is missing, but a descriptor or format
    // beside it is refused. Past this point those two are accepted next to A alone. Both anchors
    // at once, or a partial A, are refused.
    if (a == ExpectedSlotState::Absent) {
        if (b == ExpectedSlotState::Absent) return later ? plan_of(K::Refused) : plan_of(K::WriteCatalogAnchor, true);
        if (b == ExpectedSlotState::Prefix) return later ? plan_of(K::Refused) : plan_of(K::WriteCatalogAnchor, false);
        if (b != ExpectedSlotState::Identical || later) return plan_of(K::Refused);
        live = anchor_b;
    } else if (a == ExpectedSlotState::Identical && b == ExpectedSlotState::Absent) {
        live = anchor_a;
    } else {
        return plan_of(K::Refused);
    }
    const DurableObjectIdentityV1* live_identity = durable_of(live);
    const DurableObjectIdentityV1* roaming_identity = durable_of(roaming);
    const DurableObjectIdentityV1* retired_identity = durable_of(retired_root);
    // An object without a durable identity can't be bound into the record, so there is no step to
    // take.
    if (live_identity == nullptr || roaming_identity == nullptr || retired_identity == nullptr) {
        return plan_of(K::Refused);
    }
    // The expected bytes come from the bootstrap record and the identities of the objects present.
    // Descriptor and format are compared with these bytes, not read for their meaning.
    auto issued = InfrastructureRecordV1::owner_issue_for_catalog(record, staging_identity, *live_identity,
                                                                 *roaming_identity, *retired_identity);
    if (!issued) return plan_of(K::Refused);
    const Bytes bytes = issued->encode_canonical();
    // The format file may appear only after the descriptor is whole, so its presence beside a
    // missing or partial descriptor is refused.
    switch (file_prefix(o, S::RetiredActionsDescriptor, bytes).state) {
        case ExpectedSlotState::Absent:
            return o.has(S::CatalogFormat) ? plan_of(K::Refused) : plan_of(K::WriteDescriptor, false, *issued);
        case ExpectedSlotState::Prefix:
            return o.has(S::CatalogFormat) ? plan_of(K::Refused) : plan_of(K::RewriteDescriptor, false, *issued);
        case ExpectedSlotState::Other: return plan_of(K::Refused);
        case ExpectedSlotState::Identical: break;
    }
    // The format is written last and holds the same bytes as the descriptor, so an identical one
    // is the sign that the catalog is complete.
    switch (file_prefix(o, S::CatalogFormat, bytes).state) {
        case ExpectedSlotState::Absent: return plan_of(K::WriteFormat, true, *issued);
        case ExpectedSlotState::Prefix: return plan_of(K::WriteFormat, false, *issued);
        case ExpectedSlotState::Identical: return plan_of(K::Complete, false, *issued);
        case ExpectedSlotState::Other: break;
    }
    return plan_of(K::Refused);
}

// Passes no earlier result, so the record is derived anew, and drops the identities and bytes that
// completed_issue returns with it.
std::optional<InfrastructureRecordV1> completed_record(const DurableObjectIdentityV1& catalog_identity,
                                                       const RawCatalogInteriorObservationV1& observation,
                                                       const CatalogBootstrapRecordV1& record) {
    auto issued = completed_issue(catalog_identity, observation, record);
    if (!issued) return std::nullopt;
    return std::move(issued->record);
}

// Stricter than staging_plan about the anchors and looser about the retired root: anchor A must be
// there, B must not, and retired actions are allowed. An empty result says that the catalog isn't
// complete for this record, not why. The retired bootstrap record isn't examined here;
// retired_record does that.
std::optional<IssuedInfrastructureV1> completed_issue(const DurableObjectIdentityV1& catalog_identity,
                                                      const RawCatalogInteriorObservationV1& observation,
                                                      const CatalogBootstrapRecordV1& record,
                                                      const IssuedInfrastructureV1* known) {
    using S = InfrastructureSlotV1;
    const auto& o = observation;
    if (o.has(S::CatalogAnchorB)) return std::nullopt;
    const auto* retired_root = o.row(S::RetiredActions);
    if (retired_root == nullptr) return std::nullopt;
    if (const auto* populated = std::get_if<Fact::RetiredRoot>(&retired_root->fact.value)) {
        // A catalog in use collects retired actions, so their number is merely bounded, but a
        // single foreign entry rules the catalog out.
        if (populated->other_entries != 0 || populated->retired_actions > retired_root_bound) return std::nullopt;
    } else if (!std::holds_alternative<Fact::EmptyRetiredRoot>(retired_root->fact.value)) {
        return std::nullopt;
    }
    const auto* roaming = o.row(S::RoamingAnchorHome);
    const auto* anchor = o.row(S::CatalogAnchorA);
    // content_is is false for a missing row or a non-file, so both rows are known to be files from
    // here on. Together with the checks on the retired root this makes the three dereferences
    // below valid; they must stay after it.
    if (!content_is(roaming, roaming_anchor_text) || !content_is(anchor, catalog_anchor_text)) return std::nullopt;
    const DurableObjectIdentityV1& anchor_identity = *durable_of(anchor);
    const DurableObjectIdentityV1& roaming_identity = *durable_of(roaming);
    const DurableObjectIdentityV1& retired_identity = *durable_of(retired_root);
    std::optional<IssuedInfrastructureV1> issued;
    // An earlier result is reused only if the bootstrap record and all four identities are equal,
    // since these are the inputs it was derived from. A replaced anchor file, for example, has
    // another identity and forces a new record.
    if (known != nullptr && known->catalog_identity == catalog_identity && known->anchor_identity == anchor_identity &&
        known->roaming_identity == roaming_identity && known->retired_identity == retired_identity &&
        known->bootstrap == record) {
        issued = *known;
    } else {
        auto fresh = InfrastructureRecordV1::owner_issue_for_catalog(record, catalog_identity, anchor_identity,
                                                                    roaming_identity, retired_identity);
        if (!fresh) return std::nullopt;
        Bytes bytes = fresh->encode_canonical();
        issued = IssuedInfrastructureV1{record,          catalog_identity, anchor_identity,  roaming_identity,
                                        retired_identity, std::move(*fresh), std::move(bytes)};
    }
    // Both files are compared even when the record was reused: that spares deriving and encoding
    // it, not the proof that the files still hold its bytes.
    if (file_prefix(o, S::RetiredActionsDescriptor, issued->bytes).state != ExpectedSlotState::Identical ||
        file_prefix(o, S::CatalogFormat, issued->bytes).state != ExpectedSlotState::Identical) {
        return std::nullopt;
    }
    return issued;
}

// Keeps a missing row apart from one that is there but can't be used, whether it isn't a file, is
// too long or doesn't decode.
RetiredRecordObservation retired_record(const RawCatalogInteriorObservationV1& observation,
                                        const DecodedCatalogRecordV1* known) {
    using K = RetiredRecordObservation::Kind;
    const auto* row = observation.row(InfrastructureSlotV1::CatalogBootstrapRetired);
    if (row == nullptr) return {K::Absent, std::nullopt};
    const Bytes* content = file_content(row);
    if (content == nullptr) return {K::Unusable, std::nullopt};
    // Equal bytes decode to an equal record, so the known one is returned without decoding. Other
    // bytes are decoded afresh and not refused for being different.
    if (known != nullptr && *content == known->bytes) return {K::Record, known->record};
    auto decoded = catalog::decode_catalog_bootstrap_record(catalog::memory_reader(*content));
    if (!decoded) return {K::Unusable, std::nullopt};
    return {K::Record, std::move(*decoded)};
}

std::optional<DecodedCatalogRecordV1> decoded_retired_record(const RawCatalogInteriorObservationV1& observation) {
    RetiredRecordObservation retired = retired_record(observation);
    if (retired.kind != RetiredRecordObservation::Kind::Record) return std::nullopt;
    // Kind Record implies that the row has content, so the dereference is valid. The bytes are
    // kept with the record because a later retired_record call compares them to skip decoding.
    return DecodedCatalogRecordV1{*file_content(observation.row(InfrastructureSlotV1::CatalogBootstrapRetired)),
                                  std::move(*retired.record)};
}

}  // namespace qvt::checked::provider
