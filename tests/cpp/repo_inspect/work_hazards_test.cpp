/*
 * Checks how `classify_observed_work` turns an observation of a repository, plus evidence from the
 * tool's own records, into a verdict, a list of hazards and a list of reasons for doubt. The
 * inputs are built by hand, so no repository is needed and states that are hard to produce with
 * git can be covered. Hazards and reasons are compared as whole lists in most tests, which makes
 * their order and exact wording part of what is checked.
 */
#include <gtest/gtest.h>

#include "repo_inspect/work_hazards.hpp"

namespace qvt::repo_inspect {
namespace {

using F = SuppressionFlag;
using S = WorktreeState;

Observation<WorkObservation> seen(WorkObservation observation) {
    return Observation<WorkObservation>::observed(std::move(observation));
}

// Both single records are absent and the list of further records is empty, so whatever a test
// finds in the result comes from the observation alone.
QvtEvidence nothing() {
    return {{EvidenceState::Absent{}}, {EvidenceState::Absent{}}, {}};
}

TEST(WorkHazardsTest, AnEmptyObservationIsClearAndAnUnknownOneIsUnknown) {
    EXPECT_EQ(classify_observed_work(seen({}), nothing()).verdict, WorkVerdict::Clear);

    const UnknownReason reason{UnknownKind::Unreadable, std::nullopt, "/r/.git: gone"};
    const WorkClassification unknown =
        classify_observed_work(Observation<WorkObservation>::unknown({reason}), nothing());
    // An observation that failed must not pass for an empty one: the verdict is Unknown even
    // though there are no hazards, and the reason is handed on unchanged.
    EXPECT_EQ(unknown.verdict, WorkVerdict::Unknown);
    EXPECT_TRUE(unknown.hazards.empty());
    EXPECT_EQ(unknown.unknown, std::vector<UnknownReason>{reason});
}

TEST(WorkHazardsTest, WorkEntriesCarryTheirLabelAndContent) {
    WorkObservation observation;
    // The third field has three states: false adds "text content" to the detail, true adds "binary
    // content", and nullopt leaves the label alone, as for a deleted file that has no content to
    // look at.
    observation.entries = {{"u.txt", WorkKind::Untracked, false},
                           {"b.bin", WorkKind::Staged, true},
                           {"gone", WorkKind::Deleted, std::nullopt}};
    const WorkClassification result = classify_observed_work(seen(observation), nothing());
    EXPECT_EQ(result.verdict, WorkVerdict::Hazardous);
    EXPECT_EQ(result.hazards, (std::vector<Hazard>{
                                  {{HazardKind::Work{WorkKind::Untracked}}, "u.txt", "untracked file, text content"},
                                  {{HazardKind::Work{WorkKind::Staged}}, "b.bin", "staged change, binary content"},
                                  {{HazardKind::Work{WorkKind::Deleted}}, "gone", "deletion"},
                              }));
}

TEST(WorkHazardsTest, SuppressedEntriesFollowTheirFlagAndWorktreeState) {
    // One suppressed entry with the outcome it should have. `hazard` and `reason` are never both
    // set in the table; when both are empty the entry is harmless and must leave no trace.
    struct Case {
        SuppressedEntry entry;
        bool sparse;
        std::optional<std::string> hazard;
        std::optional<std::pair<UnknownKind, std::string>> reason;
    };
    // Matching bytes clear the two understood flags but not Other, which may hide something else.
    // Differing bytes are a hazard under either kind of flag. Absence depends on the sparse set: a
    // listed path is fine, whereas an unlisted one is a hazard for assume-unchanged but only a
    // doubt for skip-worktree, since that flag is what a sparse checkout sets.
    const Case cases[] = {
        {{"p", F::AssumeUnchanged, S::Matches}, false, std::nullopt, std::nullopt},
        {{"p", F::SkipWorktree, S::Matches}, false, std::nullopt, std::nullopt},
        {{"p", F::Other, S::Matches}, false, std::nullopt,
         {{UnknownKind::UnsupportedIndexFlag,
           "uninterpreted index flag: the bytes match the index, but what else the flag suppresses is not interpreted"}}},
        {{"p", F::SkipWorktree, S::Differs}, false, "skip-worktree path: the worktree bytes differ from the index",
         std::nullopt},
        {{"p", F::Other, S::Differs}, false, "uninterpreted index flag path: the worktree bytes differ from the index",
         std::nullopt},
        {{"p", F::AssumeUnchanged, S::Absent}, false, "assume-unchanged path: absent from the worktree", std::nullopt},
        {{"p", F::AssumeUnchanged, S::Absent}, true, std::nullopt, std::nullopt},
        {{"p", F::SkipWorktree, S::Absent}, true, std::nullopt, std::nullopt},
        {{"p", F::SkipWorktree, S::Absent}, false, std::nullopt,
         {{UnknownKind::UnsupportedIndexFlag, "skip-worktree path: absent with no recorded valid sparse absence"}}},
        // The sparse set is not consulted for a flag that is not interpreted.
        {{"p", F::Other, S::Absent}, true, std::nullopt,
         {{UnknownKind::UnsupportedIndexFlag, "uninterpreted index flag: the path is absent and the flag is not interpreted"}}},
        {{"p", F::AssumeUnchanged, S::Unobserved}, false, std::nullopt,
         {{UnknownKind::Unreadable, "assume-unchanged path: the worktree bytes could not be observed"}}},
    };
    for (const Case& c : cases) {
        WorkObservation observation;
        observation.suppressed = {c.entry};
        if (c.sparse) {
            // The name has to equal the entry's path "p", because the sparse exemption is granted
            // path by path.
            observation.sparse_absent = {"p"};
        }
        const WorkClassification result = classify_observed_work(seen(observation), nothing());
        const std::string label = std::string(debug_text(c.entry.flag)) + "/" + std::to_string(static_cast<int>(c.entry.worktree));
        if (c.hazard) {
            EXPECT_EQ(result.hazards, (std::vector<Hazard>{{{HazardKind::Suppressed{}}, "p", *c.hazard}})) << label;
        } else {
            EXPECT_TRUE(result.hazards.empty()) << label;
        }
        if (c.reason) {
            EXPECT_EQ(result.unknown, (std::vector<UnknownReason>{{c.reason->first, "p", c.reason->second}})) << label;
            // The verdict is checked only for cases with a reason; a single doubt is enough to
            // make it Unknown.
            EXPECT_EQ(result.verdict, WorkVerdict::Unknown) << label;
        } else {
            EXPECT_TRUE(result.unknown.empty()) << label;
        }
    }
}

TEST(WorkHazardsTest, NativeStashCountsAreSpelledForOneAndMany) {
    // Zero is the edge case: it must give no hazard at all rather than a "0 native stash entries"
    // line. One and two cover the singular and the plural.
    for (const auto& [count, detail] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, ""}, {1, "1 native stash entry"}, {2, "2 native stash entries"}}) {
        WorkObservation observation;
        observation.stash_count = count;
        const WorkClassification result = classify_observed_work(seen(observation), nothing());
        if (detail.empty()) {
            EXPECT_TRUE(result.hazards.empty());
        } else {
            EXPECT_EQ(result.hazards, (std::vector<Hazard>{{{HazardKind::NativeStash{}}, std::nullopt, detail}}));
        }
    }
}

TEST(WorkHazardsTest, RecordsOfTheToolAreHazardsOrUninterpretableEvidence) {
    WorkObservation observation;
    // One input for each source of findings, so that the checks below can show the order in which
    // the sources are reported.
    observation.native_operation = NativeOperation::CherryPick;
    observation.unknown = {{UnknownKind::Unreadable, std::nullopt, "the index could not be read: x"}};
    observation.suppressed = {{"f", F::Other, S::Matches}};
    // The first two records get fixed prefixes, "qvt merge record" and "qvt stash record", while
    // each one in the list brings its own label. The absent "qvt catalog action" must therefore
    // not appear anywhere in the result.
    const QvtEvidence evidence{{EvidenceState::Present{"merge m1 is open"}},
                               {EvidenceState::Uninterpretable{"bundle s1 is unreadable"}},
                               {{{EvidenceState::Absent{}}, "qvt catalog action"},
                                {{EvidenceState::Present{"copy c1"}}, "qvt copy record"}}};
    const WorkClassification result = classify_observed_work(seen(observation), evidence);
    // Four hazards are expected. The suppressed entry "f" is not among them because its bytes
    // match, so it only adds a reason.
    EXPECT_EQ(result.hazards,
              (std::vector<Hazard>{
                  {{HazardKind::OpenNativeOperation{}}, std::nullopt, "unfinished native git cherry-pick"},
                  {{HazardKind::OpenQvtMerge{}}, std::nullopt, "qvt merge record: merge m1 is open"},
                  {{HazardKind::UninterpretableEvidence{}}, std::nullopt, "qvt stash record: bundle s1 is unreadable"},
                  {{HazardKind::OpenQvtRecord{}}, std::nullopt, "qvt copy record: copy c1"},
              }));
    // Reasons of the suppressed entries, then the observation's own, then the evidence's.
    ASSERT_EQ(result.unknown.size(), 3U);
    EXPECT_EQ(result.unknown[0].kind, UnknownKind::UnsupportedIndexFlag);
    EXPECT_EQ(result.unknown[1].detail, "the index could not be read: x");
    // An uninterpretable record is reported twice, as a hazard above and as a reason here, with
    // the same text in both.
    EXPECT_EQ(result.unknown[2], (UnknownReason{UnknownKind::UnsupportedEvidence, std::nullopt,
                                                "qvt stash record: bundle s1 is unreadable"}));
    // Doubt outranks hazards: four hazards were found, yet the verdict is Unknown because the list
    // may be incomplete.
    EXPECT_EQ(result.verdict, WorkVerdict::Unknown);
}

TEST(WorkHazardsTest, DetailsAfterTheFirst128AreEmptied) {
    // 128 is the last count at which nothing is cut and 130 goes two past it, so an off-by-one in
    // the limit shows up in one of the two rounds.
    for (const std::size_t count : {std::size_t{128}, std::size_t{130}}) {
        WorkObservation observation;
        for (std::size_t i = 0; i < count; ++i) {
            // Starting at 1000 keeps the names equally long, so they sort in the order they were
            // added: index 129 is always "f1129".
            observation.entries.push_back({"f" + std::to_string(1000 + i), WorkKind::Untracked, std::nullopt});
            observation.unknown.push_back({UnknownKind::Unreadable, std::nullopt, "r"});
        }
        const WorkClassification result = classify_observed_work(seen(observation), nothing());
        ASSERT_EQ(result.hazards.size(), count);
        ASSERT_EQ(result.unknown.size(), count);
        EXPECT_EQ(result.details_truncated, count > 128);
        // The last item within the limit keeps its text in both lists. Each list thus has its own
        // allowance of 128; a shared one would have run out before the reasons were reached.
        EXPECT_EQ(result.hazards[127].detail, "untracked file");
        EXPECT_EQ(result.unknown[127].detail, "r");
        if (count > 128) {
            EXPECT_EQ(result.hazards[128].detail, "");
            // Only the detail is emptied. The item itself stays in the list with its path, so the
            // counts and the affected files remain complete.
            EXPECT_EQ(result.hazards[129].path, "f1129");
            EXPECT_EQ(result.unknown[129].detail, "");
        }
    }
}

}  // namespace
}  // namespace qvt::repo_inspect
