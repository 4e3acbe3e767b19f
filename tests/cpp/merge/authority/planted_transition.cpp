// Compiled, not run: with QVT_PLANT_EXTRA_ALTERNATIVE an alternative is inserted into a transition
// family, which must fail the build (see this folder's CMakeLists.txt); without it, this compiles.

#include "merge/authority/transition.hpp"

int main() {
    return qvt::merge::authority::V1Transition{qvt::merge::authority::OperationTransition{}}.kind_number();
}
