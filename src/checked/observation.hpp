#pragma once

// What lies at one managed workspace file's place, proven from directory handles: relative paths
// split into a parent and a leaf, parents walked one component at a time without following a
// link, and one leaf read exactly (bytes and identity, re-checked after the read). Also the error
// values every checked operation reports: "checked {label}: {text}" under the caller's code.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "model/error.hpp"

namespace qvt::checked {

using filesystem::FsBytes;
using model::ErrorCode;
using model::ModelError;
using model::Result;

// The texts a volume without durable identities is refused with.
[[nodiscard]] std::string_view standard_identity_text();
// `workspace`, where known, is the root of the workspace the copy is made of: the text names the
// command that makes it.
[[nodiscard]] std::string escape_identity_text(const std::filesystem::path& workspace = {});

// ---------------------------------------------------------------------------------------------
// Facts

// What one managed leaf is: nothing, a plain non-executable regular file read completely without
// any change seen, or anything else (including a leaf that changed while it was read).
class CheckedArtifactFact {
public:
    enum class Kind : std::uint8_t { Missing = 0, Exact = 1, Invalid = 2 };

    [[nodiscard]] static CheckedArtifactFact missing() { return CheckedArtifactFact(Kind::Missing, {}); }
    [[nodiscard]] static CheckedArtifactFact exact(FsBytes bytes) { return CheckedArtifactFact(Kind::Exact, std::move(bytes)); }
    [[nodiscard]] static CheckedArtifactFact exact(std::span<const std::uint8_t> bytes) {
        return CheckedArtifactFact(Kind::Exact, FsBytes(bytes.begin(), bytes.end()));
    }
    [[nodiscard]] static CheckedArtifactFact invalid() { return CheckedArtifactFact(Kind::Invalid, {}); }

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_missing() const { return kind_ == Kind::Missing; }
    [[nodiscard]] bool is_exact() const { return kind_ == Kind::Exact; }
    [[nodiscard]] bool is_invalid() const { return kind_ == Kind::Invalid; }
    // The exact bytes; empty for the other kinds.
    [[nodiscard]] const FsBytes& bytes() const { return bytes_; }

    friend bool operator==(const CheckedArtifactFact&, const CheckedArtifactFact&) = default;

private:
    CheckedArtifactFact(Kind kind, FsBytes bytes) : kind_(kind), bytes_(std::move(bytes)) {}
    Kind kind_;
    FsBytes bytes_;  // empty unless Exact
};

// The goal of a request as a fact: Exact(goal), or Missing for a removal.
[[nodiscard]] CheckedArtifactFact goal_fact(std::optional<std::span<const std::uint8_t>> goal);

struct LeafObservation {
    std::optional<filesystem::FsLegacyObjectIdentity> identity;  // present exactly when Exact
    CheckedArtifactFact fact = CheckedArtifactFact::missing();

    // Equal facts, and identities both absent or equal in both parts.
    [[nodiscard]] bool same_as(const LeafObservation& other) const {
        return fact == other.fact && identity == other.identity;
    }
};

struct TraverseOutcome {
    enum class Kind : std::uint8_t { Missing, Diverged, Reached };
    Kind kind = Kind::Missing;
    std::optional<filesystem::FsDirectory> directory;  // present exactly when Reached
};

// ---------------------------------------------------------------------------------------------
// Paths

struct SplitRelative {
    std::vector<std::string> parent;  // names; empty for a file directly in the root
    std::string leaf;
};

// A path component that names an entry: not empty, not "." or "..", no "/" and no NUL.
[[nodiscard]] bool is_plain_name(std::string_view piece);

// The components of a "/"-separated relative path: repeated and trailing separators give none,
// a "." gives none unless it starts the path (then it stays, as a component that is no name).
[[nodiscard]] std::vector<std::string> relative_components(std::string_view path);

// The parent names and the leaf, or one of the refusal texts "path is not workspace-relative",
// "leaf name is noncanonical", "parent path is noncanonical".
[[nodiscard]] std::expected<SplitRelative, std::string_view> split_relative(std::string_view path);

// Walks `components` from a duplicate of `start`, re-binding every opened directory to its entry.
[[nodiscard]] filesystem::FsResult<TraverseOutcome> traverse(const filesystem::FileSystem& fs,
                                                             const filesystem::FsDirectory& start,
                                                             std::span<const std::string> components);

// ---------------------------------------------------------------------------------------------
// Identities

// Rewrites an Unsupported failure to carry the standard identity text; others pass unchanged.
[[nodiscard]] filesystem::IoError identity_error(const filesystem::IoError& error);
[[nodiscard]] filesystem::FsResult<filesystem::FsLegacyObjectIdentity> filesystem_directory_identity(
    const filesystem::FsDirectory& dir);
[[nodiscard]] filesystem::FsResult<filesystem::FsLegacyObjectIdentity> filesystem_file_identity(
    const filesystem::FsFile& file);
// The directory's legacy identity, or UnsupportedOperation (the escape text when `escape`, of the
// workspace at `workspace` where given).
[[nodiscard]] Result<filesystem::FsLegacyObjectIdentity> durable_identity(const filesystem::FsDirectory& dir,
                                                                         std::string_view label, bool escape,
                                                                         const std::filesystem::path& workspace = {});

// ---------------------------------------------------------------------------------------------
// The exact observation

// A file identity the volume cannot give is UnsupportedOperation (the escape text when `escape`).
[[nodiscard]] Result<LeafObservation> observe_leaf_exact(const filesystem::FileSystem& fs,
                                                         const filesystem::FsDirectory& dir, std::string_view leaf,
                                                         ErrorCode code, std::string_view label,
                                                         bool escape = false,
                                                         const std::filesystem::path& workspace = {});

// ---------------------------------------------------------------------------------------------
// Errors

// "checked {label}: {detail}".
[[nodiscard]] ModelError checked_error(ErrorCode code, std::string_view label, std::string_view detail);
[[nodiscard]] ModelError checked_io_error(ErrorCode code, std::string_view label, const filesystem::IoError& error);
// "checked {label}: {step}: {error}".
[[nodiscard]] ModelError io_op_error(ErrorCode code, std::string_view label, std::string_view step,
                                     const filesystem::IoError& error);
// UnsupportedOperation "checked {label}: durable filesystem identity is unsupported: {error}".
[[nodiscard]] ModelError identity_unsupported(std::string_view label, const filesystem::IoError& error);
// UnsupportedOperation "checked {label}: {what} is unsupported: {error}".
[[nodiscard]] ModelError residue_unsupported(std::string_view label, std::string_view what,
                                             const filesystem::IoError& error);

}  // namespace qvt::checked
