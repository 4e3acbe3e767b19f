#pragma once

// The values of a local family: validated clone names, owner tokens, identifiers, member paths
// and the rows of the family index. Pure computation; every refusal carries its user message.

#include "base/utf8.hpp"
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvt::family {

enum class NameErrorKind : std::uint8_t { Empty, Blank, SurroundingWhitespace, ControlCharacter, Separator, Reserved };

struct NameError {
    NameErrorKind kind = NameErrorKind::Empty;
    std::string message;
};

class MemberName {
public:
    [[nodiscard]] static std::expected<MemberName, NameError> parse(std::string_view text);
    [[nodiscard]] const std::string& text() const { return text_; }
    friend bool operator==(const MemberName&, const MemberName&) = default;
    friend std::strong_ordering operator<=>(const MemberName& a, const MemberName& b) {
        return a.text_.compare(b.text_) <=> 0;
    }

private:
    explicit MemberName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct DisposeRoot {};
using DisposeTarget = std::variant<DisposeRoot, MemberName>;
[[nodiscard]] std::expected<DisposeTarget, NameError> classify_dispose_target(std::string_view text);

struct RemoteNameCollision {
    std::string name;
    std::string repository;
    [[nodiscard]] std::string message() const;
};
// The first (repository label, remote name) pair whose remote is the clone name.
[[nodiscard]] std::optional<RemoteNameCollision> check_name_free_of_remotes(
    const MemberName& name, const std::vector<std::pair<std::string, std::string>>& remotes);

enum class OwnerErrorKind : std::uint8_t { Empty, TooLong, BadCharacter };
struct OwnerError {
    OwnerErrorKind kind = OwnerErrorKind::Empty;
    std::string message;
};

class OwnerToken {
public:
    static constexpr std::size_t max_length = 128;
    [[nodiscard]] static std::expected<OwnerToken, OwnerError> parse(std::string_view text);
    [[nodiscard]] static std::expected<OwnerToken, OwnerError> parse(std::string&& text);
    [[nodiscard]] const std::string& text() const { return text_; }
    friend bool operator==(const OwnerToken&, const OwnerToken&) = default;

private:
    explicit OwnerToken(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

inline constexpr std::string_view id_empty_message = "an id must not be empty";

// Empty or only Unicode white space, the white space of clone names and blank identifiers.
using base::is_blank;

// A non-blank identifier kept exactly as given (surrounding whitespace included), so that
// identifiers written by other tools read back unchanged. The default value is empty and
// exists only so that rows can be assembled field by field.
template <typename Tag>
class Identifier {
public:
    Identifier() = default;
    // The refusal's text is `id_empty_message`.
    [[nodiscard]] static std::expected<Identifier, std::string> make(std::string text) {
        if (is_blank(text)) {
            return std::unexpected(std::string(id_empty_message));
        }
        return Identifier(std::move(text));
    }
    [[nodiscard]] const std::string& text() const { return text_; }
    friend bool operator==(const Identifier&, const Identifier&) = default;

private:
    explicit Identifier(std::string text) : text_(std::move(text)) {}
    std::string text_;
};
struct FamilyIdTag {};
struct AllocationIdTag {};
using FamilyId = Identifier<FamilyIdTag>;
using AllocationId = Identifier<AllocationIdTag>;

enum class PathErrorKind : std::uint8_t {
    Empty, Absolute, ControlCharacter, RootItself, InsideRoot, ContainsRoot, NotNormalised
};
struct PathError {
    PathErrorKind kind = PathErrorKind::Empty;
    std::string text;         // the caller's text
    std::string normal_form;  // InsideRoot, ContainsRoot, NotNormalised
    [[nodiscard]] std::string message() const;
};

enum class PathRelation : std::uint8_t { Same, Inside, Contains, Disjoint };

namespace path {
// A member path lies beside the root or further out: leading "..", then at least one name.
[[nodiscard]] std::expected<std::string, PathError> normalize(std::string_view text);
[[nodiscard]] std::expected<std::string, PathError> validate(std::string_view text);
[[nodiscard]] PathRelation relate(std::string_view first, std::string_view second);
}  // namespace path

enum class MemberKind : std::uint8_t { Checkout = 0, Bare = 1 };
enum class RowState : std::uint8_t { Creating = 0, Ready = 1, Disposing = 2 };
enum class CloneMode : std::uint8_t { Verbatim = 0, Clean = 1, Bare = 2 };
[[nodiscard]] std::string_view word(MemberKind kind);
[[nodiscard]] std::string_view word(RowState state);
[[nodiscard]] std::string_view word(CloneMode mode);

struct MemberRow {
    std::string path;
    MemberKind kind = MemberKind::Checkout;
    RowState state = RowState::Creating;
    AllocationId allocation_id;
    std::string source_path;
    CloneMode mode = CloneMode::Verbatim;
    std::optional<std::string> last_error;
    std::optional<OwnerToken> owner;
    friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

struct FamilyView {
    FamilyId family_id;
    AllocationId root_allocation;
    std::map<MemberName, MemberRow> members;  // ascending byte order of the names
    friend bool operator==(const FamilyView&, const FamilyView&) = default;
};

enum class PointerObservation : std::uint8_t { Matches, Absent, OtherFamily, IsIndex, Malformed };
enum class MarkerObservation : std::uint8_t { Matches, Absent, Mismatch, Malformed };

struct TargetPresent {
    PointerObservation pointer = PointerObservation::Absent;
    MarkerObservation marker = MarkerObservation::Absent;
};
struct TargetMissing {};
struct TargetMalformed {
    std::string detail;
};
using TargetObservation = std::variant<TargetPresent, TargetMissing, TargetMalformed>;

enum class ListState : std::uint8_t {
    Ready, Incomplete, InterruptedDisposal, Missing, PointerRemoved, Mismatched, Malformed, Unobserved
};
[[nodiscard]] std::string_view word(ListState state);

struct ListRow {
    std::string name;
    std::string path;
    std::optional<std::string> last_error;
    std::optional<OwnerToken> owner;
    MemberKind kind = MemberKind::Checkout;
    RowState state = RowState::Ready;
    ListState list_state = ListState::Ready;
};

}  // namespace qvt::family
