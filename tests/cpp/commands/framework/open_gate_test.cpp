// What staging may touch while a merge is open: the participants a selection names, and the
// conflicted participants the targets must be.

#include <gtest/gtest.h>

#include "commands/framework/open_gate.hpp"

namespace qvt::commands::framework {
namespace {

namespace v1 = merge_record::v1;
using protocol::Selection;

// Builds a small merge record in memory and checks the two functions that gate staging against it:
// one turns a selection into participant ids, the other accepts or refuses a list of target paths.
// The helpers make single participants, the whole record and the selections, and the tests hand
// the record over through a view. The first test leaves its record alone, while the second edits
// it in place after its table, so its last assertions depend on the order of those edits.
v1::MergeParticipantRecord row(std::string path, v1::ParticipantState state,
                               v1::MergeTargetKind kind = v1::MergeTargetKind::Member) {
    v1::MergeParticipantRecord r;
    r.path = std::move(path);
    r.target_kind = kind;
    r.state = state;
    return r;
}

// Selected, in record order: mem_b and mem_a (conflicted), mem_gone (no row), mem_c
// (fast-forwarded) and the root (up to date). The record order differs from the rows' id order.
v1::MergeOperationRecordV1 open_record() {
    v1::MergeOperationRecordV1 record;
    record.merge_id = "m1";
    // mem_gone gets no entry in participants below, which lets the tests show that such an id is
    // dropped and not reported. With mem_b ahead of mem_a, a resolver that returned ids in sorted
    // order would fail the first table.
    record.selected_targets = {"mem_b", "mem_a", "mem_gone", "mem_c", "@root"};
    record.participants.emplace("mem_a", row("libs/a", v1::ParticipantState::Conflicted));
    record.participants.emplace("mem_b", row("libs/b", v1::ParticipantState::Conflicted));
    record.participants.emplace("mem_c", row("x/c", v1::ParticipantState::FastForwarded));
    record.participants.emplace("@root", row(".", v1::ParticipantState::UpToDate, v1::MergeTargetKind::Root));
    return record;
}

// Exclusions come before paths in the parameter list, so ({}, {}, {"libs/a"}) fills paths and
// leaves targets empty. The all flag stays unset, not false, unless a case passes it.
Selection selection_of(std::vector<std::string> targets, std::vector<std::string> exclude = {},
                       std::vector<std::string> paths = {}, std::optional<bool> all = std::nullopt) {
    Selection s;
    s.all = all;
    s.targets = std::move(targets);
    s.paths = std::move(paths);
    s.exclude = std::move(exclude);
    return s;
}

TEST(OpenMergeStageIds, SelectionsNameParticipantsInRecordOrder) {
    const v1::MergeOperationRecordV1 record = open_record();
    const auto view = merge_record::MergeStatusRecordView::of(record);
    struct Case {
        const char* name;
        Selection selection;
        std::vector<std::string> ids;
    };
    // Includes are expanded first and exclusions then taken away. For @all without libs/a and
    // @root, the start is mem_b, mem_a, mem_c, @root; libs/a is the path of mem_a, so mem_b and
    // mem_c remain.
    const Case cases[] = {
        {"no include token names every row, in record order", selection_of({}), {"mem_b", "mem_a", "mem_c", "@root"}},
        {"the all flag", selection_of({"mem_a"}, {}, {}, true), {"mem_b", "mem_a", "mem_c", "@root"}},
        {"@default among ids", selection_of({"mem_a", "@default"}), {"mem_b", "mem_a", "mem_c", "@root"}},
        {"ids come back in record order", selection_of({"@root", "mem_a", "mem_b"}), {"mem_b", "mem_a", "@root"}},
        {"a member path selects its participant", selection_of({}, {}, {"libs/a"}), {"mem_a"}},
        {"a path token in the targets list too", selection_of({"x/c"}), {"mem_c"}},
        {"the root is never selected by its path", selection_of({"."}), {}},
        {"an id without a row is dropped", selection_of({"mem_gone", "mem_b"}), {"mem_b"}},
        {"exclusion by id", selection_of({"@all"}, {"mem_b"}), {"mem_a", "mem_c", "@root"}},
        {"exclusion by path", selection_of({"@all"}, {"libs/a", "@root"}), {"mem_b", "mem_c"}},
        {"@all excluded leaves nothing", selection_of({"mem_a"}, {"@all"}), {}},
        {"@default excluded leaves nothing", selection_of({}, {"@default"}), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_open_merge_stage_ids(view, c.selection), c.ids) << c.name;
    }
}

TEST(OpenMergeStageTargets, OnlyConflictedParticipantsMayBeStaged) {
    v1::MergeOperationRecordV1 record = open_record();
    // One text serves each refused row: it names the merge by its id, m1, but not the offending
    // target.
    const std::string refusal =
        "merge 'm1' is open; add may target only its conflicted participants; use merge status to inspect the "
        "allowed repositories";
    using Targets = std::vector<std::optional<std::string>>;
    // A target is a member path, or nullopt for the root. An id or the text "." is therefore
    // compared as a path and refused, because no member participant has that path.
    struct Case {
        const char* name;
        Targets targets;
        bool allowed;
    };
    // One bad target refuses the whole list: libs/a is conflicted, but x/c beside it is not. An
    // empty list has nothing to refuse and passes.
    const Case cases[] = {
        {"no target", {}, true},
        {"both conflicted members", {"libs/a", "libs/b"}, true},
        {"a fast-forwarded member", {"libs/a", "x/c"}, false},
        {"a member path outside the merge", {"libs/z"}, false},
        {"a path is compared byte for byte", {"libs/a/"}, false},
        {"an id is not a path", {"mem_a"}, false},
        {"the root, up to date", {std::nullopt}, false},
        {"the root's path names no member participant", {"."}, false},
    };
    for (const Case& c : cases) {
        const auto checked =
            enforce_open_merge_stage_targets(merge_record::MergeStatusRecordView::of(record), c.targets);
        // The assertion must stop the test on a mismatch, since error() below is meaningful only
        // when the result holds an error.
        ASSERT_EQ(checked.has_value(), c.allowed) << c.name;
        if (!c.allowed) {
            EXPECT_EQ(checked.error().code(), model::ErrorCode::OpenOperation) << c.name;
            EXPECT_EQ(checked.error().message(), refusal) << c.name;
        }
    }

    // A conflicted root allows the root target; a member row at "." does not stand for it.
    record.participants.at("@root").state = v1::ParticipantState::Conflicted;
    EXPECT_TRUE(enforce_open_merge_stage_targets(merge_record::MergeStatusRecordView::of(record), {std::nullopt}));
    // The state stays Conflicted from the edit above, so the kind alone causes the refusal that
    // follows.
    record.participants.at("@root").target_kind = v1::MergeTargetKind::Member;
    EXPECT_FALSE(enforce_open_merge_stage_targets(merge_record::MergeStatusRecordView::of(record), {std::nullopt}));
    // A participant that was conflicted and is now continued is no longer stageable.
    record.participants.at("mem_a").state = v1::ParticipantState::Continued;
    // The table accepted libs/a while mem_a was Conflicted. The view is made anew from the edited
    // record, so this call sees the new state.
    EXPECT_FALSE(enforce_open_merge_stage_targets(merge_record::MergeStatusRecordView::of(record), {"libs/a"}));
}

}  // namespace
}  // namespace qvt::commands::framework
