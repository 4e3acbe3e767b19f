#include "checked/authority.hpp"

#include <algorithm>
#include <limits>

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"

namespace qvt::checked {

using filesystem::FsLegacyDurableIdentity;

namespace {

constexpr std::string_view family_domain = "qvt.checked-artifact-family/v1";
constexpr std::string_view action_domain = "qvt.checked-artifact-action/v1";
constexpr std::string_view magic = "QVTCAUTH";
constexpr std::uint16_t record_version = 1;

void append(FsBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void put_u32(FsBytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

std::optional<Sha256> digest_of(std::span<const std::uint8_t> bytes) { return base::sha256(bytes); }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads a record front to back; every read fails once the input is short.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
        if (bytes_.size() - offset_ < count) {
            return std::nullopt;
        }
        auto out = bytes_.subspan(offset_, count);
        offset_ += count;
        return out;
    }
    std::optional<std::uint8_t> u8() {
        auto raw = take(1);
        return raw ? std::optional<std::uint8_t>((*raw)[0]) : std::nullopt;
    }
    std::optional<std::uint32_t> u32() {
        auto raw = take(4);
        if (!raw) {
            return std::nullopt;
        }
        std::uint32_t out = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            out |= static_cast<std::uint32_t>((*raw)[i]) << (8 * i);
        }
        return out;
    }
    std::optional<std::span<const std::uint8_t>> sized() {
        auto length = u32();
        return length ? take(*length) : std::nullopt;
    }
    // A length-prefixed UTF-8 text.
    std::optional<std::string> string() {
        auto raw = sized();
        if (!raw) {
            return std::nullopt;
        }
        std::string text(raw->begin(), raw->end());
        if (!base::valid_utf8(text)) {
            return std::nullopt;
        }
        return text;
    }
    std::optional<FsLegacyDurableIdentity> identity() {
        auto raw = sized();
        return raw ? FsLegacyDurableIdentity::decode(*raw) : std::nullopt;
    }
    // A tag 0 (absent) or 1 and 32 bytes; nothing for a malformed field.
    std::optional<std::optional<Sha256>> tagged_digest() {
        auto tag = u8();
        if (!tag || *tag > 1) {
            return std::nullopt;
        }
        if (*tag == 0) {
            return std::optional<Sha256>();
        }
        auto raw = take(32);
        if (!raw) {
            return std::nullopt;
        }
        Sha256 out{};
        std::ranges::copy(*raw, out.begin());
        return std::optional<Sha256>(out);
    }
    [[nodiscard]] bool at_end() const { return offset_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

bool put_identity(FsBytes& out, const FsLegacyDurableIdentity& identity) {
    auto encoded = identity.encode();
    return encoded && put_bytes(out, *encoded);
}

void put_digest(FsBytes& out, const std::optional<Sha256>& digest) {
    out.push_back(digest ? 1 : 0);
    if (digest) {
        out.insert(out.end(), digest->begin(), digest->end());
    }
}

std::string evidence_name(std::string_view family, std::string_view action, const NameDigest& digest,
                          std::string_view suffix) {
    std::string out = "ca1-";
    out.append(family).append("-").append(action).append("-").append(hex(digest)).append(suffix);
    return out;
}

}  // namespace

bool canonical_key(std::string_view text) { return text.size() == 64 && base::is_lower_hex(text); }

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_lower(bytes); }

std::optional<ExactValue> ExactValue::from_fact(const CheckedArtifactFact& fact) {
    switch (fact.kind()) {
        case CheckedArtifactFact::Kind::Missing: return ExactValue{Kind::Missing, {}};
        case CheckedArtifactFact::Kind::Invalid: return ExactValue{Kind::Invalid, {}};
        case CheckedArtifactFact::Kind::Exact: break;
    }
    auto digest = digest_of(fact.bytes());
    if (!digest) {
        return std::nullopt;
    }
    return ExactValue{Kind::Present, *digest};
}

std::optional<ExactValue> ExactValue::from_goal(std::optional<std::span<const std::uint8_t>> goal) {
    if (!goal) {
        return ExactValue{Kind::Missing, {}};
    }
    auto digest = digest_of(*goal);
    if (!digest) {
        return std::nullopt;
    }
    return ExactValue{Kind::Present, *digest};
}

std::optional<std::string> family_key_of(const FsLegacyDurableIdentity& root,
                                         std::span<const std::uint8_t> path_identity) {
    auto encoded = root.encode();
    if (!encoded || path_identity.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    FsBytes input;
    append(input, family_domain);
    input.push_back(0);
    input.insert(input.end(), encoded->begin(), encoded->end());
    put_u32(input, static_cast<std::uint32_t>(path_identity.size()));
    input.insert(input.end(), path_identity.begin(), path_identity.end());
    auto digest = digest_of(input);
    return digest ? std::optional<std::string>(hex(*digest)) : std::nullopt;
}

std::optional<std::string> action_key_of(std::string_view family_key, const CheckedArtifactFact& source,
                                         std::optional<std::span<const std::uint8_t>> goal) {
    auto source_value = ExactValue::from_fact(source);
    auto goal_value = ExactValue::from_goal(goal);
    if (!source_value || !goal_value) {
        return std::nullopt;
    }
    return action_key_of(family_key, *source_value, *goal_value);
}

std::optional<std::string> action_key_of(std::string_view family_key, const ExactValue& source_value,
                                         const ExactValue& goal_value) {
    FsBytes input;
    append(input, action_domain);
    input.push_back(0);
    append(input, family_key);
    switch (source_value.kind) {
        case ExactValue::Kind::Missing: input.push_back(0x00); break;
        case ExactValue::Kind::Invalid: input.push_back(0x02); break;
        case ExactValue::Kind::Present:
            input.push_back(0x01);
            input.insert(input.end(), source_value.digest.begin(), source_value.digest.end());
            break;
    }
    if (goal_value.kind == ExactValue::Kind::Present) {
        input.push_back(0x01);
        input.insert(input.end(), goal_value.digest.begin(), goal_value.digest.end());
    } else {
        input.push_back(0x00);
    }
    auto digest = digest_of(input);
    return digest ? std::optional<std::string>(hex(*digest)) : std::nullopt;
}

std::string family_prefix(std::string_view family) {
    std::string out = "ca1-";
    out.append(family).append("-");
    return out;
}

std::string authority_name(std::string_view family, std::string_view action) {
    std::string out = family_prefix(family);
    out.append(action).append(".authority");
    return out;
}

std::string goal_name(std::string_view family, std::string_view action, const NameDigest& digest) {
    return evidence_name(family, action, digest, ".goal");
}

std::string source_name(std::string_view family, std::string_view action, const NameDigest& digest) {
    return evidence_name(family, action, digest, ".source");
}

std::string scratch_name(std::string_view family, std::string_view action, std::string_view kind) {
    std::string out = ".ca1-";
    out.append(family).append("-").append(action).append("-").append(kind).append(".scratch");
    return out;
}

bool put_bytes(FsBytes& buffer, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    put_u32(buffer, static_cast<std::uint32_t>(bytes.size()));
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return true;
}

std::optional<CheckedArtifactAuthority> CheckedArtifactAuthority::for_source(
    std::string family_key, std::string action_key, const CheckedArtifactFact& source,
    std::optional<std::span<const std::uint8_t>> goal, FsBytes path_identity, FsLegacyDurableIdentity root_identity,
    FsLegacyDurableIdentity parent_identity, std::optional<FsLegacyDurableIdentity> source_identity) {
    auto source_value = ExactValue::from_fact(source);
    auto goal_value = ExactValue::from_goal(goal);
    if (!source_value || !goal_value) {
        return std::nullopt;
    }
    return for_source(std::move(family_key), std::move(action_key), *source_value, *goal_value,
                      std::move(path_identity), std::move(root_identity), std::move(parent_identity),
                      std::move(source_identity));
}

std::optional<CheckedArtifactAuthority> CheckedArtifactAuthority::for_source(
    std::string family_key, std::string action_key, const ExactValue& source_value, const ExactValue& goal_value,
    FsBytes path_identity, FsLegacyDurableIdentity root_identity, FsLegacyDurableIdentity parent_identity,
    std::optional<FsLegacyDurableIdentity> source_identity) {
    if (source_value.kind == ExactValue::Kind::Invalid) {
        return std::nullopt;
    }
    CheckedArtifactAuthority out;
    out.family_key = std::move(family_key);
    out.action_key = std::move(action_key);
    out.operation =
        goal_value.kind == ExactValue::Kind::Present ? AuthorityOperation::WriteGoal : AuthorityOperation::Remove;
    out.path_identity = std::move(path_identity);
    out.root_identity = std::move(root_identity);
    out.parent_identity = std::move(parent_identity);
    if (source_value.kind == ExactValue::Kind::Present) {
        out.source_digest = source_value.digest;
    }
    if (goal_value.kind == ExactValue::Kind::Present) {
        out.goal_digest = goal_value.digest;
    }
    out.source_identity = std::move(source_identity);
    return out;
}

bool CheckedArtifactAuthority::matches_request(std::string_view family, std::string_view action,
                                               std::span<const std::uint8_t> path,
                                               const FsLegacyDurableIdentity& root, const CheckedArtifactFact& source,
                                               std::optional<std::span<const std::uint8_t>> goal) const {
    auto source_value = ExactValue::from_fact(source);
    auto goal_value = ExactValue::from_goal(goal);
    return source_value && goal_value && matches_request(family, action, path, root, *source_value, *goal_value);
}

bool CheckedArtifactAuthority::matches_request(std::string_view family, std::string_view action,
                                               std::span<const std::uint8_t> path,
                                               const FsLegacyDurableIdentity& root, const ExactValue& source_value,
                                               const ExactValue& goal_value) const {
    if (family_key != family || action_key != action || !std::ranges::equal(path_identity, path) ||
        root_identity != root) {
        return false;
    }
    const bool source_matches = source_value.kind == ExactValue::Kind::Present
                                    ? source_digest == source_value.digest
                                    : source_value.kind == ExactValue::Kind::Missing && !source_digest;
    const bool has_goal = goal_value.kind == ExactValue::Kind::Present;
    const bool goal_matches = has_goal ? goal_digest == goal_value.digest : !goal_digest;
    const bool operation_matches = (operation == AuthorityOperation::Remove) == !has_goal;
    return source_matches && goal_matches && operation_matches;
}

std::optional<FsBytes> CheckedArtifactAuthority::encode() const {
    FsBytes out;
    append(out, magic);
    out.push_back(static_cast<std::uint8_t>(record_version & 0xFF));
    out.push_back(static_cast<std::uint8_t>(record_version >> 8));
    if (!put_bytes(out, as_bytes(family_key)) || !put_bytes(out, as_bytes(action_key))) {
        return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(operation));
    if (!put_bytes(out, path_identity) || !put_identity(out, root_identity) || !put_identity(out, parent_identity)) {
        return std::nullopt;
    }
    put_digest(out, source_digest);
    put_digest(out, goal_digest);
    out.push_back(source_identity ? 1 : 0);
    if (source_identity && !put_identity(out, *source_identity)) {
        return std::nullopt;
    }
    if (out.size() > authority_record_limit) {
        return std::nullopt;
    }
    return out;
}

std::optional<CheckedArtifactAuthority> CheckedArtifactAuthority::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > authority_record_limit || bytes.size() < 10) {
        return std::nullopt;
    }
    Cursor cursor(bytes);
    auto head = cursor.take(8);
    auto version = cursor.take(2);
    if (!head || !std::ranges::equal(*head, as_bytes(magic)) || !version ||
        ((*version)[0] | ((*version)[1] << 8)) != record_version) {
        return std::nullopt;
    }
    CheckedArtifactAuthority out;
    auto family = cursor.string();
    if (!family || !canonical_key(*family)) {
        return std::nullopt;
    }
    auto action = cursor.string();
    if (!action || !canonical_key(*action)) {
        return std::nullopt;
    }
    out.family_key = std::move(*family);
    out.action_key = std::move(*action);
    auto operation = cursor.u8();
    if (!operation || (*operation != 1 && *operation != 2)) {
        return std::nullopt;
    }
    out.operation = static_cast<AuthorityOperation>(*operation);
    auto path = cursor.sized();
    if (!path || path->size() > path_identity_limit) {
        return std::nullopt;
    }
    out.path_identity.assign(path->begin(), path->end());
    auto root = cursor.identity();
    if (!root) {
        return std::nullopt;
    }
    out.root_identity = std::move(*root);
    auto parent = cursor.identity();
    if (!parent) {
        return std::nullopt;
    }
    out.parent_identity = std::move(*parent);
    auto source_digest = cursor.tagged_digest();
    if (!source_digest) {
        return std::nullopt;
    }
    out.source_digest = *source_digest;
    auto goal_digest = cursor.tagged_digest();
    if (!goal_digest) {
        return std::nullopt;
    }
    out.goal_digest = *goal_digest;
    auto tag = cursor.u8();
    if (!tag || *tag > 1) {
        return std::nullopt;
    }
    if (*tag == 1) {
        auto source = cursor.identity();
        if (!source) {
            return std::nullopt;
        }
        out.source_identity = std::move(*source);
    }
    if (!cursor.at_end()) {
        return std::nullopt;
    }
    auto again = out.encode();
    if (!again || !std::ranges::equal(*again, bytes)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace qvt::checked
