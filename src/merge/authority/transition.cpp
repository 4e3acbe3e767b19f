#include "merge/authority/transition.hpp"

namespace qvt::merge::authority {

std::uint8_t V1Transition::kind_number() const {
    return std::visit(
        [](const auto& family) -> std::uint8_t {
            using T = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<T, OperationTransition>) {
                return static_cast<std::uint8_t>(family.value.index());
            } else if constexpr (std::is_same_v<T, ParticipantTransition>) {
                return static_cast<std::uint8_t>(8 + family.value.index());
            } else if constexpr (std::is_same_v<T, AcceptanceTransition>) {
                return 19;
            } else if constexpr (std::is_same_v<T, PublicationTransition>) {
                return static_cast<std::uint8_t>(20 + family.value.index());
            } else if constexpr (std::is_same_v<T, RecoveryTransition>) {
                return static_cast<std::uint8_t>(31 + family.value.index());
            } else if constexpr (std::is_same_v<T, PreservationTransition>) {
                return static_cast<std::uint8_t>(33 + family.step);
            } else if constexpr (std::is_same_v<T, RollbackTransition>) {
                return static_cast<std::uint8_t>(43 + family.value.index());
            } else {
                return static_cast<std::uint8_t>(51 + family.value.index());
            }
        },
        value);
}

}  // namespace qvt::merge::authority
