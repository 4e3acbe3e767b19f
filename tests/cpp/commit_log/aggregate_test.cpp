// The aggregate status of a log request and the wire record of each merged event.

#include "commit_log/aggregate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qvt::commit_log {
namespace {

// Checks how merged groups of commits and degradations become protocol records, and how a
// collector sums them up into one status. The small builders make a commit for a named member,
// wrap commits into a finished group and run the group through the projection, so that a test
// states just the values it cares about. In the aggregate tests a collector is first given its
// targets, then fed events, and last asked for the status with finish. The target id links the two
// sides, since the collector refuses a group from a member it was not given.
CommitLogTarget target(const std::string& id) {
    return {id, "path/" + id, records::ArtifactSourceKind::Git};
}

// Author and committer differ in name, time and offset sign, so a record that swapped the two
// would fail the comparisons. The two parents are fixed, and only the member, the id and the
// message vary between calls.
CommitLogEntry commit(const std::string& member, const std::string& id, std::string message) {
    CommitLogEntry e;
    e.target = target(member);
    e.commit = id;
    e.parents = {"p1", "p2"};
    e.author = {"Ann", "ann@x", 100, 60};
    e.committer = {"Cid", "cid@x", 200, -120};
    e.message = std::move(message);
    return e;
}

// Goes through finished_group instead of filling a CommitLogGroup by hand, so the entries may be
// passed in a different order from the one the record shows.
CommitLogGroup group_of(std::vector<CommitLogEntry> entries, GroupIdentity identity = {}) {
    return finished_group(std::move(entries), std::move(identity));
}

// Besides unwrapping the entry, it checks that the record is of the Entry kind and carries no
// degradation, so each test that calls it covers this rule too.
protocol::LogEntry projected(const CommitLogGroup& group, bool include_body) {
    auto record = project_merged_event(group, include_body);
    EXPECT_TRUE(record.has_value());
    EXPECT_EQ(record->kind, protocol::LogOutputRecordKind::Entry);
    EXPECT_FALSE(record->degradation.has_value());
    return *record->entry;
}

TEST(CommitLogProjection, MembersInTargetOrderAndTheFirstRepresentsTheGroup) {
    CommitLogEntry b = commit("b", "2222", "from b\n");
    // The entry b is both first in the input and later in time than a (300 against 200). The
    // result order a, b can therefore come only from the target order, not from input order or
    // time.
    b.committer.time = 300;
    const protocol::LogEntry entry = projected(
        group_of({b, commit("a", "1111", "from a\n\nbody")}, GroupIdentity{GroupIdentity::Kind::Marker, "uuid"}), true);
    ASSERT_EQ(entry.members.size(), 2U);
    EXPECT_EQ(entry.members[0].member_id, "a");
    EXPECT_EQ(entry.members[0].member_path, "path/a");
    EXPECT_EQ(entry.members[0].source_kind, protocol::SourceKind::Git);
    EXPECT_EQ(entry.members[0].parent_ids, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(entry.members[1].member_id, "b");
    // The summary comes from a because it is first in target order, although b is the newer
    // commit.
    EXPECT_EQ(entry.summary, "from a");
    // The subject ends at the first newline and the body is all that follows it. From "from
    // a\n\nbody" this leaves "\nbody", with the blank line still in front.
    EXPECT_EQ(entry.body, std::optional<std::string>("\nbody"));
    EXPECT_EQ(entry.provenance, (protocol::LogMergeProvenance{protocol::LogMergeKind::Marker, "uuid"}));
    // Seconds become milliseconds on the wire, 100 to 100000, while the offset of 60 passes
    // through unchanged.
    EXPECT_EQ(entry.author, (protocol::GitObjectIdentity{"Ann", "ann@x", 100000, 60}));
    EXPECT_EQ(entry.committer, (protocol::GitObjectIdentity{"Cid", "cid@x", 200000, -120}));
    EXPECT_EQ(entry.author_seconds, 100);
    EXPECT_EQ(entry.committer_seconds, 200);
    // The time of the event is the latest committer time in the group, 300 from b, while
    // committer_seconds stays 200 from a. The two fields can differ whenever the representative
    // member is not the newest.
    EXPECT_EQ(entry.time_seconds, 300);
    EXPECT_EQ(entry.time_ms, std::optional<std::int64_t>(300000));
    EXPECT_EQ(entry.lossy, std::optional<bool>(false));
}

TEST(CommitLogProjection, SubjectBodyAndLossyText) {
    struct Case {
        const char* what;
        std::string message;
        bool include_body;
        std::string subject;
        std::optional<std::string> body;
        bool lossy;
    };
    // An invalid byte is written as a backslash and three octal digits: 0xff becomes \377. In
    // "a\xc3(b" only the lead byte 0xc3 is replaced, and the bracket after it survives. An invalid
    // body sets the lossy flag only when the body is asked for, since otherwise no altered text is
    // sent.
    const Case cases[] = {
        {"word and newline", "word\n", true, "word", std::nullopt, false},
        {"word alone", "word", true, "word", std::nullopt, false},
        {"body not asked for", "s\nbody", false, "s", std::nullopt, false},
        {"invalid body not asked for", "s\n\xff", false, "s", std::nullopt, false},
        {"invalid body asked for", "s\n\xff", true, "s", "\\377", true},
        {"invalid subject", "a\xc3(b\n", false, "a\\303(b", std::nullopt, true},
        {"untrimmed", "  s  \n  b  ", true, "  s  ", "  b  ", false},
    };
    for (const Case& c : cases) {
        const protocol::LogEntry entry = projected(group_of({commit("a", "1", c.message)}), c.include_body);
        EXPECT_EQ(entry.summary, c.subject) << c.what;
        EXPECT_EQ(entry.body, c.body) << c.what;
        EXPECT_EQ(entry.lossy, std::optional<bool>(c.lossy)) << c.what;
    }
    // The subject "s" is plain ASCII, so the lossy flag expected below cannot come from the
    // message text.
    CommitLogEntry odd = commit("a", "1", "s");
    odd.author.name = "Jos\xe9";
    // A tenth of the 64-bit maximum still fits as seconds but overflows when multiplied by 1000.
    // The milliseconds must then be absent, not a wrapped number.
    odd.author.time = std::numeric_limits<std::int64_t>::max() / 10;
    const protocol::LogEntry entry = projected(group_of({odd}), false);
    // The same bytes read alike in a name as in a subject.
    EXPECT_EQ(entry.author.name, "Jos\\351");
    EXPECT_EQ(entry.author.time_ms, std::nullopt);
    EXPECT_EQ(entry.lossy, std::optional<bool>(true));
}

TEST(CommitLogProjection, ProvenanceOfEveryGroupKind) {
    using K = GroupIdentity::Kind;
    using W = protocol::LogMergeKind;
    // Only a Marker group hands its id to the wire. An Opaque group has no merge kind of its own
    // there: it travels as Single with the text "marker-invalid", which sets it apart from a true
    // single commit.
    const std::pair<GroupIdentity, protocol::LogMergeProvenance> cases[] = {
        {{K::Single, ""}, {W::Single, std::nullopt}},
        {{K::Heuristic, ""}, {W::Heuristic, std::nullopt}},
        {{K::Marker, "id"}, {W::Marker, "id"}},
        {{K::Opaque, ""}, {W::Single, "marker-invalid"}},
    };
    for (const auto& [identity, provenance] : cases) {
        EXPECT_EQ(projected(group_of({commit("a", "1", "m")}, identity), false).provenance, provenance);
    }
    // A group made without finished_group has no entries, so no member can represent it. The
    // projection answers with an internal error.
    CommitLogGroup empty;
    auto failed = project_merged_event(empty, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), model::ErrorCode::InternalError);
    EXPECT_EQ(failed.error().message(), "commit-log group is empty");
}

TEST(CommitLogProjection, DegradationRecordsCarryTheirWireReason) {
    using R = CommitLogDegradationReason;
    using W = protocol::LogDegradationReason;
    // The mapping is not one to one: HistoryFailure and RepositoryUnavailable both arrive as
    // RepositoryUnavailable, so a reader of the record can tell them apart only by the message.
    const std::pair<R, W> cases[] = {
        {R::NotGitMember, W::NotGitMember},
        {R::RepositoryUnavailable, W::RepositoryUnavailable},
        {R::UnbornHead, W::UnbornHead},
        {R::UnresolvedRevision, W::UnresolvedRevision},
        {R::SnapshotEndpoint, W::SnapshotUnavailable},
        {R::LockEndpoint, W::LockUnavailable},
        {R::HistoryFailure, W::RepositoryUnavailable},
    };
    for (const auto& [reason, wire] : cases) {
        // Degradations use the same function as groups. The target, message and revision given
        // here must come out unchanged in the record.
        auto record = project_merged_event(CommitLogDegradation{target("m"), "msg", "main", reason}, false);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->kind, protocol::LogOutputRecordKind::Degradation);
        EXPECT_EQ(*record->degradation,
                  (protocol::LogDegradation{"m", "path/m", protocol::SourceKind::Git, wire, "main", "msg"}));
    }
}

TEST(CommitLogAggregate, StatusFromWhatEachRepositoryShowed) {
    using S = protocol::AggregateStatus;
    const auto degraded = [](const std::string& id, CommitLogDegradationReason reason) {
        return CommitLogDegradation{target(id), "m", std::nullopt, reason};
    };
    struct Case {
        const char* what;
        bool strict;
        bool a_has_history;
        std::optional<CommitLogDegradationReason> b;
        S status;
    };
    // Without strict, an unborn head beside history leaves the status at Ok, while an unavailable
    // repository makes it Partial. With no history at all, a failure gives Failed. Strict turns
    // even the unborn head into Failed.
    const Case cases[] = {
        {"nothing at all", false, false, std::nullopt, S::Ok},
        {"history and a failure", false, true, CommitLogDegradationReason::RepositoryUnavailable, S::Partial},
        {"a failure alone", false, false, CommitLogDegradationReason::HistoryFailure, S::Failed},
        {"not a git member alone", false, false, CommitLogDegradationReason::NotGitMember, S::Failed},
        {"history and an unborn head", false, true, CommitLogDegradationReason::UnbornHead, S::Ok},
        {"strict with an unborn head", true, true, CommitLogDegradationReason::UnbornHead, S::Failed},
        {"strict and clean", true, true, std::nullopt, S::Ok},
    };
    for (const Case& c : cases) {
        // Both targets are registered in every case, even when b then reports nothing. The last
        // case shows that a silent repository does not spoil the status, not even under strict.
        CommitLogAggregateCollector collector({target("a"), target("b")}, c.strict);
        if (c.a_has_history) {
            ASSERT_TRUE(collector.observe_group(group_of({commit("a", "1", "m")})));
        }
        if (c.b) {
            ASSERT_TRUE(collector.observe_degradation(degraded("b", *c.b)));
        }
        EXPECT_EQ(collector.finish(), c.status) << c.what;
    }
    // The member "zz" is not among the targets, so observing its group must return an error.
    CommitLogAggregateCollector collector({target("a")}, false);
    EXPECT_FALSE(collector.observe_group(group_of({commit("zz", "1", "m")})).has_value());
}

TEST(CommitLogAggregate, AFailureIsFinalAndADegradationAfterHistoryLowersIt) {
    CommitLogAggregateCollector collector({target("a"), target("b")}, false);
    // The order of events matters here: a fails, then reports a milder reason, then even shows
    // history. If either later event replaced the failure, a would count as healthy and the result
    // would be Ok. Partial shows that the failure was kept and that b still supplied history.
    ASSERT_TRUE(
        collector.observe_degradation({target("a"), "m", std::nullopt, CommitLogDegradationReason::HistoryFailure}));
    ASSERT_TRUE(
        collector.observe_degradation({target("a"), "m", std::nullopt, CommitLogDegradationReason::UnbornHead}));
    ASSERT_TRUE(collector.observe_group(group_of({commit("a", "1", "m"), commit("b", "2", "m")})));
    EXPECT_EQ(collector.finish(), protocol::AggregateStatus::Partial);
}

}  // namespace
}  // namespace qvt::commit_log
