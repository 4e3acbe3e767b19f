#pragma once

// Row changes of a family and the rules every index obeys, plus the list projection and the
// resolution of a family name given to a merge. Pure computation.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "family/model.hpp"

namespace qvt::family {

struct Reserve {
    MemberName name;
    MemberRow row;
};
struct RecordError {
    MemberName name;
    std::string detail;
};
struct MarkReady {
    MemberName name;
    AllocationId allocation;
};
struct BeginDisposal {
    MemberName name;
    AllocationId allocation;
};
struct RemoveRow {
    MemberName name;
    bool force = false;
};
struct Disband {};
using FamilyChange = std::variant<Reserve, RecordError, MarkReady, BeginDisposal, RemoveRow, Disband>;

enum class RefusalKind : std::uint8_t {
    NameTaken, NotNormalised, AllocationHeld, PathTaken, PathNested, RowInvalid, NoSuchMember, WrongState,
    AllocationMismatch, NotDisposing
};

struct Refusal {
    RefusalKind kind = RefusalKind::RowInvalid;
    std::string message;
};

struct ValidatedChange {
    FamilyView view;
    FamilyChange change;
};

[[nodiscard]] std::expected<ValidatedChange, Refusal> validate_transition(const FamilyView& view,
                                                                          const FamilyChange& change);
[[nodiscard]] std::optional<Refusal> validate_view(const FamilyView& view);
[[nodiscard]] std::optional<Refusal> check_name_available(const FamilyView& view, const MemberName& name);
[[nodiscard]] std::optional<Refusal> check_path_available(const FamilyView& view, const std::string& member_path);
[[nodiscard]] std::optional<Refusal> check_allocation_available(const FamilyView& view, const MemberName& name,
                                                                const AllocationId& allocation);
[[nodiscard]] std::expected<std::string, Refusal> validate_row_path(const MemberName& name, const std::string& path);
[[nodiscard]] std::optional<Refusal> validate_source_path(const MemberName& name, const std::string& source_path,
                                                          const std::string& member_path);
[[nodiscard]] std::optional<Refusal> expect_allocation(const MemberName& name, const MemberRow& row,
                                                       const AllocationId& presented);

// What a present target's pointer and marker say, by one table for list and delete alike: both
// matching is Ready; the pointer gone while the marker matches or is gone too is PointerRemoved
// (an interrupted detach); anything else is Mismatched.
[[nodiscard]] ListState present_target_state(const TargetPresent& present);

// The root first, then every member in name order with the state its observation gives.
[[nodiscard]] std::vector<ListRow> project_list(const FamilyView& view,
                                                const std::map<MemberName, TargetObservation>& observations);

struct BoundMember {
    std::string name;
    std::string path;
    MemberKind kind = MemberKind::Checkout;
    bool is_root = false;
};
struct NotAMember {
    std::string token;
    std::optional<RowState> state;
};
struct NoToken {};
using Resolution = std::variant<BoundMember, NotAMember, NoToken>;
[[nodiscard]] Resolution resolve_remote_token(const std::optional<FamilyView>& view,
                                              const std::optional<std::string>& token);

}  // namespace qvt::family
