/*
 * Derives the kind from the family's type: acceptance has one constant, preservation computes it
 * from the step, and the other six families look it up.
 */
#include "merge/authority/transition.hpp"

namespace qvt::merge::authority {

TransitionKind V1Transition::kind() const {
    return std::visit(
        [](const auto& family) -> TransitionKind {
            using T = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<T, AcceptanceTransition>) {
                return TransitionKind::FreezeAcceptance;
            } else if constexpr (std::is_same_v<T, PreservationTransition>) {
                return transition_kind_of(family.step);
            } else {
                // Relies on `kinds` following the variant's order: `ResumeWithOutcome` is
                // alternative 2, so it yields `kinds[2]`, number 10.
                return T::kinds[family.value.index()];
            }
        },
        value);
}

}  // namespace qvt::merge::authority
