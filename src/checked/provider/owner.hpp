#pragma once

// Brings a checked catalog (in a workspace's ".qvt", or in "qvt" of its actual Git directory,
// which the first pass creates when missing) into existence, or finishes doing so after a crash,
// one verified step per pass: observe the catalog parent completely, derive the single permitted
// step, prove nothing changed, take the step, observe again. Whatever step a crash interrupted,
// the next pass finds a state that permits that step or the next one. Nothing is ever deleted:
// a state no step produces stops the bootstrap for a person to resolve.

#include <functional>

#include "checked/provider/completed.hpp"
#include "checked/provider/permit.hpp"

namespace qvt::checked::provider {

// 32 bytes from the operating system's random source; a test may substitute its own.
using OwnerTokenSource = std::function<CheckedFsResult<Digest32>()>;
[[nodiscard]] CheckedFsResult<Digest32> system_owner_token();

// Eleven passes create a catalog from nothing (twelve when "qvt" must be made first); the bound
// leaves room for every recovery rewrite.
inline constexpr std::size_t catalog_bootstrap_pass_bound = 24;

struct CatalogOwnerV1 {
    CatalogLeaseTargetWitnessV1 witness;
    PreCatalogObservation observation;  // the last pass's, with the retained catalog parent
    RetainedCompletedCatalogV1 catalog;
    std::size_t passes = 0;  // the passes this call made, the completing one included

    [[nodiscard]] static CheckedFsResult<CatalogOwnerV1> recover_or_create(
        const CatalogLeaseTargetWitnessV1& witness, const OwnerTokenSource& token_source = system_owner_token);
};

}  // namespace qvt::checked::provider
