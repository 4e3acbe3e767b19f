// Membership commands and workspace creation stopped at the calls where a stop used to leave a
// state that no run of any command could leave: each is stopped there in a forked child, then run
// again as the user would, and must finish; the workspace then works for capture.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/materialize/capture.hpp"
#include "commands/membership/clone_repo_member.hpp"
#include "commands/membership/create_workspace.hpp"
#include "commands/membership/init_from_sources.hpp"
#include "commands/membership/repo_attach.hpp"
#include "commands/membership/repo_commands.hpp"
#include "commands/membership/repo_detach.hpp"
#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "support/fault_sweep.hpp"
#include "support/fs_fault.hpp"
#include "support/git_fixture.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::membership {
namespace {

namespace fs = std::filesystem;
using test::FaultKind;

protocol::RequestMeta request_meta(const std::string& id) {
    protocol::RequestMeta meta;
    meta.request_id = id;
    meta.schema_version = "1";
    return meta;
}

protocol::RequestMeta selecting(const std::string& id, const std::string& member) {
    protocol::RequestMeta meta = request_meta(id);
    meta.selection = protocol::Selection{std::nullopt, {member}, {}, {}, {}};
    return meta;
}

git::OperationServices over(const test::FaultFileSystem& faults) {
    // The sweep owns the fault service; the backend reaches the disk through it too.
    const filesystem::FileSystemPtr borrowed(std::shared_ptr<const void>(), &faults);
    return git::Git2Repository::with_file_system(borrowed).operation_services(&operation::wall_clock_ms);
}

// Where a run is stopped: the first mutating call the predicate accepts, by each of the kinds.
struct StopAt {
    const char* label;
    std::function<bool(const std::string& call)> call;
    std::vector<FaultKind> kinds;
};

bool lock_publication(const std::string& call) {
    return call.starts_with("rename ") && call.ends_with("-> qvt.lock.yml");
}
bool manifest_staging(const std::string& call) {
    return call.starts_with("create_file_at ") && call.find("qvt.yml.") != std::string::npos;
}

class StoppedRuns : public ::testing::Test {
protected:
    test::GitFixture source{"tool"};
    fs::path remote = source.dir() / "tool.git";
    fs::path root = source.dir() / "ws";

    void SetUp() override {
        test::isolate_git_environment();
        source.commit_file("a.txt", "a\n", "first");
        test::git_output({"clone", "-q", "--bare", source.str(), remote.string()});
    }

    void fresh_workspace() const {
        fs::remove_all(root);
        protocol::CreateWorkspaceRequest request;
        request.meta = request_meta("r0");
        request.root = root.string();
        auto created = handle_create_workspace(test::native_services(), {}, request, "op_r0");
        ASSERT_TRUE(created.has_value()) << created.error().message();
    }

    // Create workspace, and init from the remote into libs/c, at the root, through `faults`.
    bool create(const test::FaultFileSystem& faults) const {
        protocol::CreateWorkspaceRequest request;
        request.meta = request_meta("r0");
        request.root = root.string();
        return handle_create_workspace(over(faults), {}, request, "op_r0").has_value();
    }
    // The place, counted from one, of the first mutation an undisturbed creation from an empty
    // target makes that `matches` (0 where none does).
    std::size_t creation_call(const std::function<bool(const std::string&)>& matches) const {
        fs::remove_all(root);
        const auto probe = test::FaultFileSystem::create();
        if (!create(*probe)) {
            ADD_FAILURE() << "the undisturbed creation fails";
            return 0;
        }
        const std::vector<std::string> calls = probe->mutations();
        const auto found = std::find_if(calls.begin(), calls.end(), matches);
        return found == calls.end() ? 0 : static_cast<std::size_t>(found - calls.begin()) + 1;
    }
    bool init(const test::FaultFileSystem& faults) const {
        protocol::InitFromSourcesRequest request;
        request.meta = request_meta("r1");
        request.root = root.string();
        request.sources = {protocol::SourceUrl{"file://" + remote.string(), "libs/c", std::nullopt, std::nullopt}};
        return handle_init_from_sources(over(faults), root, request, "op_r1").has_value();
    }

    // A checkout of the remote at `path`, with one commit, not a member yet.
    void checkout_at(const std::string& path) const {
        test::git_output({"clone", "-q", remote.string(), (root / path).string()});
    }

    // Sweeps `run` from `prepare` at the calls `stops` name; after each stop the same run again
    // must succeed and leave what `finished` checks.
    void sweep_stops(const std::function<void()>& prepare, const std::function<bool(const test::FaultFileSystem&)>& run,
                     const std::vector<StopAt>& stops, const std::function<void()>& finished) const {
        prepare();
        const auto probe = test::FaultFileSystem::create();
        ASSERT_TRUE(run(*probe)) << "the undisturbed run fails";
        const std::vector<std::string> calls = probe->mutations();
        std::set<std::pair<FaultKind, std::size_t>> visited;
        for (const StopAt& stop : stops) {
            std::size_t k = 0;
            for (std::size_t i = 0; i < calls.size() && k == 0; ++i) {
                if (stop.call(calls[i])) {
                    k = i + 1;
                }
            }
            ASSERT_NE(k, 0U) << "no call for the stop " << stop.label;
            for (FaultKind kind : stop.kinds) {
                visited.insert({kind, k});
            }
        }
        std::vector<FaultKind> kinds;
        for (const auto& [kind, k] : visited) {
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
                kinds.push_back(kind);
            }
        }
        test::sweep({.prepare = prepare, .configure = {}, .run = run, .kinds = kinds},
                    {.after_fault = {}, .after_rerun = [&](const test::FaultPoint&) { finished(); }},
                    [&](FaultKind kind, std::size_t k, std::size_t) { return visited.contains({kind, k}); });
    }

    // The member is registered once and completely, and capture records it.
    void registered(const std::string& member_id, const std::string& path, bool capture = true) const {
        const records::ManifestArtifact manifest = records::store::read_manifest_in(test::native_file_system(), root).value();
        std::size_t listed = 0;
        for (const records::ManifestMember& member : manifest.members) {
            if (member.id == member_id) {
                ++listed;
                EXPECT_TRUE(member.active);
                EXPECT_EQ(member.path, path);
            }
        }
        EXPECT_EQ(listed, 1U);
        const records::LockArtifact lock = records::store::read_lock_in(test::native_file_system(), root).value();
        EXPECT_TRUE(lock.members.contains(member_id)) << "lock row missing for " << member_id;
        EXPECT_NE(test::read_file(root / ".git/info/exclude").find("\n/" + path + "/\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(root / path / ".git/qvt-unregistered"));
        for (const auto& entry : fs::directory_iterator((root / path).parent_path())) {
            EXPECT_EQ(entry.path().filename().string().find(".qvt-clone-"), std::string::npos) << entry.path();
        }
        if (capture) {
            auto captured = materialize::handle_capture(test::native_services(), root,
                                                        protocol::CaptureRequest{request_meta("rc")}, "op_rc");
            EXPECT_TRUE(captured.has_value()) << captured.error().message();
        }
    }
};

// A member command stopped at each of its stops, then run again, registers its member once and
// completely. Stopped between the manifest and the lock, the retry finishes the lock (the gate
// publishes the lock the stopped run staged, or, where a refused write took it away, the command
// records it from the checkout) instead of refusing "member paths 'libs/c' and 'libs/c' collide".
// Stopped while its repository is made or before the manifest lists it, the retry takes away what
// the stopped run made (it is marked as not registered) instead of refusing "member path is not
// empty".
class StoppedMemberRun;

struct MemberRun {
    const char* name;
    std::function<void(const StoppedMemberRun&)> prepare;
    std::function<bool(const StoppedMemberRun&, const test::FaultFileSystem&)> run;
    std::vector<StopAt> stops;
    // A new repository has no commit for capture to record.
    bool capture;
};

void PrintTo(const MemberRun& run, std::ostream* out) { *out << run.name; }

class StoppedMemberRun : public StoppedRuns, public ::testing::WithParamInterface<MemberRun> {
public:
    using StoppedRuns::checkout_at;
    using StoppedRuns::fresh_workspace;
    using StoppedRuns::remote;
    using StoppedRuns::root;
};

bool marks_unregistered(const std::string& call) { return call.find("qvt-unregistered") != std::string::npos; }

protocol::AddExistingRepoRequest adding_libs_c(const StoppedMemberRun& t) {
    protocol::AddExistingRepoRequest request;
    request.meta = request_meta("r1");
    request.repository_path = (t.root / "libs/c").string();
    return request;
}

const StopAt at_lock_publication{"lock publication", lock_publication, {FaultKind::Crash, FaultKind::IoError}};
const StopAt before_the_manifest{"before the manifest", manifest_staging, {FaultKind::Crash}};

const MemberRun member_runs[] = {
    {"add",
     [](const StoppedMemberRun& t) {
         t.fresh_workspace();
         t.checkout_at("libs/c");
     },
     [](const StoppedMemberRun& t, const test::FaultFileSystem& faults) {
         return handle_add_existing_repo(over(faults), t.root, adding_libs_c(t), "op_r1").has_value();
     },
     {at_lock_publication},
     true},
    {"attach",
     [](const StoppedMemberRun& t) {
         t.fresh_workspace();
         t.checkout_at("libs/c");
         ASSERT_TRUE(handle_add_existing_repo(test::native_services(), t.root, adding_libs_c(t), "op_r1").has_value());
         ASSERT_TRUE(handle_detach_repo_member(test::native_services(), t.root,
                                               protocol::DetachRepoMemberRequest{selecting("r3", "mem_c")}, "op_r3")
                         .has_value());
     },
     [](const StoppedMemberRun& t, const test::FaultFileSystem& faults) {
         return handle_attach_repo_member(over(faults), t.root,
                                          protocol::AttachRepoMemberRequest{selecting("r2", "mem_c")}, "op_r2")
             .has_value();
     },
     {at_lock_publication},
     true},
    {"clone",
     [](const StoppedMemberRun& t) { t.fresh_workspace(); },
     [](const StoppedMemberRun& t, const test::FaultFileSystem& faults) {
         protocol::CloneRepoMemberRequest request;
         request.meta = request_meta("r1");
         request.source.url = "file://" + t.remote.string();
         request.source.path = "libs/c";
         return handle_clone_repo_member(over(faults), t.root, request, "op_r1").has_value();
     },
     {{"marking the clone", marks_unregistered, {FaultKind::Crash}}, before_the_manifest, at_lock_publication},
     true},
    {"create",
     [](const StoppedMemberRun& t) { t.fresh_workspace(); },
     [](const StoppedMemberRun& t, const test::FaultFileSystem& faults) {
         protocol::CreateRepoRequest request;
         request.meta = request_meta("r1");
         request.member_path = "libs/c";
         return handle_create_repo(over(faults), t.root, request, "op_r1").has_value();
     },
     {{"marking the repository", marks_unregistered, {FaultKind::Crash}}, before_the_manifest, at_lock_publication},
     false},
};

TEST_P(StoppedMemberRun, IsFinishedOrTakenBackByItsRetry) {
    const MemberRun& c = GetParam();
    sweep_stops([&] { c.prepare(*this); },
                [&](const test::FaultFileSystem& faults) { return c.run(*this, faults); }, c.stops,
                [&] { registered("mem_c", "libs/c", c.capture); });
}

INSTANTIATE_TEST_SUITE_P(MemberCommands, StoppedMemberRun, ::testing::ValuesIn(member_runs),
                         [](const ::testing::TestParamInfo<MemberRun>& run) { return std::string(run.param.name); });

// An init stopped after its clone was placed, between its manifest and its lock, or in its
// bootstrap files: the same init again finishes it instead of refusing "member path is not empty"
// (before the manifest) or planning against its own member, "member paths 'libs/c' and 'libs/c'
// collide" (after it).
TEST_F(StoppedRuns, InitFromSourcesIsFinishedByItsRetry) {
    sweep_stops([&] { fs::remove_all(root); }, [&](const test::FaultFileSystem& faults) { return init(faults); },
                {{"before the manifest", manifest_staging, {FaultKind::Crash}},
                 {"lock publication", lock_publication, {FaultKind::Crash, FaultKind::IoError}},
                 {"agent files", [](const std::string& c) { return c.starts_with("rename AGENTS.md."); }, {FaultKind::Crash}}},
                [&] {
                    registered("mem_c", "libs/c");
                    EXPECT_TRUE(fs::exists(root / "AGENTS.md"));
                    EXPECT_FALSE(fs::exists(root / ".qvt/create-workspace.pending"));
                });
}

// Creating a workspace over an existing repository, stopped at any rename: the retry finishes it
// (lock, exclude block, agent files, no temporaries) instead of refusing "target already contains
// a QVT workspace".
TEST_F(StoppedRuns, CreateWorkspaceOverARepositoryIsFinishedByItsRetry) {
    auto create = [&](const test::FaultFileSystem& faults) { return this->create(faults); };
    auto prepare = [&] {
        fs::remove_all(root);
        test::git_output({"clone", "-q", remote.string(), root.string()});
        // Named like what libgit2 leaves when it is stopped while it makes a repository, in a root
        // that already is one: the user's, kept.
        test::write_file(root / "_git2_a1B2c3", "");
    };
    prepare();
    const auto probe = test::FaultFileSystem::create();
    ASSERT_TRUE(create(*probe));
    std::set<std::size_t> renames;
    const std::vector<std::string> calls = probe->mutations();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].starts_with("rename ")) {
            renames.insert(i + 1);
        }
    }
    ASSERT_GE(renames.size(), 5U);
    test::sweep({.prepare = prepare, .configure = {}, .run = create, .kinds = {FaultKind::Crash}},
                {.after_fault =
                     [&](const test::FaultPoint& point) {
                         // Stopped before the lock was published: capture, before any retry, finishes
                         // the write the stop cut rather than failing on the missing lock.
                         if (lock_publication(point.call())) {
                             auto captured = materialize::handle_capture(
                                 test::native_services(), root, protocol::CaptureRequest{request_meta("rc")}, "op_rc");
                             EXPECT_TRUE(captured.has_value()) << captured.error().message();
                             EXPECT_TRUE(fs::exists(root / "qvt.conf/qvt.lock.yml"));
                         }
                     },
                 .after_rerun =
                     [&](const test::FaultPoint&) {
                         for (const char* file : {"qvt.conf/qvt.yml", "qvt.conf/qvt.lock.yml", "AGENTS_QVT.md", "AGENTS.md",
                                                  ".claude/settings.json"}) {
                             EXPECT_TRUE(fs::exists(root / file)) << file;
                         }
                         EXPECT_FALSE(fs::exists(root / ".qvt/create-workspace.pending"));
                         EXPECT_TRUE(fs::exists(root / "_git2_a1B2c3"));
                         for (const fs::path& dir : {root, root / ".claude", root / "qvt.conf"}) {
                             for (const auto& entry : fs::directory_iterator(dir)) {
                                 EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
                             }
                         }
                         const std::string staged = test::git_output({"-C", root.string(), "diff", "--cached", "--name-only"});
                         EXPECT_NE(staged.find("AGENTS_QVT.md"), std::string::npos);
                         EXPECT_NE(staged.find("qvt.conf/qvt.lock.yml"), std::string::npos);
                         auto captured = materialize::handle_capture(
                             test::native_services(), root, protocol::CaptureRequest{request_meta("rc")}, "op_rc");
                         EXPECT_TRUE(captured.has_value()) << captured.error().message();
                     }},
                [&](FaultKind, std::size_t k, std::size_t) { return renames.contains(k); });
}

// Create and init into a directory holding files of the user's named like what a stopped run
// leaves (libgit2's probe, a bootstrap file's temporary): each stopped once after its journal was
// written, then left with what a stop inside the root repository's making and inside a bootstrap
// write leaves (the probe, a temporary named with the stopped process's id). The retry finishes
// the workspace and removes those two; the user's files stay byte for byte.
TEST_F(StoppedRuns, CreationRemovesOnlyWhatItsOwnStoppedRunLeft) {
    const std::vector<std::string> users = {"_git2_a1b2c3", "AGENTS.md.2026.1.tmp", ".claude/settings.json.7.3.tmp",
                                            "AGENTS_QVT.md.1.1.tmp"};
    struct Case {
        const char* name;
        std::function<bool(const test::FaultFileSystem&)> run;
    };
    const Case cases[] = {
        {"create", [&](const test::FaultFileSystem& faults) { return create(faults); }},
        {"init", [&](const test::FaultFileSystem& faults) { return init(faults); }},
    };
    auto journal_written = [](const std::string& call) {
        return call.starts_with("rename ") && call.ends_with("-> create-workspace.pending");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto prepare = [&] {
            fs::remove_all(root);
            for (const std::string& file : users) {
                test::write_file(root / file, "the user's " + file + "\n");
            }
        };
        prepare();
        const auto probe = test::FaultFileSystem::create();
        ASSERT_TRUE(c.run(*probe));
        for (const std::string& file : users) {
            EXPECT_EQ(test::read_file(root / file), "the user's " + file + "\n") << "an undisturbed run took " << file;
        }
        const std::vector<std::string> calls = probe->mutations();
        const auto first = std::find_if(calls.begin(), calls.end(), journal_written);
        ASSERT_NE(first, calls.end());
        const std::size_t stop = static_cast<std::size_t>(first - calls.begin()) + 1;
        std::vector<std::string> left;
        test::sweep({.prepare = prepare, .configure = {}, .run = c.run, .kinds = {FaultKind::CrashAfter}},
                    {.after_fault =
                         [&](const test::FaultPoint& point) {
                             left = {"_git2_Qx7Lm2", "AGENTS.md." + std::to_string(point.pid) + ".1.tmp"};
                             for (const std::string& file : left) {
                                 test::write_file(root / file, "");
                             }
                         },
                     .after_rerun =
                         [&](const test::FaultPoint&) {
                             for (const std::string& file : left) {
                                 EXPECT_FALSE(fs::exists(root / file)) << file;
                             }
                             for (const std::string& file : users) {
                                 EXPECT_EQ(test::read_file(root / file), "the user's " + file + "\n") << file;
                             }
                             EXPECT_FALSE(fs::exists(root / ".qvt/create-workspace.pending"));
                             EXPECT_TRUE(fs::exists(root / "AGENTS.md"));
                         }},
                    [&](FaultKind, std::size_t k, std::size_t) { return k == stop; });
    }
}

// A stopped creation's process id taken since by a process that has nothing to do with it, as a busy
// machine hands process ids out again within seconds: the retry, which holds the workspace, still
// takes the temporary that stopped run left, named with that id.
TEST_F(StoppedRuns, ACreationRemovesItsStoppedRunsTemporaryWhoseProcessIdALiveProcessHasNow) {
    auto create = [&](const test::FaultFileSystem& faults) { return this->create(faults); };
    auto prepare = [&] { fs::remove_all(root); };
    const std::size_t stop = creation_call([](const std::string& call) {
        return call.starts_with("rename ") && call.ends_with("-> create-workspace.pending");
    });
    ASSERT_NE(stop, 0U);
    // A live process of no run's: the pid the stopped run's process had, handed out again.
    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    const fs::path journal = root / ".qvt/create-workspace.pending";
    const std::string left = "AGENTS.md." + std::to_string(live) + ".1.tmp";
    test::sweep({.prepare = prepare, .configure = {}, .run = create, .kinds = {FaultKind::CrashAfter}},
                {.after_fault =
                     [&](const test::FaultPoint& point) {
                         // The journal as it would read had the stopped run's process had the live one's id.
                         std::string text = test::read_file(journal);
                         const std::string stopped = std::to_string(point.pid);
                         const std::size_t at = text.find(stopped);
                         ASSERT_NE(at, std::string::npos) << text;
                         text.replace(at, stopped.size(), std::to_string(live));
                         test::write_file(journal, text);
                         test::write_file(root / left, "");
                     },
                 .after_rerun =
                     [&](const test::FaultPoint&) {
                         EXPECT_FALSE(fs::exists(root / left)) << left;
                         EXPECT_FALSE(fs::exists(journal));
                         EXPECT_TRUE(fs::exists(root / "AGENTS.md"));
                     }},
                [&](FaultKind, std::size_t k, std::size_t) { return k == stop; });
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}

// A creation stopped once its manifest and lock are published, before its bootstrap files: its
// journal tells the retry to finish it rather than refuse "target already contains a QVT
// workspace".
TEST_F(StoppedRuns, ACreationStoppedAfterItsDocumentsIsFinishedByItsRetry) {
    auto create = [&](const test::FaultFileSystem& faults) { return this->create(faults); };
    auto prepare = [&] { fs::remove_all(root); };
    const std::size_t stop = creation_call(lock_publication);
    ASSERT_NE(stop, 0U);
    test::sweep({.prepare = prepare, .configure = {}, .run = create, .kinds = {FaultKind::CrashAfter}},
                {.after_fault =
                     [&](const test::FaultPoint&) {
                         ASSERT_TRUE(fs::exists(root / "qvt.conf/qvt.lock.yml"));
                         ASSERT_FALSE(fs::exists(root / "AGENTS_QVT.md"));
                     },
                 .after_rerun =
                     [&](const test::FaultPoint&) {
                         EXPECT_TRUE(fs::exists(root / "AGENTS_QVT.md"));
                         EXPECT_FALSE(fs::exists(root / ".qvt/create-workspace.pending"));
                         auto captured = materialize::handle_capture(
                             test::native_services(), root, protocol::CaptureRequest{request_meta("rc")}, "op_rc");
                         EXPECT_TRUE(captured.has_value()) << captured.error().message();
                     }},
                [&](FaultKind, std::size_t k, std::size_t) { return k == stop; });
}

// A member command killed inside its staging of `qvt.conf`: its manifest, lock row and boundary
// are written, the root's index is as before and Git's lock of it is left. The same command
// refuses naming the lock; once the lock is gone it finishes the staging and answers as its
// success, instead of refusing "member paths 'libs/c' and 'libs/c' collide" (add) or answering
// "already attached" with `qvt.conf` unstaged (attach).
TEST_F(StoppedRuns, AMemberCommandKilledInItsStagingIsFinishedByItsRetry) {
    const protocol::AttachRepoMemberRequest attach{selecting("r2", "mem_c")};
    auto add = [&](const git::OperationServices& services) {
        protocol::AddExistingRepoRequest request;
        request.meta = request_meta("r1");
        request.repository_path = (root / "libs/c").string();
        auto added = handle_add_existing_repo(services, root, request, "op_r1");
        return added ? std::optional(added->envelope) : std::nullopt;
    };
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<std::optional<protocol::ResponseEnvelope>()> run;
    };
    const Case cases[] = {
        {"add", [] {}, [&] { return add(test::native_services()); }},
        {"attach",
         [&] {
             ASSERT_TRUE(add(test::native_services()));
             ASSERT_TRUE(handle_detach_repo_member(test::native_services(), root,
                                                   protocol::DetachRepoMemberRequest{selecting("r3", "mem_c")}, "op_r3"));
         },
         [&]() -> std::optional<protocol::ResponseEnvelope> {
             auto attached = handle_attach_repo_member(test::native_services(), root, attach, "op_r2");
             return attached ? std::optional(attached->envelope) : std::nullopt;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_workspace();
        checkout_at("libs/c");
        c.before();
        const std::string index_before = test::read_file(root / ".git/index");
        ASSERT_TRUE(c.run());
        // What the kill inside the staging leaves: the old index and Git's lock beside it.
        test::write_file(root / ".git/index", index_before);
        test::write_file(root / ".git/index.lock", "");
        const std::string manifest = test::read_file(root / "qvt.conf/qvt.yml");
        ASSERT_NE(test::git_output({"-C", root.string(), "diff", "--name-only", "--", "qvt.conf"}), "");

        EXPECT_FALSE(c.run());
        EXPECT_EQ(test::read_file(root / "qvt.conf/qvt.yml"), manifest);
        fs::remove(root / ".git/index.lock");

        const std::optional<protocol::ResponseEnvelope> finished = c.run();
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->meta.aggregate_status, protocol::AggregateStatus::Ok);
        EXPECT_EQ(finished->meta.message.value_or(""),
                  "finished registering mem_c at libs/c, which a stopped run left unfinished");
        EXPECT_EQ(test::git_output({"-C", root.string(), "diff", "--name-only", "--", "qvt.conf"}), "");
        EXPECT_NE(test::git_output({"-C", root.string(), "diff", "--cached", "--name-only"}).find("qvt.conf/qvt.yml"),
                  std::string::npos);
        registered("mem_c", "libs/c");
    }
}

// An add refused by a stale index lock writes nothing: no record it would have to finish.
TEST_F(StoppedRuns, AnAddRefusedByAStaleIndexLockWritesNothing) {
    fresh_workspace();
    checkout_at("libs/c");
    const std::string manifest = test::read_file(root / "qvt.conf/qvt.yml");
    const std::string lock = test::read_file(root / "qvt.conf/qvt.lock.yml");
    const std::string exclude = test::read_file(root / ".git/info/exclude");
    test::write_file(root / ".git/index.lock", "");
    protocol::AddExistingRepoRequest request;
    request.meta = request_meta("r1");
    request.repository_path = (root / "libs/c").string();
    auto refused = handle_add_existing_repo(test::native_services(), root, request, "op_r1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(".git/index.lock"), std::string::npos) << refused.error().message();
    EXPECT_EQ(test::read_file(root / "qvt.conf/qvt.yml"), manifest);
    EXPECT_EQ(test::read_file(root / "qvt.conf/qvt.lock.yml"), lock);
    EXPECT_EQ(test::read_file(root / ".git/info/exclude"), exclude);
}

// A detach refused by a stale index lock changes nothing; once the lock is gone it detaches.
TEST_F(StoppedRuns, DetachRefusedByAStaleIndexLockChangesNothing) {
    fresh_workspace();
    checkout_at("libs/c");
    protocol::AddExistingRepoRequest add;
    add.meta = request_meta("r1");
    add.repository_path = (root / "libs/c").string();
    ASSERT_TRUE(handle_add_existing_repo(test::native_services(), root, add, "op_r1").has_value());
    const std::string manifest = test::read_file(root / "qvt.conf/qvt.yml");
    const std::string lock = test::read_file(root / "qvt.conf/qvt.lock.yml");
    test::write_file(root / ".git/index.lock", "");
    const protocol::DetachRepoMemberRequest request{selecting("r2", "mem_c")};
    auto refused = handle_detach_repo_member(test::native_services(), root, request, "op_r2");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(".git/index.lock"), std::string::npos) << refused.error().message();
    EXPECT_EQ(test::read_file(root / "qvt.conf/qvt.yml"), manifest);
    EXPECT_EQ(test::read_file(root / "qvt.conf/qvt.lock.yml"), lock);
    fs::remove(root / ".git/index.lock");
    auto detached = handle_detach_repo_member(test::native_services(), root, request, "op_r3");
    ASSERT_TRUE(detached.has_value()) << detached.error().message();
    EXPECT_FALSE(records::store::read_manifest_in(test::native_file_system(), root).value().members.at(0).active);
}

}  // namespace
}  // namespace qvt::commands::membership
