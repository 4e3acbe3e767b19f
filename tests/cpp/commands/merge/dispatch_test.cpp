// The merge command's front door takes the operation's identifiers and its clock from the
// services bundle: the merge id a start answers with, and the time every commit of the merge is
// signed at.

#include "commands/merge/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <span>
#include <functional>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <cerrno>
#include <sys/stat.h>

#include "git/git2_repository.hpp"
#include "records/store.hpp"
#include "runtime/workspace_mutator_lock.hpp"
#include "support/fixed_ids.hpp"
#include "support/fs_fault.hpp"
#include "support/merge_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
using model::ErrorCode;
using test::MergeWorkspace;

// A quarter second past a whole second: signatures keep the whole seconds.
std::int64_t fixed_merge_clock_ms() { return 1'600'000'000'250; }

TEST(MergeDispatch, TheMergeIdAndTheCommitTimesComeFromTheBundle) {
    MergeWorkspace ws;
    // Read before the start, because the merge moves the root's HEAD; the check of the composition
    // commit needs the old value as its parent.
    const std::string root_before = MergeWorkspace::git(ws.root(), {"rev-parse", "HEAD"});
    git::OperationServices services = test::native_services();
    services.ids_for = &test::fixed_ids;
    services.now_ms = &fixed_merge_clock_ms;

    auto started = handle_merge_with_events(
        services, ws.root(), test::feature_merge_request(ws.root(), protocol::MergeOp::Start, "dispatch"), "op_dispatch");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->merge_id, "merge_fixed_0042");
    EXPECT_TRUE(fs::exists(ws.root() / ".qvt" / "merge" / "merge_fixed_0042.yaml"));

    // The start stopped on a conflict in libs/tm. Writing the file and staging it resolves the
    // conflict; the continue then makes the commit, so the test must not commit here itself.
    test::write_file(ws.dir("libs/tm") / "README.md", "resolved\n");
    MergeWorkspace::git(ws.dir("libs/tm"), {"add", "README.md"});
    auto continued = handle_merge_with_events(
        services, ws.root(), test::feature_merge_request(ws.root(), protocol::MergeOp::Continue, "dispatch"),
        "op_dispatch_2");
    ASSERT_TRUE(continued) << continued.error().display();
    // The continue runs under another operation id, yet it answers with the merge id of the start.
    EXPECT_EQ(continued->merge_id, "merge_fixed_0042");

    // The resolution commit of the conflicting member and the root's composition commit.
    const std::string times = "1600000000 1600000000";
    // %at and %ct are the author and committer times in seconds and %P lists the parents, with
    // spaces between them. The clock's 1600000000250 ms is therefore expected as 1600000000 in
    // both places.
    const std::string resolution = MergeWorkspace::git(ws.dir("libs/tm"), {"show", "-s", "--format=%at %ct %P", "main"});
    EXPECT_EQ(resolution.substr(0, times.size()), times) << resolution;
    // Two times and two parents make four words, hence three spaces; a commit with one parent
    // would have two.
    EXPECT_EQ(std::count(resolution.begin(), resolution.end(), ' '), 3) << "two parents: " << resolution;
    const std::string composition = MergeWorkspace::git(ws.root(), {"show", "-s", "--format=%at %ct %P", "HEAD"});
    // Comparing the whole line also proves that this commit has exactly one parent, the HEAD from
    // before the merge.
    EXPECT_EQ(composition, times + " " + root_before);

    // The commit marker: its UUIDv7 carries the bundle's time and the identifier source's bytes.
    const auto markers = records::store::list_markers_in(test::native_file_system(), ws.root());
    ASSERT_TRUE(markers) << markers.error().display();
    ASSERT_EQ(markers->size(), 1U);
    // The first 48 bits are the time: 1600000000250 ms is 0x0174876e80fa, and its last byte fa is
    // the 250 ms, so the marker keeps the milliseconds that the signatures drop. The rest are the
    // fixed bytes a6 to af. The version digit 7 replaces the first digit of a6, giving 76, while
    // a8 already starts with the variant bits 10 and stays as it is.
    EXPECT_EQ(markers->front().qvt_commit_id, "0174876e-80fa-76a7-a8a9-aaabacadaeaf");
}

// The directories a start makes for its record and its preservation bundles; a refused start
// leaves neither.
void expect_no_start_directories(const fs::path& root) {
    EXPECT_FALSE(fs::exists(root / ".qvt" / "merge"));
    EXPECT_FALSE(fs::exists(root / ".qvt" / "stash"));
}

// The operation id is the request id with `op_` in front, which the refusal texts below quote.
// Without a message argument the request's message is unset.
model::Result<protocol::MergeResponse> start(const git::OperationServices& services, const fs::path& root,
                                             const std::string& request_id,
                                             std::optional<std::string> message = std::nullopt) {
    protocol::MergeRequest request = test::feature_merge_request(root, protocol::MergeOp::Start, request_id);
    request.message = std::move(message);
    return handle_merge_with_events(services, root, request, "op_" + request_id);
}

// Sends the requests that follow a start. Nothing is handed over from the start but the workspace
// root, so the answer has to come from what is on disk.
model::Result<protocol::MergeResponse> run(const fs::path& root, protocol::MergeOp op) {
    return handle_merge_with_events(test::native_services(), root, test::feature_merge_request(root, op, "next"),
                                    "op_next");
}

TEST(MergeStartRefusal, ARequestIdNoRecordCanCarryIsRefusedBeforeAnythingIsWritten) {
    MergeWorkspace ws;
    // A colon, a space, a slash and an empty id. The empty one gives the operation id `op_`, which
    // holds only permitted characters, and is refused all the same.
    for (const std::string id : {"r:1", "req 7", "a/b", ""}) {
        SCOPED_TRACE(id);
        auto refused = start(test::native_services(), ws.root(), id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
        EXPECT_EQ(refused.error().message(),
                  "merge start refused: request_id \"" + id + "\" gives the operation id \"op_" + id +
                      "\", which a merge record cannot carry; use only letters, digits, '.', '_' and '-' in the "
                      "request_id. Nothing was written");
        expect_no_start_directories(ws.root());
    }
    // The same workspace now takes an id with a dot, which shows that the refusals left nothing
    // behind that blocks a start. The merge stops on its conflict, so the status finds it open.
    auto started = start(test::native_services(), ws.root(), "r.1");
    ASSERT_TRUE(started) << started.error().display();
    auto status = run(ws.root(), protocol::MergeOp::Status);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_TRUE(status->open);
}

// Counted identifiers far longer than a request's own scope gives: "{prefix}_" and 240 'y's.
class LongIds final : public operation::IdSource {
public:
    // The prefix `merge` gives 6 + 240 = 246 bytes, or 251 with `.yaml`. That is still within the
    // 255 bytes common file systems allow for a name, but leaves little room for a longer
    // temporary name.
    [[nodiscard]] operation::GeneratedId next_id(std::string_view prefix) override {
        return {std::string(prefix) + "_" + std::string(240, 'y')};
    }
    // Succeeds for any length, so the refusal in the test cannot come from a lack of random bytes.
    [[nodiscard]] std::expected<void, int> fill_random(std::span<std::uint8_t> bytes) override {
        std::ranges::fill(bytes, std::uint8_t{0x5a});
        return {};
    }
};

// Has the shape the bundle's `ids_for` needs: the argument is ignored and the caller owns the new
// source.
std::unique_ptr<operation::IdSource> long_ids(std::string_view) { return std::make_unique<LongIds>(); }

TEST(MergeStartRefusal, AMergeIdWhoseNamesCouldNotFitIsRefusedBeforeTheStoreIsMade) {
    MergeWorkspace ws;
    git::OperationServices services = test::native_services();
    services.ids_for = &long_ids;
    // The request id itself is short: the merge id the start draws is what could not be a file
    // name once its rewrite temporary is added.
    auto refused = start(services, ws.root(), "short");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
    // The text speaks of the 5 bytes of the request id, although the drawn merge id is what does
    // not fit. Only its opening is compared.
    EXPECT_TRUE(refused.error().message().starts_with("merge start refused: request_id \"short\" is 5 bytes long"))
        << refused.error().message();
    expect_no_start_directories(ws.root());
    auto status = run(ws.root(), protocol::MergeOp::Status);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_FALSE(status->open);
}

TEST(MergeStartRefusal, AMessageTooLargeForTheRecordIsRefusedWithTheLimitAndLeavesNoDirectory) {
    MergeWorkspace ws;
    // Four participants (the root and three members) each carry the message in their row.
    const std::string message(350'000, 'm');
    auto refused = start(test::native_services(), ws.root(), "big", message);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::MergeValidationFailed);
    const std::string& text = refused.error().message();
    // The size of the record stands between the two compared parts and is not checked, since it
    // also depends on the rest of the record's text.
    EXPECT_TRUE(text.starts_with("merge commit message of 350000 bytes is too large: each participant's row carries "
                                 "it, and the merge record of its 4 participants would be "))
        << text;
    EXPECT_TRUE(text.ends_with(" bytes, over the 1032192-byte limit of a new merge record. Nothing was written"))
        << text;
    expect_no_start_directories(ws.root());
    // The same merge with a message that fits goes on.
    auto started = start(test::native_services(), ws.root(), "fits", std::string(1000, 'm'));
    // Four copies of 1000 bytes are far below the limit. The workspace is the one that refused
    // before, so the refusal left no open merge in the way.
    ASSERT_TRUE(started) << started.error().display();
}

// Each row gets its own workspace, so a scene may leave it broken. `run` both sets the scene and
// sends the request, because a scene such as the held lock has to last while the request is
// answered.
TEST(MergeCodes, EachRefusalSaysWhatHappenedAndNamesWhatItConcerns) {
    struct Case {
        const char* name;
        // Sets the scene on a workspace whose merge stopped in a conflict (`stopped`) or on a fresh
        // one, and gives the request's answer.
        std::function<model::Result<protocol::MergeResponse>(MergeWorkspace&)> run;
        bool stopped;
        ErrorCode code;
        std::string message;  // the whole message, or the part after the path or before the cause
        // True compares the message exactly. False looks for the text anywhere in it, for messages
        // that also carry a path, a commit or a system cause.
        bool whole;
        std::optional<std::string> member;
    };
    const Case cases[] = {
        {"a full disk before the record exists",
         [](MergeWorkspace& ws) {
             // ENOSPC is injected at write_at, so the case needs no full disk, while git works on
             // the real repository. The system's cause follows the expected text and is not
             // compared.
             auto faulty = test::FaultFileSystem::create();
             faulty->fail("write_at", filesystem::IoError::from_os(ENOSPC), 0, 1000);
             return start(test::services_over(faulty, std::make_shared<git::Git2Repository>(
                                                          git::Git2Repository::create())),
                          ws.root(), "full");
         },
         false, ErrorCode::IoError, "merge start wrote no record, so no merge is open: ", false, std::nullopt},
        {"a workspace another command is changing",
         [](MergeWorkspace& ws) {
             const git::OperationServices services = test::native_services();
             // This must stay a named local: it keeps the lock until the start has answered. A
             // temporary would be gone before the start ran, and the start would find the
             // workspace free.
             auto held = runtime::WorkspaceMutatorLock::acquire_in(services.file_system,
                                                                   services.repository_locator(), ws.root());
             EXPECT_TRUE(held) << held.error().display();
             return start(services, ws.root(), "busy");
         },
         false, ErrorCode::UnsupportedOperation,
         "workspace mutator lock is already held: another command is changing this workspace; run the merge "
         "command again when it has finished",
         true, std::nullopt},
        {"an abort with a member directory removed",
         [](MergeWorkspace& ws) {
             // The merge stopped on libs/tm, and the abort now finds the directory of another
             // participant missing. The error carries mem_ff, so the caller learns which member to
             // restore.
             fs::remove_all(ws.dir("libs/ff"));
             return run(ws.root(), protocol::MergeOp::Abort);
         },
         true, ErrorCode::MergeRecoveryRequired,
         "member 'mem_ff' at 'libs/ff': member directory is missing; restore it and run the abort again", true,
         "mem_ff"},
        {"a directory where the record should be",
         [](MergeWorkspace& ws) {
             // create_directories makes merge_x.yaml itself a directory, under a name that looks
             // like a record. A status must then fail rather than answer that no merge is open.
             fs::create_directories(ws.root() / ".qvt" / "merge" / "merge_x.yaml");
             return run(ws.root(), protocol::MergeOp::Status);
         },
         false, ErrorCode::MergeRecordUnreadable, "' is unreadable: it is a directory, not a record file", false,
         std::nullopt},
        {"a FIFO where the record should be",
         [](MergeWorkspace& ws) {
             // mkfifo does not make parent directories, so they come first. Opening a FIFO to read
             // normally blocks until a writer opens it, so the kind has to be found out before
             // such an open; otherwise this case would hang instead of failing.
             fs::create_directories(ws.root() / ".qvt" / "merge");
             EXPECT_EQ(::mkfifo((ws.root() / ".qvt" / "merge" / "merge_x.yaml").c_str(), 0600), 0);
             return run(ws.root(), protocol::MergeOp::Abort);
         },
         false, ErrorCode::MergeRecordUnreadable,
         "' is unreadable: it is a special file (a FIFO, socket or device), not a record file", false,
         std::nullopt},
        {"a plain abort over a skip-worktree file",
         [](MergeWorkspace& ws) {
             // skip-worktree makes git treat the file as unchanged, so a comparison with a commit
             // could miss an edit. The abort refuses even though new.txt has not been edited here.
             // The expected text stops where the commit id begins.
             MergeWorkspace::git(ws.dir("libs/ff"), {"update-index", "--skip-worktree", "new.txt"});
             return run(ws.root(), protocol::MergeOp::Abort);
         },
         true, ErrorCode::DirtyMember,
         "index entries 'new.txt' are marked assume-valid, skip-worktree or intent-to-add, so the checkout cannot "
         "be compared with a commit; recorded branch 'main' at ",
         false, "mem_ff"},
        {"the way back of a skip-worktree file clears its mark in the member first",
         [](MergeWorkspace& ws) {
             // The scene of the row before, checked for another part of the message. The order of
             // the advice matters: while the mark is set, git does not see changes to the file, so
             // a stash would not keep them.
             MergeWorkspace::git(ws.dir("libs/ff"), {"update-index", "--skip-worktree", "new.txt"});
             return run(ws.root(), protocol::MergeOp::Abort);
         },
         true, ErrorCode::DirtyMember,
         "'new.txt' marked skip-worktree in the index; `git update-index --no-skip-worktree -- 'new.txt'` in "
         "'libs/ff' clears the mark that hides their changes from git, then `git --literal-pathspecs stash push --include-untracked -- "
         "'new.txt'` in 'libs/ff' keeps the other files in a stash, then `qvt merge --abort` takes the merge back",
         false, "mem_ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MergeWorkspace ws;
        if (c.stopped) {
            // Leaves a merge waiting on its conflict. The state is asserted so that a workspace
            // that no longer conflicts fails here and not as a puzzling error code further down.
            auto started = start(test::native_services(), ws.root(), "stop");
            ASSERT_TRUE(started) << started.error().display();
            ASSERT_EQ(started->state, protocol::MergeOperationState::AwaitingResolution);
        }
        auto answered = c.run(ws);
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().code(), c.code) << answered.error().display();
        if (c.whole) {
            EXPECT_EQ(answered.error().message(), c.message);
        } else {
            EXPECT_NE(answered.error().message().find(c.message), std::string::npos) << answered.error().message();
        }
        // An empty `member` is compared too, so an error that names a member where none is
        // expected also fails.
        EXPECT_EQ(answered.error().member_id(), c.member);
    }
}

}  // namespace
}  // namespace qvt::commands::merge
