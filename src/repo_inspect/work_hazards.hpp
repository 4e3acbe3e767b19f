#pragma once

// Work hazard classification: turns a work observation and the tool's own evidence about open
// records into the reasons why giving the repository up would lose work, the points that cannot
// be decided, and a verdict. Pure: no input, no output, no state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "repo_inspect/contract.hpp"

namespace qvt::repo_inspect {

struct HazardKind {
    struct Work {
        WorkKind kind;
        friend bool operator==(const Work&, const Work&) = default;
    };
    struct Suppressed {
        friend bool operator==(const Suppressed&, const Suppressed&) = default;
    };
    struct OpenNativeOperation {
        friend bool operator==(const OpenNativeOperation&, const OpenNativeOperation&) = default;
    };
    struct OpenQvtMerge {
        friend bool operator==(const OpenQvtMerge&, const OpenQvtMerge&) = default;
    };
    struct OpenQvtStash {
        friend bool operator==(const OpenQvtStash&, const OpenQvtStash&) = default;
    };
    struct UninterpretableEvidence {
        friend bool operator==(const UninterpretableEvidence&, const UninterpretableEvidence&) = default;
    };
    struct NativeStash {
        friend bool operator==(const NativeStash&, const NativeStash&) = default;
    };
    struct OpenQvtRecord {
        friend bool operator==(const OpenQvtRecord&, const OpenQvtRecord&) = default;
    };
    std::variant<Work, Suppressed, OpenNativeOperation, OpenQvtMerge, OpenQvtStash, UninterpretableEvidence,
                 NativeStash, OpenQvtRecord>
        value;

    // "Work(Untracked)", "Suppressed", "NativeStash", ...
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const HazardKind&, const HazardKind&) = default;
};

struct Hazard {
    HazardKind kind;
    std::optional<std::string> path;  // bytes; only for Work and Suppressed
    std::string detail;
    friend bool operator==(const Hazard&, const Hazard&) = default;
};

struct EvidenceState {
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    struct Present {
        std::string text;
        friend bool operator==(const Present&, const Present&) = default;
    };
    struct Uninterpretable {
        std::string text;
        friend bool operator==(const Uninterpretable&, const Uninterpretable&) = default;
    };
    std::variant<Absent, Present, Uninterpretable> value;
    friend bool operator==(const EvidenceState&, const EvidenceState&) = default;
};

struct EvidenceItem {
    EvidenceState state;
    std::string name;
};

struct QvtEvidence {
    EvidenceState merge;
    EvidenceState stash;
    std::vector<EvidenceItem> records;
};

enum class WorkVerdict : std::uint8_t { Clear = 0, Hazardous = 1, Unknown = 2 };

struct WorkClassification {
    std::vector<Hazard> hazards;
    std::vector<UnknownReason> unknown;
    bool details_truncated = false;
    WorkVerdict verdict = WorkVerdict::Clear;
};

// Elements after this many keep their kind and path but lose their detail text.
inline constexpr std::size_t detail_limit = 128;

[[nodiscard]] WorkClassification classify_observed_work(const Observation<WorkObservation>& observation,
                                                        const QvtEvidence& evidence);

}  // namespace qvt::repo_inspect
