/*
 * Runs the producer over real repositories and reads back what it put in the log. A Member builds
 * a repository with changed files, its target() fixes the plan at that moment, and run_producer
 * then checks the plan against the files as they are, writes records for them and closes the log.
 * Some tests edit the worktree, break a target or end a reader between those steps, then compare
 * encoded records and the log's final state. An edit that should look stale has to come after
 * target().
 */
#include "diff/output.hpp"

#include <gtest/gtest.h>

#include "git/diff_repository.hpp"
#include "git/repository_support.hpp"
#include "protocol/codec_diff.hpp"
#include "support/git_fixture.hpp"

namespace qvt::diff {
namespace {

using protocol::DiffOutputRecordKind;

protocol::DiffRepoScope member_scope(const std::string& id) {
    protocol::DiffRepoScope scope;
    scope.member_id = id;
    scope.member_path = "libs/" + id;
    scope.source_kind = protocol::SourceKind::Git;
    return scope;
}

// The log hands back encoded bytes, so expected records go through the encoder too and are
// compared byte for byte. A field that was set without being expected therefore fails the test as
// well.
std::vector<std::uint8_t> bytes_of(const protocol::DiffOutputRecord& record) {
    return *protocol::encode("encode DiffOutputRecord", record);
}

// A repository with `files` changed in the working tree, made into one producer target.
struct Member {
    // The commit sits between the two writes, so the listed files are tracked and their change is
    // in the worktree alone, with nothing staged.
    explicit Member(const std::string& id, const std::vector<std::string>& files) : repo(id) {
        for (const std::string& file : files) repo.write(file, "before\n");
        repo.commit_all("base");
        for (const std::string& file : files) repo.write(file, "after\n");
        scope = member_scope(id);
    }

    // Resolves the comparison and takes the manifest at the time of the call; later edits to the
    // repository do not reach the returned entries. That gap is what the stale tests use.
    ProducerTarget target() const {
        ProducerTarget out(DiffRepository::open(repo.str()).value());
        out.comparison = *out.repository.resolve({});
        out.scope = scope;
        out.render.scope.scope_path = *scope.member_path;
        const git::GitDiffManifest manifest = *out.repository.manifest(out.comparison, {});
        for (std::size_t index = 0; index < manifest.entries.size(); ++index) {
            protocol::DiffFileEntry entry;
            // The id joins the member id and the position in the manifest, so the first file of
            // "a" is "a#0" and the second "a#1". Expected records spell these ids out and so
            // depend on manifest order.
            entry.file_id = *scope.member_id + "#" + std::to_string(index);
            entry.scope = scope;
            out.entries.push_back({manifest.entries[index], entry});
        }
        return out;
    }

    test::GitFixture repo;
    protocol::DiffRepoScope scope;
};

std::vector<std::vector<std::uint8_t>> all_records(const DiffLog& log) {
    const LogBatch batch = log.read({0, std::nullopt, std::nullopt, true, "test"});
    std::vector<std::vector<std::uint8_t>> out;
    for (const log::Record& record : batch.records) out.push_back(record.bytes);
    return out;
}

// The cursor counts records, so passing the number already written asks for the state past the
// last one.
log::DeliveryState end_state(const DiffLog& log, std::uint64_t cursor) {
    return log.read({cursor, std::nullopt, std::nullopt, true, "end"}).state;
}

TEST(Producer, WritesBeginContentEndPerFileThenSeals) {
    const Member a("a", {"x.txt"});
    const Member b("b", {"y.txt"});
    std::vector<ProducerTarget> targets;
    targets.push_back(a.target());
    targets.push_back(b.target());
    // Rendered before the run, because the targets are moved into run_producer and cannot be used
    // afterwards.
    const std::string patch_a = *render_entry(targets[0].repository, targets[0].comparison, {},
                                              targets[0].entries[0].planned, targets[0].render);
    DiffLog log;
    ASSERT_TRUE(run_producer(log, std::move(targets), false, false));

    auto content = boundary_record(DiffOutputRecordKind::Content, a.scope, "a#0", std::nullopt);
    content.data = cbor::Bytes(patch_a.begin(), patch_a.end());
    const auto records = all_records(log);
    // Two targets with one file each give six records: begin, content and end for a, then the same
    // for b.
    ASSERT_EQ(records.size(), 6U);
    EXPECT_EQ(records[0], bytes_of(boundary_record(DiffOutputRecordKind::FileBegin, a.scope, "a#0", std::nullopt)));
    EXPECT_EQ(records[1], bytes_of(content));
    EXPECT_EQ(records[2], bytes_of(boundary_record(DiffOutputRecordKind::FileEnd, a.scope, "a#0", std::nullopt)));
    EXPECT_EQ(records[3], bytes_of(boundary_record(DiffOutputRecordKind::FileBegin, b.scope, "b#0", std::nullopt)));
    EXPECT_NE(patch_a.find("a/libs/a/x.txt"), std::string::npos);
    EXPECT_EQ(end_state(log, 6), log::DeliveryState::Eof);
}

// A stale file keeps its begin and end records and gets the notice in place of content. With two
// files of three records each, the notices sit at positions 1 and 4.
TEST(Producer, AFileThatChangedSinceThePlanGetsANotice) {
    const Member a("a", {"x.txt", "y.txt"});
    ProducerTarget target = a.target();
    a.repo.write("x.txt", "before\n");  // reverted: no longer differs
    std::filesystem::permissions(a.repo.path() / "y.txt", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);  // now differs in its mode too
    std::vector<ProducerTarget> targets;
    targets.push_back(std::move(target));
    DiffLog log;
    ASSERT_TRUE(run_producer(log, std::move(targets), false, false));
    const auto records = all_records(log);
    ASSERT_EQ(records.size(), 6U);
    auto gone = boundary_record(DiffOutputRecordKind::Stale, a.scope, "a#0", std::nullopt);
    gone.stale = true;
    gone.message = "worktree changed: 'x.txt' no longer differs";
    EXPECT_EQ(records[1], bytes_of(gone));
    auto moved = boundary_record(DiffOutputRecordKind::Stale, a.scope, "a#1", std::nullopt);
    moved.stale = true;
    moved.message = "worktree changed: 'y.txt' no longer matches the planned diff";
    EXPECT_EQ(records[4], bytes_of(moved));
}

TEST(Producer, AFileThatBecameALinkSinceThePlanNoLongerMatches) {
    // The patch print splits the type change in two; the check must still see one changed file.
    const Member a("a", {"x.txt", "y.txt"});
    ProducerTarget target = a.target();
    // create_symlink fails on a path that exists, so the regular file has to go first.
    std::filesystem::remove(a.repo.path() / "x.txt");
    std::filesystem::create_symlink("y.txt", a.repo.path() / "x.txt");
    // The edit leaves y.txt alone, so its patch is still the planned one. Finding it under a#1
    // shows that one stale file does not hold back the next.
    const std::string patch_y = *render_entry(target.repository, target.comparison, {},
                                              target.entries[1].planned, target.render);
    std::vector<ProducerTarget> targets;
    targets.push_back(std::move(target));
    DiffLog log;
    ASSERT_TRUE(run_producer(log, std::move(targets), false, false));
    const auto records = all_records(log);
    ASSERT_EQ(records.size(), 6U);
    auto moved = boundary_record(DiffOutputRecordKind::Stale, a.scope, "a#0", std::nullopt);
    moved.stale = true;
    moved.message = "worktree changed: 'x.txt' no longer matches the planned diff";
    EXPECT_EQ(records[1], bytes_of(moved));
    auto content = boundary_record(DiffOutputRecordKind::Content, a.scope, "a#1", std::nullopt);
    content.data = cbor::Bytes(patch_y.begin(), patch_y.end());
    // Guards the comparison below against passing on a patch that lacks the change.
    EXPECT_NE(patch_y.find("+after"), std::string::npos) << patch_y;
    EXPECT_EQ(records[4], bytes_of(content));
}

TEST(Producer, AFailureKeepsEarlierFilesAndClosesTheLogAsFailed) {
    const Member a("a", {"x.txt"});
    const Member b("b", {"y.txt"});
    std::vector<ProducerTarget> targets;
    targets.push_back(a.target());
    targets.push_back(b.target());
    targets[1].comparison.kind = git::ComparisonKind::TreeToWorktree;
    targets[1].comparison.old_tree = std::string(40, 'f');  // no such tree
    DiffLog log;
    const auto produced = run_producer(log, std::move(targets), true, false);
    ASSERT_FALSE(produced);
    EXPECT_EQ(produced.error().code(), model::ErrorCode::GitCommandFailed);
    // The three records are a's begin, content and end. The target for b fails before even its
    // begin record is logged, so a reader is not left inside an open file.
    EXPECT_EQ(all_records(log).size(), 3U);
    const LogBatch end = log.read({3, std::nullopt, std::nullopt, false, "end"});
    EXPECT_EQ(end.state, log::DeliveryState::Failed);
    EXPECT_EQ(end.failure->message, produced.error().message());
}

TEST(Producer, StopsAndClosesTheLogWhenItsReadersLeft) {
    const Member a("a", {"x.txt"});
    std::vector<ProducerTarget> targets;
    targets.push_back(a.target());
    DiffLog log;
    // This read must come before end_stream. In the other tests nobody has read the log when the
    // producer starts, and it still writes everything; here a reader came and left, and the
    // producer stops.
    static_cast<void>(log.read({0, std::nullopt, std::nullopt, true, "gone"}));
    log.end_stream("gone");
    ASSERT_TRUE(run_producer(log, std::move(targets), false, false));
    EXPECT_TRUE(all_records(log).empty());
    // Leaving early is no error for run_producer, but the log ends as Closed, which a late reader
    // can tell from the Eof of a finished run.
    EXPECT_EQ(log.read({0, std::nullopt, std::nullopt, false, "late"}).state, log::DeliveryState::Closed);
}

TEST(Producer, AnEmptyPlanSealsAnEmptyLog) {
    DiffLog log;
    ASSERT_TRUE(run_producer(log, {}, false, true));
    EXPECT_EQ(end_state(log, 0), log::DeliveryState::Eof);
}

}  // namespace
}  // namespace qvt::diff
