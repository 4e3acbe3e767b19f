/*
 * Tests two questions about history: whether a repository still holds every object below its
 * protected roots, and whether a surviving witness repository reaches those roots.
 * inventory_history collects the roots, a LocalObjectReader serves objects from one store, and the
 * outcome is a variant whose alternatives carry the details. ConnectivityTest sets up two commits
 * with three roots, and PreservationTest adds a clone of them as the witness. Damage is done by
 * deleting loose object files, so the fixtures must not pack their objects. Roots are gathered
 * before the damage and reused after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "inspect_fixture.hpp"
#include "repo_inspect/history.hpp"
#include "repo_inspect/history_check.hpp"
#include "support/git_fixture.hpp"

namespace qvt::repo_inspect {
namespace {

namespace fs = std::filesystem;
using qvt::test::GitFixture;
using test::oid;

// The order is roots, bookkeeping bytes, object bytes. The values are far above what these small
// repositories need, so no test meets a limit unless it sets one itself.
constexpr VerificationLimits generous{100000, 268435456, 67108864};

// Counts what a check asks of the store it walks.
class CountingReader final : public ObjectReader {
public:
    // Only a reference is kept, so the wrapped reader has to outlive this one.
    explicit CountingReader(ObjectReader& inner) : inner_(inner) {}
    std::expected<ProtectedRoots, ReadError> retained_roots() override {
        ++retained;
        return inner_.retained_roots();
    }
    std::expected<ObjectRecord, ReadError> read_object(const ObjectId& id, const std::uint64_t& limit) override {
        // Counted before the call is passed on, so a read that fails counts too.
        ++reads;
        return inner_.read_object(id, limit);
    }
    // Public and writable, so a test can set it back to zero between two checks with the same
    // reader.
    int reads = 0;
    int retained = 0;

private:
    ObjectReader& inner_;
};

// Cancels once `after` objects have been asked for.
class CancelAfterReads final : public Cancellation {
public:
    CancelAfterReads(const CountingReader& reader, int after) : reader_(reader), after_(after) {}
    // Nothing is signalled; the count is compared whenever the check asks. It must watch the same
    // reader that the check walks, or the count never moves.
    bool is_cancelled() const override { return reader_.reads >= after_; }

private:
    const CountingReader& reader_;
    int after_;
};

// Git stores a loose object in a directory named by its first two hex digits, with the remaining
// digits as the file name.
fs::path loose_object(const fs::path& repo, const std::string& hex) {
    return repo / ".git" / "objects" / hex.substr(0, 2) / hex.substr(2);
}

std::size_t line_count(const std::string& text) {
    std::size_t count = 0;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // Blank lines add nothing, so text with or without a final newline gives the same count.
        count += line.empty() ? 0U : 1U;
    }
    return count;
}

class ConnectivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This file is the same in both commits, so its blob lies below every root. b.txt differs,
        // which gives each commit a tree of its own.
        repo_.write("shared.txt", "kept in both commits\n");
        repo_.write("b.txt", "one\n");
        c1_ = repo_.commit_all("c1");
        c2_ = repo_.commit_file("b.txt", "two\n", "c2");
        info_ = test::layout_of(repo_.path());
        ASSERT_TRUE(info_);
        // Taken once, while the store is whole. A test that deletes objects later still checks
        // against the roots as they were.
        roots_ = *inventory_history(*info_, {}).seen();
        // Head c2, Ref main c2, and c1 through HEAD's reflog.
        ASSERT_EQ(roots_.roots.size(), 3U);
    }

    ConnectivityOutcome check(const VerificationLimits& limits = generous) {
        // A reader is opened for each check, after whatever damage the test has done to the store.
        LocalObjectReader reader(*info_);
        return check_connectivity(roots_, reader, limits, NeverCancelled());
    }

    GitFixture repo_;
    std::string c1_;
    std::string c2_;
    std::optional<RepositoryInfo> info_;
    ProtectedRoots roots_;
};

TEST_F(ConnectivityTest, ACompleteRepositoryIsConnectedAndEachObjectIsReadOnce) {
    const ConnectivityOutcome outcome = check();
    const auto* connected = std::get_if<ConnectivityOutcome::Connected>(&outcome.value);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->roots, 3U);
    // rev-list names an object once however often it is reached. Here that is two commits, two
    // trees, the shared blob and two versions of b.txt, 7 in all, so counting the shared blob per
    // commit would fail.
    EXPECT_EQ(connected->objects, line_count(repo_.git({"rev-list", "--objects", "--all"})));
    EXPECT_GT(connected->peak_bookkeeping_bytes, 0U);
}

TEST_F(ConnectivityTest, AMissingObjectDisconnectsEveryRootAboveIt) {
    // "commit:path" is git's name for the blob at that path in that commit.
    const std::string blob = repo_.rev(c1_ + ":shared.txt");
    fs::remove(loose_object(repo_.path(), blob));
    const ConnectivityOutcome outcome = check();
    const auto* disconnected = std::get_if<ConnectivityOutcome::Disconnected>(&outcome.value);
    ASSERT_NE(disconnected, nullptr);
    std::vector<MissingObject> expected;
    // The expected list has one entry per root in the order of the inventory, because the same
    // missing blob is reported again for each root that needs it.
    for (const ProtectedRoot& root : roots_.roots) {
        expected.push_back({root, oid(blob)});
    }
    EXPECT_EQ(disconnected->missing, expected);

    // A root whose own object is gone names itself; c1 stays complete.
    GitFixture other("other");
    other.write("f.txt", "x\n");
    const std::string base = other.commit_all("c1");
    const std::string tip = other.commit_file("f.txt", "y\n", "c2");
    fs::remove(loose_object(other.path(), tip));
    auto info = test::layout_of(other.path());
    ASSERT_TRUE(info);
    // Built by hand from ids noted before the deletion. The tip's commit object is gone, so its
    // own id is what is reported missing, and the second root must not be listed.
    const ProtectedRoots roots{{{oid(tip), {RootSource::Head{}}}, {oid(base), {RootSource::Ref{"refs/heads/old"}}}}, {}};
    LocalObjectReader reader(*info);
    const ConnectivityOutcome partly = check_connectivity(roots, reader, generous, NeverCancelled());
    const auto* gone = std::get_if<ConnectivityOutcome::Disconnected>(&partly.value);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->missing, (std::vector<MissingObject>{{roots.roots[0], oid(tip)}}));
}

TEST_F(ConnectivityTest, EachBoundEndsTheCheckAsUnknown) {
    auto reasons_of = [](const ConnectivityOutcome& outcome) {
        const auto* unknown = std::get_if<ConnectivityOutcome::Unknown>(&outcome.value);
        // Any other outcome turns into an empty list, so a wrong outcome shows as a failed
        // comparison.
        return unknown == nullptr ? std::vector<UnknownReason>{} : unknown->reasons;
    };
    // The limit in the last case is one byte below this size. The message names c2, so the head
    // commit is the first object to break the limit.
    const std::uint64_t commit_size = std::stoull(repo_.git({"cat-file", "-s", c2_}));
    struct Case {
        VerificationLimits limits;
        UnknownReason reason;
    };
    const Case cases[] = {
        {{2, generous.max_bookkeeping_bytes, generous.max_object_bytes},
         {UnknownKind::LimitExceeded, std::nullopt, "3 protected roots exceed the 2 root limit"}},
        // Each root is charged 80 bytes and its 20-byte id: the second one crosses 100.
        {{3, 100, generous.max_object_bytes},
         {UnknownKind::LimitExceeded, std::nullopt,
          "history verification bookkeeping reached 200 bytes, above the 100 byte limit"}},
        {{3, generous.max_bookkeeping_bytes, commit_size - 1},
         {UnknownKind::LimitExceeded, std::nullopt,
          "object " + c2_ + " (" + std::to_string(commit_size) + " bytes) exceeds the read limit " +
              std::to_string(commit_size - 1)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reasons_of(check(c.limits)), std::vector<UnknownReason>{c.reason}) << c.reason.detail;
    }
    // Exactly as many roots as the limit allows is fine.
    EXPECT_TRUE(std::holds_alternative<ConnectivityOutcome::Connected>(
        check({3, generous.max_bookkeeping_bytes, generous.max_object_bytes}).value));
}

TEST_F(ConnectivityTest, CancellationAndUninterpretedEvidenceStopBeforeTheNextRead) {
    LocalObjectReader local(*info_);
    CountingReader reader(local);
    const CancelAfterReads cancel(reader, 2);
    const ConnectivityOutcome cancelled = check_connectivity(roots_, reader, generous, cancel);
    ASSERT_TRUE(std::holds_alternative<ConnectivityOutcome::Unknown>(cancelled.value));
    EXPECT_EQ(std::get<ConnectivityOutcome::Unknown>(cancelled.value).reasons,
              (std::vector<UnknownReason>{{UnknownKind::Cancelled, std::nullopt,
                                           "history verification was cancelled before it completed"}}));
    // The check asked for cancellation after the second read and did not start a third. A check
    // that asked only at its end would have read more.
    EXPECT_EQ(reader.reads, 2);

    ProtectedRoots with_other = roots_;
    // c1 is already a protected root through the reflog, so its history can be walked. The source
    // of this added root is what makes the check give up.
    with_other.roots.push_back({oid(c1_), {RootSource::Other{"a note"}}});
    reader.reads = 0;
    const ConnectivityOutcome other = check_connectivity(with_other, reader, generous, NeverCancelled());
    EXPECT_EQ(std::get<ConnectivityOutcome::Unknown>(other.value).reasons,
              (std::vector<UnknownReason>{{UnknownKind::UnsupportedEvidence, std::nullopt,
                                           "protected root " + c1_ + " is evidence this verifier does not interpret: a note"}}));
    // The roots are looked over before the walk begins, so an uninterpreted one costs no read.
    EXPECT_EQ(reader.reads, 0);

    // An inventory that is itself unsure is refused as it stands; no roots at all need no read.
    ProtectedRoots unsure = roots_;
    unsure.unknown.push_back({UnknownKind::Unreadable, std::nullopt, "HEAD could not be read: x"});
    // The reasons of the inventory are handed on unchanged, without one added by the check.
    EXPECT_EQ(std::get<ConnectivityOutcome::Unknown>(check_connectivity(unsure, reader, generous, NeverCancelled()).value).reasons,
              unsure.unknown);
    // Zero limits are fine with no roots: nothing exceeds them, because nothing is counted,
    // charged or read.
    const ConnectivityOutcome empty = check_connectivity({}, reader, {0, 0, 0}, NeverCancelled());
    const auto* connected = std::get_if<ConnectivityOutcome::Connected>(&empty.value);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->objects, 0U);
    // The counter was last reset before the uninterpreted root was tried, so this covers the
    // unsure and the empty inventory as well.
    EXPECT_EQ(reader.reads, 0);
}

class PreservationTest : public ConnectivityTest {
protected:
    void SetUp() override {
        // The base has to run first, since the clone needs its commits.
        ConnectivityTest::SetUp();
        witness_path_ = repo_.dir() / "witness";
        // The clone is made once both commits exist. Commits added to repo_ later do not reach it,
        // and the tests rely on that.
        qvt::test::git_output({"clone", "-q", repo_.str(), witness_path_.string()});
        witness_info_ = test::layout_of(witness_path_);
        ASSERT_TRUE(witness_info_);
    }

    HistoryOutcome check_under(const ProtectedRoots& roots, bool reflog_witnesses = false) {
        // Objects are read from the witness, not from the repository whose roots are asked about,
        // so what that repository holds cannot stand in for what the witness lacks.
        LocalObjectReader reader(*witness_info_);
        return check_history_under(roots, {{"the witness", RepoKey::member("w")}}, reader, generous, NeverCancelled(),
                                   reflog_witnesses);
    }

    fs::path witness_path_;
    std::optional<RepositoryInfo> witness_info_;
};

TEST_F(PreservationTest, AClonePreservesTheHistoryItHolds) {
    const HistoryOutcome outcome = check_under(roots_);
    const auto* preserved = std::get_if<HistoryOutcome::Preserved>(&outcome.value);
    ASSERT_NE(preserved, nullptr);
    EXPECT_EQ(preserved->witnesses, std::vector<RepoKey>{RepoKey::member("w")});
    EXPECT_EQ(preserved->roots, 3U);
    ASSERT_EQ(preserved->coverage.size(), 3U);
    // The witness's HEAD is its first eligible root and reaches everything.
    const ProtectedRoot witness_head{oid(c2_), {RootSource::Head{}}};
    for (std::size_t i = 0; i < 3; ++i) {
        // Coverage keeps the order of the protected roots. c1 is covered by the same witness root
        // as the others because it is the parent of c2.
        EXPECT_EQ(preserved->coverage[i], (RootCoverage{roots_.roots[i], witness_head, RepoKey::member("w")}));
    }
}

TEST_F(PreservationTest, HistoryTheWitnessLacksIsUnpreserved) {
    const std::string c3 = repo_.commit_file("b.txt", "three\n", "c3");
    // The inventory is repeated to pick up c3. Its first two roots, the head and the branch, now
    // point there, while the older reflog entries are still held by the witness and so are not
    // reported.
    const ProtectedRoots roots = *inventory_history(*info_, {}).seen();
    const HistoryOutcome outcome = check_under(roots);
    const auto* unpreserved = std::get_if<HistoryOutcome::Unpreserved>(&outcome.value);
    ASSERT_NE(unpreserved, nullptr);
    const std::string reason = "no eligible retained witness root reaches " + c3;
    EXPECT_EQ(unpreserved->items, (std::vector<UnpreservedItem>{{roots.roots[0], reason, std::nullopt},
                                                                {roots.roots[1], reason, std::nullopt}}));

    // A witness that holds the commit but not its parent is incomplete below it.
    fs::remove(loose_object(witness_path_, c1_));
    // roots_ predates c3, so its commits were all in the clone. The file was removed from the
    // clone's directory only, and what is missing is therefore named by the witness's store.
    const HistoryOutcome broken = check_under(roots_);
    const auto* incomplete = std::get_if<HistoryOutcome::Unpreserved>(&broken.value);
    ASSERT_NE(incomplete, nullptr);
    ASSERT_EQ(incomplete->items.size(), 3U);
    EXPECT_EQ(incomplete->items[0], (UnpreservedItem{roots_.roots[0],
                                                     "the witness graph below " + c2_ +
                                                         " is incomplete; the history is not self-contained there",
                                                     oid(c1_)}));
    // The third root is c1 itself, so here the missing object and the root are the same.
    EXPECT_EQ(incomplete->items[2].missing, oid(c1_));
}

TEST_F(PreservationTest, ReflogEntriesOfTheWitnessCountOnlyWhenAdmitted) {
    qvt::test::git_output({"-C", witness_path_.string(), "commit", "-q", "--allow-empty", "-m", "kept by the reflog"});
    // Read before the reset moves HEAD away. After that, the reflog alone still leads to this
    // commit.
    const std::string dropped = qvt::test::git_output({"-C", witness_path_.string(), "rev-parse", "HEAD"});
    qvt::test::git_output({"-C", witness_path_.string(), "reset", "-q", "--hard", "HEAD~1"});
    // The commit was made in the clone, and the ref name only describes the root. What counts is
    // whether a root of the witness reaches the id.
    const ProtectedRoots roots{{{oid(dropped), {RootSource::Ref{"refs/heads/kept"}}}}, {}};

    const HistoryOutcome without = check_under(roots, false);
    ASSERT_TRUE(std::holds_alternative<HistoryOutcome::Unpreserved>(without.value));
    EXPECT_EQ(std::get<HistoryOutcome::Unpreserved>(without.value).items[0].reason,
              "no eligible retained witness root reaches " + dropped);
    // Roots and store are the same as above, and the flag alone turns the answer round.
    EXPECT_TRUE(std::holds_alternative<HistoryOutcome::Preserved>(check_under(roots, true).value));
}

TEST_F(PreservationTest, NoWitnessOrNoRootsNeedNoWalk) {
    LocalObjectReader local(*witness_info_);
    CountingReader reader(local);
    const HistoryOutcome alone = check_history_under(roots_, {}, reader, generous, NeverCancelled(), false);
    const auto& items = std::get<HistoryOutcome::Unpreserved>(alone.value).items;
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[2].reason, "no surviving witness repository was offered for " + c1_);

    // A witness is offered but there is nothing to protect, so the outcome is Preserved. The
    // counters below show that the witness was not even asked for its roots.
    const HistoryOutcome nothing =
        check_history_under({}, {{"w", RepoKey::root()}}, reader, generous, NeverCancelled(), false);
    EXPECT_TRUE(std::holds_alternative<HistoryOutcome::Preserved>(nothing.value));
    EXPECT_EQ(reader.retained, 0);
    EXPECT_EQ(reader.reads, 0);

    // Protected and eligible witness roots share one limit.
    const HistoryOutcome crowded = check_history_under(roots_, {{"w", RepoKey::root()}}, reader,
                                                       {4, generous.max_bookkeeping_bytes, generous.max_object_bytes},
                                                       NeverCancelled(), false);
    const auto& reasons = std::get<HistoryOutcome::Unknown>(crowded.value).reasons;
    ASSERT_EQ(reasons.size(), 1U);
    EXPECT_TRUE(reasons[0].detail.starts_with("3 protected and ")) << reasons[0].detail;
    EXPECT_TRUE(reasons[0].detail.ends_with(" witness roots exceed the 4 root limit")) << reasons[0].detail;
}

// A root of the witness counts only if it is meant to last. The kind is not enough for a Ref,
// whose name decides: refs/qvt/local-imports passes, while refs/qvt/merge, refs/bisect,
// refs/rewritten and names outside refs/ such as ORIG_HEAD do not. Reflog entries are refused
// here; admitting them is a separate choice made in the call to check_history_under.
TEST(WitnessEligibilityTest, OnlyDurableRootsVouchForHistory) {
    struct Case {
        RootSource source;
        bool eligible;
    };
    const Case cases[] = {
        {{RootSource::Head{}}, true},
        {{RootSource::AnnotatedTag{"refs/tags/v1"}}, true},
        {{RootSource::Ref{"refs/heads/main"}}, true},
        {{RootSource::Ref{"refs/qvt/local-imports/t1"}}, true},
        {{RootSource::Ref{"ORIG_HEAD"}}, false},
        {{RootSource::Ref{"CHERRY_PICK_HEAD"}}, false},
        {{RootSource::Ref{"refs/bisect/bad"}}, false},
        {{RootSource::Ref{"refs/rewritten/onto"}}, false},
        {{RootSource::Ref{"refs/qvt/merge/m1/root/head"}}, false},
        {{RootSource::Reflog{"HEAD", 0}}, false},
        {{RootSource::Stash{0}}, false},
        {{RootSource::CoordinationRecord{"r", "o"}}, false},
        {{RootSource::Other{"x"}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_eligible_witness_root(c.source), c.eligible) << c.source.debug();
    }
}

}  // namespace
}  // namespace qvt::repo_inspect
