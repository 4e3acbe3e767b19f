/*
 * Drives install, which fills a new family member from a source workspace step by step. The ports
 * and the copier are fakes whose answers each test sets, while the family store, the session and
 * the temporary directory are real. Before the row is reserved, problems are gathered and nothing
 * is written; after that, a failure leaves a creating row that holds the failed step and its
 * error. The effects show how far a run came, and the call log shows the order in which the ports
 * were used.
 */
#include "local_clone/install.hpp"

#include <gtest/gtest.h>

#include "filesystem/native.hpp"
#include "support/temp_dir.hpp"

namespace qvt::local_clone {
namespace {

namespace fs = std::filesystem;
using family::MemberName;

// Ports whose answers a test sets; every call is logged by name.
class FakePorts final : public InstallPorts {
public:
    PortResult<SourceSnapshot> snapshot = SourceSnapshot{};
    PortResult<DestinationObservation> first = DestinationObservation{};
    // Describes the destination once it has been filled. Its two true flags would be refused
    // before the reservation, as not empty and already a workspace, but are expected at the final
    // check, where the pointer must match as well.
    PortResult<DestinationObservation> second = DestinationObservation{{}, {}, true, true, false, false,
                                                                       family::PointerObservation::Matches};
    std::optional<InstallPortError> allocate_error, git_error, record_error, recheck_error, recapture_error,
        publish_error;
    // False is not a port failure: the manifest was published but its marker was not regenerated,
    // which install reports as an incomplete destination.
    bool publish_result = true;
    std::vector<std::string> calls;
    int observations = 0;

    PortResult<SourceSnapshot> snapshot_source(const fs::path&) override {
        calls.emplace_back("snapshot_source");
        return snapshot;
    }
    PortResult<DestinationObservation> observe_destination(const fs::path&) override {
        calls.emplace_back("observe_destination");
        // The first call sees the destination before the install and later calls see it after. The
        // counter is not reset between runs, so a test must replace the ports before it runs
        // install again.
        return ++observations == 1 ? first : second;
    }
    PortResult<void> allocate_destination(const fs::path& destination) override {
        calls.emplace_back("allocate_destination");
        if (allocate_error) {
            return std::unexpected(*allocate_error);
        }
        // The directory is really made, because the copier writes a file into it and the session
        // installs the pointer there.
        fs::create_directory(destination);
        return {};
    }
    PortResult<void> construct_repositories(const ConstructionRequest&) override {
        // The verbatim install does not come here, as the call log expected by the test of the
        // full order shows.
        calls.emplace_back("construct_repositories");
        return {};
    }
    PortResult<GitInstallReport> install_destination_git(const fs::path&) override {
        calls.emplace_back("install_destination_git");
        return answer(git_error, GitInstallReport{{"@root: origin"}});
    }
    PortResult<CopyRecordSummary> record_copy(const fs::path&) override {
        calls.emplace_back("record_copy");
        return answer(record_error, CopyRecordSummary{1, 2, 3});
    }
    PortResult<void> recheck_source(const SourceSnapshot&) override {
        calls.emplace_back("recheck_source");
        if (recheck_error) {
            return std::unexpected(*recheck_error);
        }
        return {};
    }
    PortResult<ConfigurationReport> recapture_configuration(const ConfigurationPlan&) override {
        calls.emplace_back("recapture_configuration");
        return answer(recapture_error, ConfigurationReport{});
    }
    PortResult<bool> publish_manifest(const ConfigurationPlan&) override {
        calls.emplace_back("publish_manifest");
        return answer(publish_error, publish_result);
    }

private:
    // A set error wins over the value. The ports that return void spell this out themselves, since
    // there is no value of type void to hand in.
    template <typename T>
    static PortResult<T> answer(const std::optional<InstallPortError>& error, T value) {
        if (error) {
            return std::unexpected(*error);
        }
        return value;
    }
};

class FakeCopier final : public TreeCopier {
public:
    std::optional<CopyError> error;
    CopyResult copy_tree(const CopyRequest& request, const Cancellation&) const override {
        if (error) {
            return *error;
        }
        qvt::test::write_file(request.destination / "copied.txt", "x");
        return CopyReport{{}, 1, 0, 0, 0, 1};
    }
};

class CountingCancellation final : public Cancellation {
public:
    explicit CountingCancellation(int cancel_at) : cancel_at_(cancel_at) {}
    // Answers true just once, at the given count, and false again afterwards, so install has to
    // act on the first true answer. The counter is mutable because the interface method is const.
    bool is_cancelled() const override { return ++asked_ == cancel_at_; }

private:
    int cancel_at_;
    mutable int asked_ = 0;
};

// A family at <tmp>/main, founded, with the session held; the clone goes to <tmp>/feature.
class InstallTest : public ::testing::Test {
protected:
    InstallTest() : store_(filesystem::NativeFileSystem::create()) {
        fs::create_directories(tmp_ / "main");
        root_ = fs::canonical(tmp_ / "main");
        auto session = store_.try_lock(root_);
        EXPECT_TRUE(session);
        session_ = std::move(*session);
        // The family is founded up front, so the reservations made by install have a family to go
        // into.
        EXPECT_TRUE(session_->found(*family::FamilyId::make("fam_1"), *family::AllocationId::make("alloc_root")));
    }

    // Row name, path and allocation id are all derived from one name, so requests with different
    // names do not collide. The source and the family root are the same directory, and the clone
    // lands beside it: `feature` is recorded as ../feature.
    InstallRequest request(const std::string& name = "feature") const {
        return InstallRequest{*MemberName::parse(name), root_, root_, fs::path(tmp_.path()) / name, "../" + name,
                              *family::AllocationId::make("alloc_" + name), {}, std::nullopt, std::nullopt,
                              std::nullopt, false, family::CloneMode::Verbatim};
    }

    std::expected<InstallReport, InstallFailure> run(const InstallRequest& r, const Cancellation& c = NeverCancelled{}) {
        return install(r, *session_, copier_, ports_, c);
    }

    // Rereads the family on each call, so the answer is the recorded state and not what install
    // reported. An empty result means that no such row exists.
    std::optional<family::MemberRow> row(const std::string& name) const {
        auto view = session_->reread();
        auto found = (*view)->members.find(*MemberName::parse(name));
        if (found == (*view)->members.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    qvt::test::TempDir tmp_;
    fs::path root_;
    family::YamlFamilyStore store_;
    std::unique_ptr<family::LockedFamilySession> session_;
    FakePorts ports_;
    FakeCopier copier_;
};

TEST_F(InstallTest, AllFourteenStepsInOrder) {
    auto report = run(request());
    ASSERT_TRUE(report) << report.error().display();
    using E = InstallEffect;
    // Steps that merely look, such as the observations and the recheck of the source, leave no
    // effect, so this list is shorter than the series of steps.
    EXPECT_EQ(report->effects, (std::vector{E::RowAllocated, E::DestinationAllocated, E::TreeCopied,
                                            E::DestinationGitInstalled, E::CopyRecorded, E::PointerInstalled,
                                            E::ConfigurationInstalled, E::ManifestPublished, E::RowReady}));
    // The destination is observed twice, before the reservation and again after the copy is
    // recorded. The source is rechecked once the copy is complete, so a change made to it during
    // the copy can still be caught. Copying and installing the pointer do not appear, as they go
    // through the copier and the session.
    EXPECT_EQ(ports_.calls, (std::vector<std::string>{"snapshot_source", "observe_destination", "allocate_destination",
                                                      "install_destination_git", "record_copy", "observe_destination",
                                                      "recheck_source", "recapture_configuration",
                                                      "publish_manifest"}));
    EXPECT_EQ(report->git->removed_remotes, std::vector<std::string>{"@root: origin"});
    // The fake's summary holds 1, 2 and 3, all different, so reading 3 here ties `entries` to its
    // own field.
    EXPECT_EQ(report->copy_record->entries, 3U);
    EXPECT_EQ(report->copy->native_files, 1U);
    auto ready = row("feature");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->state, family::RowState::Ready);
    // The source is the family root itself, so its recorded relative path is a single dot.
    EXPECT_EQ(ready->source_path, ".");
    EXPECT_TRUE(fs::exists(family::pointer_path(tmp_ / "feature")));
}

// A failure at each step after the reservation leaves the creating row with the step's text and
// the error; before it, nothing is written.
TEST_F(InstallTest, AFailureAtEachStepIsRecordedInTheRow) {
    const InstallPortError io = InstallPortError::io("/x", "boom");
    struct Case {
        const char* label;
        std::function<void(FakePorts&, FakeCopier&)> arrange;
        InstallStep step;
        std::string error;
        std::vector<InstallEffect> effects;
    };
    using E = InstallEffect;
    const std::vector<E> filled{E::RowAllocated, E::DestinationAllocated, E::TreeCopied};
    // Takes the list by value, so `filled` stays unchanged for the next case. with(filled,
    // {E::DestinationGitInstalled}) gives the three filled effects, then DestinationGitInstalled,
    // then ErrorRecorded, which comes last because the error is written after the step has failed.
    auto with = [](std::vector<E> effects, std::initializer_list<E> more) {
        effects.insert(effects.end(), more);
        effects.push_back(E::ErrorRecorded);
        return effects;
    };
    // An effect is listed once its work is done, so a failing step is normally missing from its
    // own list. The marker case differs: the manifest was published before the fault was found, so
    // ManifestPublished is there although that step fails.
    const std::vector<Case> cases{
        {"snapshot", [&](FakePorts& p, FakeCopier&) { p.snapshot = std::unexpected(InstallPortError::configuration("c")); },
         InstallStep::InventorySource, "configuration: c", {}},
        {"observe", [&](FakePorts& p, FakeCopier&) { p.first = std::unexpected(io); }, InstallStep::ObserveDestination,
         "/x: boom", {}},
        {"allocate", [&](FakePorts& p, FakeCopier&) { p.allocate_error = io; }, InstallStep::AllocateDestination,
         "/x: boom", {E::RowAllocated, E::ErrorRecorded}},
        {"copy", [&](FakePorts&, FakeCopier& c) { c.error = CopyError{"/s/f", "short", {}, CopyErrorCategory::ShortWrite}; },
         InstallStep::CopyTree, "copy failed at /s/f: ShortWrite: short",
         {E::RowAllocated, E::DestinationAllocated, E::ErrorRecorded}},
        {"git", [&](FakePorts& p, FakeCopier&) { p.git_error = io; }, InstallStep::InstallDestinationGit, "/x: boom",
         with(filled, {})},
        {"record", [&](FakePorts& p, FakeCopier&) { p.record_error = io; }, InstallStep::RecordCopy, "/x: boom",
         with(filled, {E::DestinationGitInstalled})},
        {"check", [&](FakePorts& p, FakeCopier&) {
             // Sets several faults at once. They must all appear in one message, so a matching
             // pointer does not hide the family index, the merge store, the leftover stash path or
             // the repository that is not independent.
             p.second = DestinationObservation{{".qvt/stash/bundles"}, {"@root: broken"}, true, true, true, true,
                                               family::PointerObservation::Matches};
         },
         InstallStep::CheckDestination,
         "destination is incomplete: the destination holds both a family index and a family pointer; the "
         "destination has a `.qvt/merge/` store; .qvt/stash/bundles must be absent at ready; not independent: "
         "@root: broken",
         with(filled, {E::DestinationGitInstalled, E::CopyRecorded, E::PointerInstalled})},
        {"recheck", [&](FakePorts& p, FakeCopier&) { p.recheck_error = InstallPortError::drift("repository @root changed"); },
         InstallStep::RecheckSource, "source drift: repository @root changed",
         with(filled, {E::DestinationGitInstalled, E::CopyRecorded, E::PointerInstalled})},
        {"recapture", [&](FakePorts& p, FakeCopier&) { p.recapture_error = io; }, InstallStep::RecaptureConfiguration,
         "/x: boom", with(filled, {E::DestinationGitInstalled, E::CopyRecorded, E::PointerInstalled})},
        {"publish", [&](FakePorts& p, FakeCopier&) { p.publish_error = io; }, InstallStep::PublishManifest, "/x: boom",
         with(filled, {E::DestinationGitInstalled, E::CopyRecorded, E::PointerInstalled, E::ConfigurationInstalled})},
        {"marker", [&](FakePorts& p, FakeCopier&) { p.publish_result = false; }, InstallStep::PublishManifest,
         "destination is incomplete: the conf-integrity marker was not regenerated for the final manifest and lock "
         "bytes",
         with(filled, {E::DestinationGitInstalled, E::CopyRecorded, E::PointerInstalled, E::ConfigurationInstalled,
                       E::ManifestPublished})},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ports_ = FakePorts{};
        copier_ = FakeCopier{};
        c.arrange(ports_, copier_);
        // A failed case leaves its creating row and perhaps a directory behind, and the session is
        // shared, so each case installs under a new name: m0, m1 and so on.
        const std::string name = "m" + std::to_string(n++);
        auto failure = run(request(name));
        ASSERT_FALSE(failure);
        EXPECT_EQ(failure.error().step, c.step);
        EXPECT_EQ(failure.error().error.display(), c.error);
        EXPECT_EQ(failure.error().effects, c.effects);
        auto left = row(name);
        // An empty effects list marks the cases that fail before the reservation, where neither a
        // row nor a directory may be left.
        if (c.effects.empty()) {
            EXPECT_FALSE(left);
            EXPECT_FALSE(fs::exists(tmp_ / name));
        } else {
            ASSERT_TRUE(left);
            EXPECT_EQ(left->state, family::RowState::Creating);
            // The row keeps the step's text, a colon and the same error text that the caller
            // receives, so the cause can still be read after the process has ended.
            EXPECT_EQ(left->last_error, std::string(text(c.step)) + ": " + c.error);
        }
    }
}

TEST_F(InstallTest, RefusalsAreGatheredBeforeAnythingIsWritten) {
    // A real install takes the name and the path first, so those two refusals come from the
    // recorded family; the ones about the directory come from the observation set below.
    ASSERT_TRUE(run(request("taken")));
    ports_ = FakePorts{};
    ports_.first = DestinationObservation{{}, {}, true, true, false, false, family::PointerObservation::Absent};
    SourceSnapshot snapshot;
    snapshot.open_merge = "m1";
    ports_.snapshot = snapshot;
    InstallRequest r = request("taken");
    r.branch = "topic";
    auto failure = run(r);
    ASSERT_FALSE(failure);
    // One error lists the refusals from the destination, the family, the source and the request
    // together, so a user can deal with them in one go. They are reported at the reserve step, the
    // last point at which nothing has been written.
    EXPECT_EQ(failure.error().display(),
              "reserve failed: refused: " + r.destination.string() + " is not empty; " + r.destination.string() +
                  " is already a workspace; name `taken` already holds ../taken; path `../taken` is already a family "
                  "member (taken); source has an open qvt merge (m1); "
                  "abort it or use --clean; `-b topic` is not supported by --verbatim clones");
    EXPECT_TRUE(failure.error().effects.empty());
    EXPECT_EQ(ports_.calls, (std::vector<std::string>{"snapshot_source", "observe_destination"}));

    // A layout refusal comes first and fails the first step; the install goes on gathering.
    ports_ = FakePorts{};
    ports_.snapshot = std::unexpected(InstallPortError::of_layout(
        repo_inspect::LayoutError{repo_inspect::LayoutError::NotRepository{"/src"}}));
    failure = run(request("other"));
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().step, InstallStep::InventorySource);
    EXPECT_EQ(failure.error().error.refusals.front().kind, InstallRefusalKind::Layout);
    EXPECT_FALSE(row("other"));
}

TEST_F(InstallTest, ACancellationAtTheFirstCheckReservesNothing) {
    // The first check falls after the refusals are gathered and before the row is written, so the
    // error names the reserve step and no row exists.
    auto failure = run(request(), CountingCancellation(1));
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().display(), "reserve failed: install cancelled");
    EXPECT_FALSE(row("feature"));
    ports_ = FakePorts{};
    // The third check comes at publishing, well past the reservation. The row therefore stays and
    // records the cancellation like any other failure.
    failure = run(request("later"), CountingCancellation(3));
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().step, InstallStep::PublishManifest);
    EXPECT_EQ(row("later")->last_error, "publish manifest: install cancelled");
}

TEST(CompletionFaults, PointerAndIndexTable) {
    using P = family::PointerObservation;
    struct Case {
        bool index;
        P pointer;
        // A family index without a pointer gives one fault, not two: the missing pointer is not
        // reported separately. Without an index, a pointer in another state is named in the
        // message, and a matching one gives no fault.
        std::vector<std::string> faults;
    } cases[] = {
        {true, P::Absent, {"the destination holds a family index"}},
        {true, P::Matches, {"the destination holds both a family index and a family pointer"}},
        {false, P::Absent, {"the destination has no family pointer"}},
        {false, P::OtherFamily, {"the destination's family pointer is OtherFamily"}},
        {false, P::Malformed, {"the destination's family pointer is Malformed"}},
        {false, P::Matches, {}},
    };
    for (const Case& c : cases) {
        // The remaining fields keep their defaults, which add no faults of their own, as the last
        // row with its empty list shows.
        DestinationObservation observation;
        observation.holds_index = c.index;
        observation.pointer = c.pointer;
        std::vector<std::string> texts;
        for (const CompletionFault& fault : admit::completion_faults(observation)) {
            texts.push_back(fault.message);
        }
        EXPECT_EQ(texts, c.faults);
    }
}

}  // namespace
}  // namespace qvt::local_clone
