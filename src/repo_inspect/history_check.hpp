#pragma once

// History verification: whether every object that a repository's protected roots reach is
// present (connectivity), or is reachable, completely, from the retained roots of a surviving
// witness repository (preservation). One bounded depth-first walk over an object store through
// the ObjectReader port, bounded by the number of roots, the size of any one object and an
// estimate of its own bookkeeping, and cancellable between objects.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "repo_inspect/contract.hpp"

namespace qvt::repo_inspect {

struct VerificationLimits {
    std::uint64_t max_roots = 0;
    std::uint64_t max_bookkeeping_bytes = 0;
    std::uint64_t max_object_bytes = 0;
};

struct Witness {
    std::string label;
    RepoKey key;
};

struct MissingObject {
    ProtectedRoot root;
    ObjectId object;
    friend bool operator==(const MissingObject&, const MissingObject&) = default;
};

struct UnpreservedItem {
    ProtectedRoot root;
    std::string reason;
    std::optional<ObjectId> missing;
    friend bool operator==(const UnpreservedItem&, const UnpreservedItem&) = default;
};

struct RootCoverage {
    ProtectedRoot root;
    ProtectedRoot witness_root;
    std::optional<RepoKey> witness;
    friend bool operator==(const RootCoverage&, const RootCoverage&) = default;
};

struct ConnectivityOutcome {
    struct Connected {
        std::uint64_t roots = 0;
        std::uint64_t objects = 0;
        std::uint64_t peak_bookkeeping_bytes = 0;
    };
    struct Disconnected {
        std::vector<MissingObject> missing;
    };
    struct Unknown {
        std::vector<UnknownReason> reasons;
    };
    std::variant<Connected, Disconnected, Unknown> value;
};

struct HistoryOutcome {
    struct Preserved {
        std::vector<RepoKey> witnesses;
        std::vector<RootCoverage> coverage;
        std::uint64_t roots = 0;
        std::uint64_t objects = 0;
        std::uint64_t peak_bookkeeping_bytes = 0;
    };
    struct Unpreserved {
        std::vector<UnpreservedItem> items;
    };
    struct Unknown {
        std::vector<UnknownReason> reasons;
    };
    std::variant<Preserved, Unpreserved, Unknown> value;
};

// Whether a retained root of a witness may vouch for history (reflog and stash entries only
// when the caller admits them).
[[nodiscard]] bool is_eligible_witness_root(const RootSource& source);

[[nodiscard]] ConnectivityOutcome check_connectivity(const ProtectedRoots& roots, ObjectReader& reader,
                                                     const VerificationLimits& limits,
                                                     const Cancellation& cancellation);

[[nodiscard]] HistoryOutcome check_history_under(const ProtectedRoots& roots, const std::vector<Witness>& witnesses,
                                                 ObjectReader& witness_reader, const VerificationLimits& limits,
                                                 const Cancellation& cancellation, bool reflog_witnesses);

}  // namespace qvt::repo_inspect
