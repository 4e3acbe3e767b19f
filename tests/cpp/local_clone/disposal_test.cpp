/*
 * Covers two ways of letting a family member go: keep, which detaches the row and leaves the
 * files, and dispose, which deletes the tree and then the row. KeepTest builds a family in a
 * temporary directory and holds its session; DeleteTest adds an installed pointer and a ready row,
 * then runs dispose through ports whose answers the test sets. The family store and the
 * directories are real, so assertions read back both the recorded rows and the disk. Successive
 * calls within a test share one session, so the row state left by one call is the input of the
 * next.
 */
#include "local_clone/disposal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "family/files.hpp"
#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;
using family::MemberName;

TEST(HazardWaivers, ParseAll) {
    // The waivers come back in the order given: unpreserved-history stays first, although the
    // refusal text lists it last among the known hazards.
    auto ok = parse_all({"unpreserved-history", "dirty"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector{HazardWaiver::UnpreservedHistory, HazardWaiver::Dirty}));
    // The arrow reads the result without a check, so this relies on an empty list being a success
    // that holds no waivers.
    EXPECT_TRUE(parse_all({})->empty());
    // Names are matched case by case, so `Dirty` is unknown even beside a valid `dirty`. A
    // repeated name goes through the same refusal, told apart by the `(repeated)` suffix.
    struct Case {
        std::vector<std::string> names;
        std::string message;
    } cases[] = {
        {{"dirty", "Dirty"}, "unknown hazard `Dirty`; known hazards: open-merge, dirty, unpreserved-history"},
        {{"open-merge", "open-merge"},
         "unknown hazard `open-merge (repeated)`; known hazards: open-merge, dirty, unpreserved-history"},
    };
    for (const Case& c : cases) {
        auto refused = parse_all(c.names);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), c.message);
    }
}

TEST(Resolve, LexicalNormalisation) {
    // The result follows from the text of the path: `..` cancels `b`, `.` is dropped, and /a/c/d
    // is left without any of these directories having to exist.
    EXPECT_EQ(resolve("/a/b/../c/./d"), fs::path("/a/c/d"));
    // At the root a `..` has no parent to go to and vanishes. In the relative path below, the
    // leading `..` parts must survive, since dropping them would name another directory; there
    // `a/..` cancels and `../..` remains.
    EXPECT_EQ(resolve("/../a"), fs::path("/a"));
    EXPECT_EQ(resolve("../../a/.."), fs::path("../.."));
    // Containment goes by whole path components, and a directory counts as inside itself. A plain
    // string prefix test would wrongly place /ab inside /a.
    EXPECT_TRUE(lies_inside("/a/b", "/a"));
    EXPECT_TRUE(lies_inside("/a", "/a"));
    EXPECT_FALSE(lies_inside("/ab", "/a"));
}

// A family at <tmp>/main with members `review` at ../review and `nested` at ../review-x.
class KeepTest : public ::testing::Test {
protected:
    KeepTest() : store_(filesystem::NativeFileSystem::create()) {
        // The directories must exist before canonical runs, because it fails on a missing path.
        // The session is then opened with the resolved root, the same form the tests pass to keep
        // and dispose.
        fs::create_directories(root_);
        fs::create_directories(tmp_ / "review");
        root_ = fs::canonical(root_);
        auto session = store_.try_lock(root_);
        // EXPECT is used in this constructor because googletest's ASSERT macros return from the
        // enclosing function, which a constructor does not allow.
        EXPECT_TRUE(session);
        session_ = std::move(*session);
        EXPECT_TRUE(session_->found(*family::FamilyId::make("fam_1"), *family::AllocationId::make("alloc_root")));
        reserve("review", "../review", "alloc_r");
    }
    // Records a row without touching the disk; the directory behind `review` is made by the
    // constructor. The path is relative to the family root, so ../review from <tmp>/main means
    // <tmp>/review. A failed ASSERT ends this helper but not its caller.
    void reserve(const std::string& name, const std::string& path, const std::string& alloc) {
        family::MemberRow row;
        row.path = path;
        row.allocation_id = *family::AllocationId::make(alloc);
        row.source_path = ".";
        ASSERT_TRUE(session_->apply(family::Reserve{*MemberName::parse(name), row}));
    }

    // Declaration order matters: root_ is initialised from tmp_, so tmp_ has to come first.
    // Destruction runs the other way, so the session goes before the store, and the temporary
    // directory goes last.
    qvt::test::TempDir tmp_;
    fs::path root_ = tmp_ / "main";
    family::YamlFamilyStore store_;
    std::unique_ptr<family::LockedFamilySession> session_;
};

TEST_F(KeepTest, DetachesAnInstalledMemberAndKeepsItsFiles) {
    ASSERT_TRUE(session_->install_pointer(*MemberName::parse("review"), tmp_ / "review"));
    qvt::test::write_file(tmp_ / "review" / "work.txt", "kept");
    // The working directory passed here is the family root, which lies outside the member's tree,
    // so the containment refusal does not apply.
    auto effects = keep({*MemberName::parse("review"), root_, root_, std::nullopt}, *session_);
    ASSERT_TRUE(effects) << effects.error().error.message;
    // The pointer goes before the row, so a detach cut short between the two leaves a row whose
    // tree has no pointer, the state that dispose reports as an interrupted detach. The single
    // PointerRemoved effect covers both the pointer and the marker file, which are checked one by
    // one below.
    EXPECT_EQ(*effects, (std::vector{DisposeEffect::PointerRemoved, DisposeEffect::RowDetached}));
    EXPECT_FALSE(fs::exists(family::pointer_path(tmp_ / "review")));
    EXPECT_FALSE(fs::exists(family::marker_path(tmp_ / "review")));
    EXPECT_EQ(qvt::test::read_file(tmp_ / "review" / "work.txt"), "kept");
    // The founding allocation is not counted among the members, so detaching the one reserved row
    // leaves an empty map.
    EXPECT_TRUE(session_->reread().value()->members.empty());
}

TEST_F(KeepTest, AMissingTreeStillDetaches) {
    fs::remove_all(tmp_ / "review");
    auto effects = keep({*MemberName::parse("review"), root_, root_, std::nullopt}, *session_);
    ASSERT_TRUE(effects);
    // With no tree there is no pointer to take away, so the row is the one thing changed. A
    // directory that has already been deleted is therefore no obstacle to keep.
    EXPECT_EQ(*effects, std::vector{DisposeEffect::RowDetached});
}

TEST_F(KeepTest, Refusals) {
    // A second row gives the count at the end its meaning: both rows must still be there after the
    // refusals.
    reserve("wide", "../review-x", "alloc_w");
    // The `sub` directory is not created, so the containment refusal has to work for a working
    // directory that is not on disk.
    struct Case {
        std::string member;
        fs::path cwd;
        DisposeErrorKind kind;
        std::string message;
    } cases[] = {
        {"ghost", root_, DisposeErrorKind::Refusal, "no family member named `ghost`"},
        {"review", tmp_ / "review" / "sub", DisposeErrorKind::ContainsWorkingDirectory,
         (tmp_ / "review").string() + " contains the working directory"},
    };
    for (const Case& c : cases) {
        auto refused = keep({*MemberName::parse(c.member), root_, c.cwd, std::nullopt}, *session_);
        ASSERT_FALSE(refused) << c.member;
        EXPECT_EQ(refused.error().error.kind, c.kind);
        EXPECT_EQ(refused.error().error.message, c.message);
        EXPECT_TRUE(refused.error().effects.empty());
    }
    // The second field has to name the root this session was opened for. Another directory is
    // refused as NotRecordedTarget even though the member name is valid.
    auto elsewhere = keep({*MemberName::parse("review"), tmp_ / "other", root_, std::nullopt}, *session_);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().error.kind, DisposeErrorKind::NotRecordedTarget);
    EXPECT_EQ(session_->reread().value()->members.size(), 2u);
}

// Ports whose evidence and verdicts the test sets; the removal really removes, as the session
// refuses to retire a row whose pointer still stands.
class FakeDisposalPorts final : public DisposalPorts {
public:
    // By default the target stands and both its pointer and marker match, but no repository is
    // listed. A test that expects a removal must add one, since an empty list is refused as not
    // being a recognised clone.
    TargetEvidence evidence{{}, {}, family::TargetPresent{family::PointerObservation::Matches,
                                                          family::MarkerObservation::Matches}};
    HistoryVerdict verdict = HistoryPreserved{};
    // The two failures strike at different times. `unremovable` answers the check made while the
    // row is still ready; `removal_failure` answers the removal itself, when the row is already
    // disposing.
    std::optional<RemovalFailure> removal_failure;
    std::optional<RemovalFailure> unremovable;
    std::vector<std::string> calls;

    std::expected<TargetEvidence, PortError> observe_target(const fs::path&) override {
        calls.emplace_back("observe_target");
        return evidence;
    }
    HistoryVerdict check_history(const HistoryQuery& query) override {
        // The entry carries the repository's display form, so the log also tells which repository
        // was asked about: the root gives `check_history @root`.
        calls.push_back("check_history " + query.repository.display());
        return verdict;
    }
    std::expected<void, RemovalFailure> check_removable(const fs::path&) override {
        calls.emplace_back("check_removable");
        if (unremovable) {
            return std::unexpected(*unremovable);
        }
        return {};
    }
    std::expected<void, RemovalFailure> remove_directory(const fs::path& target) override {
        calls.emplace_back("remove_directory");
        // A configured failure returns before anything is deleted, so the tree stays whole and a
        // test that goes on must clear it itself.
        if (removal_failure) {
            return std::unexpected(*removal_failure);
        }
        fs::remove_all(target);
        return {};
    }
};

// Wraps the entries as evidence that was actually observed. An empty list thus means that the work
// was looked at and nothing was found, which dispose treats differently from evidence it could not
// read.
repo_inspect::Observation<repo_inspect::WorkObservation> work(std::vector<repo_inspect::WorkEntry> entries) {
    repo_inspect::WorkObservation seen;
    seen.entries = std::move(entries);
    return repo_inspect::Observation<repo_inspect::WorkObservation>::observed(std::move(seen));
}

class DeleteTest : public KeepTest {
protected:
    DeleteTest() {
        const MemberName review = *MemberName::parse("review");
        EXPECT_TRUE(session_->install_pointer(review, tmp_ / "review"));
        // The allocation id must repeat the one KeepTest reserved for this row. Without the ready
        // state, dispose would refuse at the row check and the hazard tests would not reach their
        // subject.
        EXPECT_TRUE(session_->apply(family::MarkReady{review, *family::AllocationId::make("alloc_r")}));
        // Refusal messages are compared with the text of this path, so it is resolved first; a
        // temporary directory reached through a symlink would otherwise read differently.
        target_ = fs::canonical(tmp_ / "review");
    }

    // Builds evidence in which each part is known: an unborn HEAD, a git directory under `dir`,
    // the given work entries and an empty set of protected roots. With no entries and the default
    // history verdict it raises no hazard, so a test adds just the one it is about.
    RepositoryEvidence repository(repo_inspect::RepoKey key, const fs::path& dir,
                                  std::vector<repo_inspect::WorkEntry> entries = {}) const {
        repo_inspect::RepositoryInfo layout{dir, dir / ".git", dir / ".git",
                                            {repo_inspect::HeadState::Unborn{"main"}}, false,
                                            repo_inspect::ObjectFormat::Sha1};
        return RepositoryEvidence{{}, layout, std::move(key), work(std::move(entries)),
                                  repo_inspect::Observation<repo_inspect::ProtectedRoots>::observed({})};
    }

    // The family root doubles as the working directory, which keeps the containment refusal out of
    // these tests. The call log in ports_ grows across calls, so a test that compares it after an
    // earlier call must replace ports_ first.
    std::expected<std::vector<DisposeEffect>, DisposeFailure> remove(std::vector<HazardWaiver> waivers = {}) {
        return dispose({*MemberName::parse("review"), root_, root_, std::move(waivers)}, *session_, ports_);
    }

    fs::path target_;
    FakeDisposalPorts ports_;
};

TEST_F(DeleteTest, AClearCloneIsRemovedThenItsRow) {
    ports_.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_)};
    auto effects = remove();
    ASSERT_TRUE(effects) << effects.error().error.message;
    // The row is marked disposing before the directory is touched, so a removal that stops halfway
    // leaves a record of it. The row goes last, because the session will not retire it while the
    // pointer stands.
    EXPECT_EQ(*effects, (std::vector{DisposeEffect::RowDisposing, DisposeEffect::DirectoryRemoved,
                                     DisposeEffect::RowRemoved}));
    // The target is observed first, then history and removability are asked about, and the
    // deletion comes last. History is queried even though this repository lists no protected
    // roots.
    EXPECT_EQ(ports_.calls,
              (std::vector<std::string>{"observe_target", "check_history @root", "check_removable",
                                        "remove_directory"}));
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_TRUE(session_->reread().value()->members.empty());
}

TEST_F(DeleteTest, HazardsAreRefusedUntilWaivedByName) {
    using repo_inspect::WorkKind;
    ports_.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_,
                                               {{"notes.txt", WorkKind::Untracked, std::nullopt}})};
    ports_.verdict = HistoryUnpreserved{"1 protected root(s) of @root are preserved whole in no surviving family "
                                        "repository: Head aaaa"};
    // The untracked file and the history verdict are two separate hazards. Waiving one leaves just
    // the other in the findings, and the refusal reports no effects.
    auto refused = remove({HazardWaiver::Dirty});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.kind, DisposeErrorKind::UnwaivedHazards);
    ASSERT_EQ(refused.error().error.findings.size(), 1U);
    EXPECT_EQ(refused.error().error.findings[0].waiver, HazardWaiver::UnpreservedHistory);
    EXPECT_TRUE(refused.error().effects.empty());
    EXPECT_TRUE(fs::exists(target_));

    // Without waivers both hazards are reported at once, one finding per waiver, with Dirty ahead
    // of UnpreservedHistory. The single untracked file makes a single hazard inside the first
    // finding.
    refused = remove();
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().error.findings.size(), 2U);
    EXPECT_EQ(refused.error().error.findings[0].waiver, HazardWaiver::Dirty);
    EXPECT_EQ(refused.error().error.findings[0].hazards.size(), 1U);

    // The waivers are given in the opposite order to the findings, and that makes no difference.
    // The two earlier refusals left the row ready, which is why this third call can succeed.
    auto effects = remove({HazardWaiver::UnpreservedHistory, HazardWaiver::Dirty});
    ASSERT_TRUE(effects) << effects.error().error.message;
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(DeleteTest, UnknownEvidenceWinsAndIsNeverWaived) {
    ports_.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_,
                                               {{"x", repo_inspect::WorkKind::Untracked, std::nullopt}})};
    // One part of the evidence could not be read, and that outranks the untracked file beside it:
    // even with all three waivers the call is refused, and the findings stay empty because no
    // hazard is judged.
    ports_.evidence.repositories[0].evidence.merge = {repo_inspect::EvidenceState::Uninterpretable{"unreadable"}};
    auto refused = remove({HazardWaiver::OpenMerge, HazardWaiver::Dirty, HazardWaiver::UnpreservedHistory});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.kind, DisposeErrorKind::UnknownEvidence);
    EXPECT_TRUE(refused.error().error.findings.empty());
    EXPECT_TRUE(fs::exists(target_));

    // An empty repository list is a reason to refuse, not a sign that there is nothing to lose.
    ports_.evidence.repositories.clear();
    refused = remove();
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().error.reasons.size(), 1U);
    EXPECT_EQ(refused.error().error.reasons[0].detail,
              "no repository was observed in " + target_.string() + "; the target is not a recognised clone");
}

TEST_F(DeleteTest, TargetChecksBeforeAnyChange) {
    struct Case {
        const char* label;
        std::function<void(FakeDisposalPorts&)> arrange;
        std::vector<HazardWaiver> waivers;
        DisposeErrorKind kind;
        std::string message;
    };
    // Several pointer and marker cases list no repository and still get the NotRecordedTarget
    // message. This pins the order: whether the target belongs to the row is settled before the
    // missing repositories are complained about.
    const std::vector<Case> cases{
        {"repeated waiver", [](FakeDisposalPorts&) {}, {HazardWaiver::Dirty, HazardWaiver::Dirty},
         DisposeErrorKind::Refusal, "row `review`: repeated hazard waiver"},
        {"git directory outside",
         [&](FakeDisposalPorts& p) {
             p.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_)};
             // One of the two `.git` paths in the layout is moved out of the tree, which is enough
             // for the refusal although the other stays inside.
             p.evidence.repositories[0].layout.git_dir = tmp_ / "elsewhere" / ".git";
         },
         {}, DisposeErrorKind::NotRecordedTarget,
         target_.string() + " is not the recorded target: the git directory of `@root` is " +
             (tmp_ / "elsewhere" / ".git").string() + ", outside the deletion tree"},
        {"pointer gone",
         [](FakeDisposalPorts& p) {
             p.evidence.observation =
                 family::TargetPresent{family::PointerObservation::Absent, family::MarkerObservation::Absent};
         },
         {}, DisposeErrorKind::NotRecordedTarget,
         target_.string() + " is not the recorded target: its family pointer is gone; an interrupted detach left "
                            "the tree in place"},
        {"pointer gone beside its own marker",
         [](FakeDisposalPorts& p) {
             // The marker still matches here and was absent in the case before, yet the message is
             // the same: the missing pointer decides.
             p.evidence.observation =
                 family::TargetPresent{family::PointerObservation::Absent, family::MarkerObservation::Matches};
         },
         {}, DisposeErrorKind::NotRecordedTarget,
         target_.string() + " is not the recorded target: its family pointer is gone; an interrupted detach left "
                            "the tree in place"},
        {"marker gone beside a matching pointer",
         [](FakeDisposalPorts& p) {
             p.evidence.observation =
                 family::TargetPresent{family::PointerObservation::Matches, family::MarkerObservation::Absent};
         },
         {}, DisposeErrorKind::NotRecordedTarget,
         target_.string() + " is not the recorded target: its family pointer or allocation marker does not belong "
                            "to this row (pointer Matches, marker Absent)"},
        {"a mount inside the tree",
         [&](FakeDisposalPorts& p) {
             p.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_)};
             // The repository is supplied so that the evidence passes and check_removable is
             // reached. The kind is Port, not RemovalStopped, because the deletion has not begun.
             p.unremovable = RemovalFailure{{target_, target_ / "mnt"},
                                            PortError{PortErrorKind::Io, target_ / "mnt", "a mount point"}};
         },
         {}, DisposeErrorKind::Port, (target_ / "mnt").string() + ": a mount point"},
        {"foreign marker",
         [](FakeDisposalPorts& p) {
             p.evidence.observation =
                 family::TargetPresent{family::PointerObservation::Matches, family::MarkerObservation::Mismatch};
         },
         {}, DisposeErrorKind::NotRecordedTarget,
         target_.string() + " is not the recorded target: its family pointer or allocation marker does not belong "
                            "to this row (pointer Matches, marker Mismatch)"},
        {"absent yet observed",
         [&](FakeDisposalPorts& p) {
             // The evidence contradicts itself. A missing target with no repositories would let a
             // stale row be retired; one observed repository turns it into a refusal.
             p.evidence.observation = family::TargetMissing{};
             p.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_)};
         },
         {}, DisposeErrorKind::NotRecordedTarget,
         target_.string() + " is not the recorded target: the target is absent, yet 1 repository was observed in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh ports bring back the default evidence and an empty call log. The family row is
        // shared by the cases, which works because each refusal must leave it ready.
        ports_ = FakeDisposalPorts{};
        c.arrange(ports_);
        auto refused = remove(c.waivers);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().error.kind, c.kind);
        EXPECT_EQ(refused.error().error.message, c.message);
        EXPECT_TRUE(refused.error().effects.empty());
        EXPECT_EQ(session_->reread().value()->members.begin()->second.state, family::RowState::Ready);
        EXPECT_EQ(std::count(ports_.calls.begin(), ports_.calls.end(), "remove_directory"), 0);
        EXPECT_TRUE(fs::exists(target_));
    }
}

// Delete refuses a target exactly when `local list` does not show it ready, and names the same
// state: an interrupted detach (pointer gone) apart from a foreign pointer or marker.
TEST_F(DeleteTest, DeleteNamesTheStateListShows) {
    using family::MarkerObservation;
    using family::PointerObservation;
    struct Case {
        PointerObservation pointer;
        MarkerObservation marker;
        family::ListState listed;
    };
    // A missing pointer reads as PointerRemoved when the marker matches or is missing too. Beside
    // a marker of another row, the same missing pointer becomes Mismatched, so the marker has to
    // be looked at first.
    const std::vector<Case> cases{
        {PointerObservation::Absent, MarkerObservation::Matches, family::ListState::PointerRemoved},
        {PointerObservation::Absent, MarkerObservation::Absent, family::ListState::PointerRemoved},
        {PointerObservation::Matches, MarkerObservation::Absent, family::ListState::Mismatched},
        {PointerObservation::OtherFamily, MarkerObservation::Matches, family::ListState::Mismatched},
        {PointerObservation::Absent, MarkerObservation::Mismatch, family::ListState::Mismatched},
    };
    // One view serves the whole loop, since the refused calls below leave the rows as they are.
    const family::FamilyView view = session_->reread().value().value();
    const MemberName review = *MemberName::parse("review");
    for (const Case& c : cases) {
        const family::TargetPresent present{c.pointer, c.marker};
        SCOPED_TRACE(std::to_string(static_cast<int>(c.pointer)) + "/" + std::to_string(static_cast<int>(c.marker)));
        const std::vector<family::ListRow> rows =
            family::project_list(view, {{review, family::TargetObservation(present)}});
        // The family root takes the first row of the listing, so one member gives two rows and
        // `review` is at index 1.
        ASSERT_EQ(rows.size(), 2U);
        EXPECT_EQ(rows[1].list_state, c.listed);

        ports_ = FakeDisposalPorts{};
        ports_.evidence.observation = present;
        auto refused = remove();
        ASSERT_FALSE(refused);
        const bool pointer_gone =
            refused.error().error.message.ends_with("its family pointer is gone; an interrupted detach left the tree "
                                                    "in place");
        // Comparing the two truth values checks both directions: the interrupted detach text must
        // appear for PointerRemoved and must not appear for Mismatched.
        EXPECT_EQ(pointer_gone, c.listed == family::ListState::PointerRemoved) << refused.error().error.message;
    }
}

// An unfinished merge is its own hazard: waiving dirty work (which the merge's conflicts are too)
// never lifts it.
TEST_F(DeleteTest, AnUnfinishedMergeIsWaivedOnlyByItsOwnWaiver) {
    // Rebuilds the evidence for each attempt. The conflict entry counts as dirty work and the
    // merge operation as an open merge, so one repository carries two hazards.
    auto arrange = [&] {
        ports_ = FakeDisposalPorts{};
        RepositoryEvidence merging = repository(repo_inspect::RepoKey::root(), target_,
                                                {{"a.txt", repo_inspect::WorkKind::Conflict, std::nullopt}});
        // The observed value is copied, given the merge operation and wrapped again, because the
        // repository helper has no parameter for it.
        repo_inspect::WorkObservation seen = *merging.work.seen();
        seen.native_operation = repo_inspect::NativeOperation::Merge;
        merging.work = repo_inspect::Observation<repo_inspect::WorkObservation>::observed(std::move(seen));
        ports_.evidence.repositories = {std::move(merging)};
    };
    arrange();
    auto refused = remove({HazardWaiver::Dirty});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.kind, DisposeErrorKind::UnwaivedHazards);
    ASSERT_EQ(refused.error().error.findings.size(), 1U);
    EXPECT_EQ(refused.error().error.findings[0].waiver, HazardWaiver::OpenMerge);
    EXPECT_TRUE(fs::exists(target_));

    arrange();
    refused = remove({HazardWaiver::OpenMerge});
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().error.findings.size(), 1U);
    EXPECT_EQ(refused.error().error.findings[0].waiver, HazardWaiver::Dirty);
    EXPECT_TRUE(fs::exists(target_));

    arrange();
    auto effects = remove({HazardWaiver::OpenMerge, HazardWaiver::Dirty});
    ASSERT_TRUE(effects) << effects.error().error.message;
    EXPECT_FALSE(fs::exists(target_));
}

TEST_F(DeleteTest, AStoppedRemovalLeavesTheRowDisposingAndARepeatIsRefused) {
    ports_.evidence.repositories = {repository(repo_inspect::RepoKey::root(), target_)};
    ports_.removal_failure = RemovalFailure{{target_, target_ / "mnt"}, PortError{PortErrorKind::Io, target_ / "mnt",
                                                                                 "a mount point"}};
    auto stopped = remove();
    ASSERT_FALSE(stopped);
    // Unlike a refusal, a stopped removal reports an effect: the row had already been marked
    // disposing when the deletion failed.
    EXPECT_EQ(stopped.error().effects, std::vector{DisposeEffect::RowDisposing});
    EXPECT_EQ(stopped.error().error.kind, DisposeErrorKind::RemovalStopped);
    EXPECT_EQ(stopped.error().error.remaining, (std::vector<fs::path>{target_, target_ / "mnt"}));
    EXPECT_EQ(session_->reread().value()->members.begin()->second.state, family::RowState::Disposing);

    // While the tree still stands, a disposing row is not taken up again; the call is refused on
    // the state of the row, before the ports' removal failure could matter.
    auto repeated = remove();
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().error.message, "member `review` is disposing (expected ready)");

    // Once nothing stands there, the stale row goes without touching anything.
    fs::remove_all(target_);
    // The fake does not look at the disk, so its evidence has to be set to missing as well; the
    // directory itself was removed for the sake of the real session.
    ports_ = FakeDisposalPorts{};
    ports_.evidence.observation = family::TargetMissing{};
    auto stale = remove();
    ASSERT_TRUE(stale) << stale.error().error.message;
    // The row is already disposing and there is no directory to delete, so a single effect remains
    // and observing the target is the one port call made.
    EXPECT_EQ(*stale, std::vector{DisposeEffect::RowRemoved});
    EXPECT_EQ(ports_.calls, std::vector<std::string>{"observe_target"});
}

}  // namespace
}  // namespace qvt::local_clone
