#pragma once

// The vocabulary of a checked mutation's evidence: the family key of one managed path, the action
// key of one requested mutation, the evidence file names, and the authority record ("QVTCAUTH",
// version 1) that states, before anything is touched, which source may be consumed and which goal
// must be produced. Pure computation; the disk is the business of artifact.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checked/observation.hpp"

namespace qvt::checked {

using Sha256 = std::array<std::uint8_t, 32>;
using NameDigest = std::array<std::uint8_t, 16>;

inline constexpr std::size_t authority_record_limit = 16384;
inline constexpr std::size_t path_identity_limit = 4096;

// 64 lowercase hexadecimal characters, nothing else.
[[nodiscard]] bool canonical_key(std::string_view text);
[[nodiscard]] std::string hex(std::span<const std::uint8_t> bytes);

// One side of a mutation as a digest.
struct ExactValue {
    enum class Kind : std::uint8_t { Missing, Present, Invalid };
    Kind kind = Kind::Missing;
    Sha256 digest{};  // Present only

    // Nothing when SHA-256 cannot be computed.
    [[nodiscard]] static std::optional<ExactValue> from_fact(const CheckedArtifactFact& fact);
    [[nodiscard]] static std::optional<ExactValue> from_goal(std::optional<std::span<const std::uint8_t>> goal);
    friend bool operator==(const ExactValue&, const ExactValue&) = default;
};

// SHA-256 of "qvt.checked-artifact-family/v1\0", the root's durable identity encoding, the path
// identity's length (u32 LE) and bytes; as 64 lowercase hex digits.
[[nodiscard]] std::optional<std::string> family_key_of(const filesystem::FsLegacyDurableIdentity& root,
                                                       std::span<const std::uint8_t> path_identity);
// SHA-256 of "qvt.checked-artifact-action/v1\0", the family key's text, the source tag (0 missing,
// 2 invalid, 1 + digest) and the goal tag (0 removal, 1 + digest).
[[nodiscard]] std::optional<std::string> action_key_of(std::string_view family_key, const CheckedArtifactFact& source,
                                                       std::optional<std::span<const std::uint8_t>> goal);
// The same key from digests already taken.
[[nodiscard]] std::optional<std::string> action_key_of(std::string_view family_key, const ExactValue& source,
                                                       const ExactValue& goal);

// Evidence names.
[[nodiscard]] std::string family_prefix(std::string_view family);
[[nodiscard]] std::string authority_name(std::string_view family, std::string_view action);
[[nodiscard]] std::string goal_name(std::string_view family, std::string_view action, const NameDigest& digest);
[[nodiscard]] std::string source_name(std::string_view family, std::string_view action, const NameDigest& digest);
// ".ca1-{family}-{action}-{kind}.scratch"; kind "authority" or "goal".
[[nodiscard]] std::string scratch_name(std::string_view family, std::string_view action, std::string_view kind);

// Appends a u32 LE length and the bytes; false (nothing appended) from 2^32 bytes on.
[[nodiscard]] bool put_bytes(FsBytes& buffer, std::span<const std::uint8_t> bytes);

enum class AuthorityOperation : std::uint8_t { WriteGoal = 1, Remove = 2 };

struct CheckedArtifactAuthority {
    std::string family_key;
    std::string action_key;
    AuthorityOperation operation = AuthorityOperation::WriteGoal;
    FsBytes path_identity;
    filesystem::FsLegacyDurableIdentity root_identity;
    filesystem::FsLegacyDurableIdentity parent_identity;
    std::optional<Sha256> source_digest;
    std::optional<Sha256> goal_digest;
    std::optional<filesystem::FsLegacyDurableIdentity> source_identity;

    // The authority of a request; nothing for an Invalid source (or when a digest fails).
    [[nodiscard]] static std::optional<CheckedArtifactAuthority> for_source(
        std::string family_key, std::string action_key, const CheckedArtifactFact& source,
        std::optional<std::span<const std::uint8_t>> goal, FsBytes path_identity,
        filesystem::FsLegacyDurableIdentity root_identity, filesystem::FsLegacyDurableIdentity parent_identity,
        std::optional<filesystem::FsLegacyDurableIdentity> source_identity);
    // The same from digests already taken; a Missing goal is a removal.
    [[nodiscard]] static std::optional<CheckedArtifactAuthority> for_source(
        std::string family_key, std::string action_key, const ExactValue& source, const ExactValue& goal,
        FsBytes path_identity, filesystem::FsLegacyDurableIdentity root_identity,
        filesystem::FsLegacyDurableIdentity parent_identity,
        std::optional<filesystem::FsLegacyDurableIdentity> source_identity);

    // Keys, path, root, digests and operation agree with the request; the parent and source
    // identities are not compared here.
    [[nodiscard]] bool matches_request(std::string_view family_key, std::string_view action_key,
                                       std::span<const std::uint8_t> path_identity,
                                       const filesystem::FsLegacyDurableIdentity& root_identity,
                                       const CheckedArtifactFact& source,
                                       std::optional<std::span<const std::uint8_t>> goal) const;
    [[nodiscard]] bool matches_request(std::string_view family_key, std::string_view action_key,
                                       std::span<const std::uint8_t> path_identity,
                                       const filesystem::FsLegacyDurableIdentity& root_identity,
                                       const ExactValue& source, const ExactValue& goal) const;

    // The record bytes; nothing when a length exceeds 32 bits or the record 16384 bytes.
    [[nodiscard]] std::optional<FsBytes> encode() const;
    // The record, only when the bytes are exactly a canonical version-1 record.
    [[nodiscard]] static std::optional<CheckedArtifactAuthority> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const CheckedArtifactAuthority&, const CheckedArtifactAuthority&) = default;
};

}  // namespace qvt::checked
