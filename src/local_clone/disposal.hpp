#pragma once

// Disposal of one family member. This build carries the detach form (`--keep`): the member's
// pointer and marker go, its row goes, every file stays. Deleting a member's tree comes with the
// disposal ports.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "family/model.hpp"
#include "family/store.hpp"
#include "family/transition.hpp"

namespace qvt::local_clone {

enum class HazardWaiver : std::uint8_t { OpenMerge = 0, Dirty = 1, UnpreservedHistory = 2 };
[[nodiscard]] std::string_view spelling(HazardWaiver waiver);

struct UnknownHazard {
    std::string text;
    [[nodiscard]] std::string message() const;
};
// Each text is one spelling exactly; the first unknown or repeated one is refused.
[[nodiscard]] std::expected<std::vector<HazardWaiver>, UnknownHazard> parse_all(const std::vector<std::string>& names);

enum class DisposeEffect : std::uint8_t {
    PointerRemoved = 0, RowDetached = 1, RowDisposing = 2, DirectoryRemoved = 3, RowRemoved = 4
};
[[nodiscard]] std::string_view word(DisposeEffect effect);

enum class DisposeErrorKind : std::uint8_t {
    Refusal, RootNeverDisposed, ContainsWorkingDirectory, NotRecordedTarget, Store
};
struct DisposeError {
    DisposeErrorKind kind = DisposeErrorKind::Refusal;
    std::string message;
    std::optional<family::Refusal> refusal;  // Refusal
    std::optional<family::StoreError> store;  // Store
};
struct DisposeFailure {
    std::vector<DisposeEffect> effects;
    DisposeError error;
};

struct DisposeRequest {
    family::MemberName member;
    std::filesystem::path root;  // the family root as the caller resolved it
    std::filesystem::path cwd;   // the caller's working directory
};

// Lexical normalisation: no filesystem access.
[[nodiscard]] std::filesystem::path resolve(const std::filesystem::path& path);
// Whether `inner` lies inside `outer` (or is it), component by component, both resolved.
[[nodiscard]] bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Detaches the member through the locked session after the target checks; nothing under the
// target is observed or touched.
[[nodiscard]] std::expected<std::vector<DisposeEffect>, DisposeFailure> keep(const DisposeRequest& request,
                                                                             family::FamilySession& session);

}  // namespace qvt::local_clone
