/*
 * Tests the merge whose source is a sibling workspace, known by a local name, from the checks on
 * the request through the import to the merge run. The small tests feed hand-made values to single
 * steps: filtering events, qualifying the ref, comparing locks, wording import errors and
 * summaries, validating the request. The larger ones clone a real workspace as `lane`; those that
 * merge commit in it first and then name it as the source. Bundles with fixed or failing id
 * sources make the minted ids predictable or make minting fail.
 */
#include "commands/merge/family_merge.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "commands/local_family/create.hpp"
#include "commands/merge/dispatch.hpp"
#include "family/store.hpp"
#include "local_clone/member_paths.hpp"
#include "support/collecting_sink.hpp"
#include "support/fixed_ids.hpp"
#include "support/merge_workspace.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::merge::family_merge {
namespace {

namespace fs = std::filesystem;
namespace lc = qvt::local_clone;
using model::ErrorCode;
using protocol::OperationEventKind;

// The sequence number serves as a tag that tells two events of the same kind apart in the filter's
// output.
protocol::OperationEvent event_of(OperationEventKind kind, std::int64_t sequence) {
    protocol::OperationEvent event;
    event.kind = kind;
    event.sequence = sequence;
    return event;
}

// An event of another kind comes before the first start, so a filter that just dropped the first
// event would fail. Of the starts 2 and 3 only 2 is lost; the others keep their order and their
// numbers.
TEST(AfterStarted, DropsOnlyTheFirstOperationStarted) {
    test::CollectingSink inner;
    AfterStarted after(inner);
    after.deliver(event_of(OperationEventKind::MemberStarted, 1));
    after.deliver(event_of(OperationEventKind::OperationStarted, 2));
    after.deliver(event_of(OperationEventKind::OperationStarted, 3));
    after.deliver(event_of(OperationEventKind::OperationFinished, 4));
    std::vector<std::pair<OperationEventKind, std::int64_t>> seen;
    for (const auto& event : inner.events()) {
        seen.emplace_back(event.kind, event.sequence);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<OperationEventKind, std::int64_t>>{
                        {OperationEventKind::MemberStarted, 1},
                        {OperationEventKind::OperationStarted, 3},
                        {OperationEventKind::OperationFinished, 4}}));
}

TEST(QualifySelector, HeadBranchesAndFullRefs) {
    // No ref and HEAD both come out empty, which the messages tested further down print as HEAD.
    // Blanks around a name are cut off first. A full ref is kept as it is, but `refs` without a
    // slash is a branch name, and so is `head`, because HEAD is matched by case.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
        {std::nullopt, std::nullopt},
        {"HEAD", std::nullopt},
        {" \tHEAD ", std::nullopt},
        {"topic", "refs/heads/topic"},
        {" topic/x ", "refs/heads/topic/x"},
        {" refs/tags/v1 ", "refs/tags/v1"},
        {"refs", "refs/heads/refs"},
        {"head", "refs/heads/head"},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given.value_or("<none>"));
        EXPECT_EQ(qualify_selector(given), expected);
    }
}

// The path is derived from the id, so a member has the same path in two locks and only its source
// can differ. An empty source makes a row that records no identity.
records::LockArtifact lock_of(std::vector<std::pair<std::string, std::optional<std::string>>> rows) {
    records::LockArtifact lock;
    for (auto& [id, source] : rows) {
        records::ResolvedMemberArtifact row;
        row.path = "libs/" + id;
        row.source_id = source;
        lock.members.emplace(id, row);
    }
    return lock;
}

TEST(IdentityMismatches, OnlyRowsBothSidesRecordAndThatDiffer) {
    // Here a agrees, c has no source on this side, d is missing from the other side and f from
    // this one; none of these counts. That leaves b and e, which both sides record with different
    // sources.
    const records::LockArtifact here =
        lock_of({{"a", "src_a"}, {"b", "src_b"}, {"c", std::nullopt}, {"d", "src_d"}, {"e", "src_e"}});
    const records::LockArtifact there =
        lock_of({{"a", "src_a"}, {"b", "src_other"}, {"c", "src_c"}, {"e", "src_x"}, {"f", "src_f"}});
    const auto found = identity_mismatches(here, there);
    ASSERT_EQ(found.size(), 2u);
    // The fields follow the order of the arguments: the first lock's source is `here`, the
    // second's is `there`. The results come in id order, b before e.
    EXPECT_EQ((std::tuple{found[0].member_id, found[0].here, found[0].there}),
              (std::tuple{std::string("b"), std::string("src_b"), std::string("src_other")}));
    EXPECT_EQ(found[1].member_id, "e");
    EXPECT_TRUE(identity_mismatches(here, here).empty());
}

// A full SHA-1 id made of one digit, 40 times. The parse result is dereferenced without a check,
// so `digit` must be hexadecimal.
lc::ObjectId oid(char digit) { return *lc::ObjectId::parse_hex(repo_inspect::ObjectFormat::Sha1, std::string(40, digit)); }

TEST(FamilyImportError, NamesTheRefsAFailedImportLeftAndTheCodeOfItsKind) {
    const std::string ref = "refs/qvt/local-imports/xfer_1";
    // The fetch into the second repository failed after the first had received its ref.
    lc::ImportError failed{lc::ImportErrorKind::TransferFailed, "mem_b: transfer failed: gone",
                           {{lc::RepoKey::root(), ref, oid('a')}}};
    // The error lists a ref that was already created, so the message must name it with its
    // repository and commit: the ref stays, and the user has to be able to find it. The empty
    // selector is printed as HEAD.
    const model::ModelError error = import_error(label("lane"), std::nullopt, "lane", ref, failed);
    EXPECT_EQ(error.code(), ErrorCode::ImportIncomplete);
    EXPECT_EQ(error.message(),
              "local family merge from `lane`: import of HEAD from `lane` as " + ref +
                  " failed: mem_b: transfer failed: gone; retained import refs (ordinary Git refs, never pruned by "
                  "qvt): @root " + ref + " = " + std::string(40, 'a') +
                  "; the merge engine was not entered; a retry mints a fresh transfer id");

    // TransferFailed was covered above and shares its code with Cancelled. The errors built from
    // this table carry no created refs.
    const std::vector<std::pair<lc::ImportErrorKind, ErrorCode>> codes{
        {lc::ImportErrorKind::InvalidRequest, ErrorCode::InvalidRequest},
        {lc::ImportErrorKind::Incomplete, ErrorCode::PairingMismatch},
        {lc::ImportErrorKind::SourceMissing, ErrorCode::MergeValidationFailed},
        {lc::ImportErrorKind::RefExists, ErrorCode::PathCollision},
        {lc::ImportErrorKind::Mismatch, ErrorCode::SourceDrift},
        {lc::ImportErrorKind::Cancelled, ErrorCode::ImportIncomplete},
    };
    for (const auto& [kind, code] : codes) {
        // With an empty list the text must say that no import ref was created, instead of naming
        // retained ones. A selector that is given is printed in full, where HEAD stood before, and
        // the label `l` opens the message unchanged.
        const model::ModelError mapped = import_error("l", "refs/heads/x", "m", ref, lc::ImportError{kind, "why", {}});
        EXPECT_EQ(mapped.code(), code);
        EXPECT_TRUE(mapped.message().starts_with("l: import of refs/heads/x from `m` as " + ref + " failed: why; no "
                                                 "import ref was created; nothing was written;"))
            << mapped.message();
    }
}

TEST(FamilyImportSummary, TheRootNoticeOnlyWhenTheRootWasNotImported) {
    // Only a member was imported and not the root, so the notice that root history was not
    // integrated has to appear. Text may follow it, hence the comparison of the opening alone.
    const lc::ImportedSource members{"refs/qvt/local-imports/x", {{lc::RepoKey::member("mem_b"), oid('b')}}};
    const std::string text = summary("refs/heads/topic", "lane", members);
    EXPECT_TRUE(text.starts_with("imported refs/heads/topic of family member `lane` as refs/qvt/local-imports/x "
                                 "(mem_b=" + std::string(40, 'b') + "); the import ref is retained in every "
                                 "receiver and never pruned by qvt; root history was not integrated"))
        << text;
    lc::ImportedSource with_root = members;
    // Inserted in front because the expected text prints @root before mem_b. The whole text is
    // compared this time, so a notice about root history left in it would fail the test.
    with_root.commits.insert(with_root.commits.begin(), {lc::RepoKey::root(), oid('c')});
    EXPECT_EQ(summary(std::nullopt, "lane", with_root),
              "imported HEAD of family member `lane` as refs/qvt/local-imports/x (@root=" + std::string(40, 'c') +
                  ", mem_b=" + std::string(40, 'b') + "); the import ref is retained in every receiver and never "
                  "pruned by qvt");
}

// A sink that, at every event of a member, tries the family lock the way another process would.
class LockProbingSink final : public operation::EventSink {
public:
    LockProbingSink(const family::YamlFamilyStore& store, fs::path workspace)
        : store_(store), workspace_(std::move(workspace)) {}
    void deliver(protocol::OperationEvent event) override {
        if (event.kind == OperationEventKind::MemberStarted) {
            // The session lives only as long as this block, so a lock found free is given back at
            // once and the probe does not keep it from the merge.
            auto session = store_.try_lock(workspace_);
            if (session) {
                ++free_;
            } else if (session.error().kind == family::StoreErrorKind::LockHeld) {
                // LockHeld is the answer the test hopes for. Other errors are counted apart, so a
                // probe that breaks is not mistaken for a held lock.
                ++held_;
            } else {
                ++failed_;
            }
        }
        // Every event is passed on, probed or not, so the inner sink holds the full stream for the
        // checks on order and numbering.
        events_.deliver(std::move(event));
    }
    // Atomic, so the counts stay right should events be delivered from more than one thread.
    std::atomic<int> held_{0};
    std::atomic<int> free_{0};
    std::atomic<int> failed_{0};
    test::CollectingSink events_;

private:
    // Held by reference: the store must outlive the sink.
    const family::YamlFamilyStore& store_;
    fs::path workspace_;
};

// The workspace is named by its root path and carries no id.
protocol::RequestMeta meta_at(const fs::path& root, std::string request_id) {
    protocol::RequestMeta meta;
    meta.request_id = std::move(request_id);
    meta.schema_version = "schema-1";
    meta.workspace = protocol::WorkspaceRef{root.string(), std::nullopt};
    return meta;
}

// A sibling "lane" cloned from `ws`, with one commit of its own in libs/ff.
void clone_lane_with_work(const test::MergeWorkspace& ws, const git::OperationServices& plain) {
    protocol::CloneLocalWorkspaceRequest create;
    create.meta = meta_at(ws.root(), "create");
    create.name = "lane";
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE; without it they would go on with no lane to merge.
    ASSERT_TRUE(local_family::handle_clone_local_workspace(plain, ws.root(), create, "op_create"));
    const fs::path lane = ws.root().parent_path() / "ws-lane";
    // The commit exists in the lane alone, so a merge has something to bring over in libs/ff. It
    // adds a new file, which keeps it from conflicting with existing ones.
    test::write_file(lane / "libs" / "ff" / "lane.txt", "lane\n");
    test::MergeWorkspace::commit_all(lane / "libs" / "ff", "lane work");
}

TEST(FamilyMerge, TheFamilyLockIsHeldThroughTheMergeRunAndTheCallerSeesOneRun) {
    test::MergeWorkspace ws;
    const git::OperationServices plain = test::native_services();
    ASSERT_NO_FATAL_FAILURE(clone_lane_with_work(ws, plain));

    // The order of these declarations matters: the sink refers to the store and the bundle to the
    // sink, and locals are destroyed in reverse, so each goes before what it uses.
    const family::YamlFamilyStore store(plain.file_system);
    LockProbingSink sink(store, ws.root());
    // The clone ran with a bundle that lacks this sink, so the counts and events checked below
    // belong to the merge alone.
    const git::OperationServices services = test::native_services(&sink);
    protocol::MergeRequest request;
    request.op = protocol::MergeOp::Start;
    request.meta = meta_at(ws.root(), "fam");
    request.local_source_name = "lane";
    // The lane's work causes no conflict, so this one call runs from import to completion and no
    // continue is needed.
    auto outcome = handle_merge_with_local_family(services, ws.root(), request, "op_fam");
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->state, protocol::MergeOperationState::Completed);
    ASSERT_TRUE(outcome->envelope.meta.message);
    // The match stops before the transfer id, which differs from run to run with the native id
    // source.
    EXPECT_NE(outcome->envelope.meta.message->find("imported HEAD of family member `lane` as refs/qvt/local-imports/"),
              std::string::npos)
        << *outcome->envelope.meta.message;
    // No probe may find the lock free or fail. The count of held probes is needed as well: a run
    // that sent no member events would otherwise pass with two zeros.
    EXPECT_EQ(sink.free_.load(), 0);
    EXPECT_EQ(sink.failed_.load(), 0);
    EXPECT_EQ(sink.held_.load(), 4);  // the root and the three members
    // Released once the merge run returned.
    EXPECT_TRUE(store.try_lock(ws.root()));

    const auto events = sink.events_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, OperationEventKind::OperationStarted);
    EXPECT_EQ(events.back().kind, OperationEventKind::OperationFinished);
    // The import and the merge run inside it must look like one operation. Sequence numbers count
    // from 0 without gaps, each event carries op_fam, and a start or a finish stands only at the
    // ends. A second start, or numbering that began again at 0 for the inner run, would fail here.
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, static_cast<std::int64_t>(i));
        EXPECT_EQ(events[i].operation_id, "op_fam");
        if (i > 0 && i + 1 < events.size()) {
            EXPECT_NE(events[i].kind, OperationEventKind::OperationStarted);
            EXPECT_NE(events[i].kind, OperationEventKind::OperationFinished);
        }
    }
}

// The transfer's random bytes come from the bundle's identifier source: fixed ones name the import
// ref; a failing source refuses the merge before anything is imported.
TEST(FamilyMerge, TheTransferIdComesFromTheBundlesIdentifierSource) {
    test::MergeWorkspace ws;
    const git::OperationServices plain = test::native_services();
    ASSERT_NO_FATAL_FAILURE(clone_lane_with_work(ws, plain));
    // Looks in the receiving workspace's libs/ff, not in the lane. An empty string means that git
    // listed no refs.
    const auto import_refs = [&] {
        return test::MergeWorkspace::git(ws.root() / "libs" / "ff",
                                         {"for-each-ref", "--format=%(refname)", "refs/qvt/local-imports/"});
    };
    // One request serves both attempts and only its metadata changes between them. The second runs
    // in the workspace as the refused one left it.
    protocol::MergeRequest request;
    request.op = protocol::MergeOp::Start;
    request.local_source_name = "lane";

    git::OperationServices failing = test::native_services();
    // The rest of the bundle is the same as for a merge that works, so the refusal comes down to
    // the missing random bytes.
    failing.ids_for = &test::failing_random_ids;
    request.meta = meta_at(ws.root(), "fam-failing");
    auto refused = handle_merge_with_local_family(failing, ws.root(), request, "op_fam_failing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InternalError);
    EXPECT_NE(refused.error().message().find("could not mint a local family id: "), std::string::npos)
        << refused.error().message();
    // A ref left here would stay for good, since import refs are never pruned.
    EXPECT_EQ(import_refs(), "");

    git::OperationServices fixed = test::native_services();
    fixed.ids_for = &test::fixed_ids;
    request.meta = meta_at(ws.root(), "fam-fixed");
    auto merged = handle_merge_with_local_family(fixed, ws.root(), request, "op_fam_fixed");
    ASSERT_TRUE(merged) << merged.error().message();
    // The 16 bytes a0 to af, written as 32 hexadecimal digits after `xfer_`. The listing must
    // equal this one name, so the refused attempt added no ref of its own.
    const std::string ref = "refs/qvt/local-imports/xfer_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    EXPECT_EQ(import_refs(), ref);
    ASSERT_TRUE(merged->envelope.meta.message);
    EXPECT_NE(merged->envelope.meta.message->find(" as " + ref), std::string::npos) << *merged->envelope.meta.message;
}

// A clone's family and allocation ids take their random bytes from the bundle's identifier source,
// in the order they are minted; without bytes the clone is refused and nothing is reserved.
TEST(FamilyMerge, TheCloneIdsComeFromTheBundlesIdentifierSource) {
    test::MergeWorkspace ws;
    const git::OperationServices plain = test::native_services();
    const family::YamlFamilyStore store(plain.file_system);
    protocol::CloneLocalWorkspaceRequest create;
    create.meta = meta_at(ws.root(), "create");
    create.name = "lane";
    const fs::path lane = ws.root().parent_path() / "ws-lane";

    git::OperationServices failing = test::native_services();
    failing.ids_for = &test::failing_random_ids;
    auto refused = local_family::handle_clone_local_workspace(failing, ws.root(), create, "op_create_failing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InternalError);
    // The system's reason is part of the text, so the user learns why no id could be made.
    EXPECT_NE(refused.error().message().find("could not mint a local family id: Input/output error"), std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(fs::exists(lane));
    // Two levels are checked: the outer result says that the read worked, the inner optional that
    // no family is recorded. A read that failed must not pass for an absent family.
    const auto unfounded = store.read_view(ws.root());
    ASSERT_TRUE(unfounded);
    EXPECT_FALSE(unfounded->has_value());

    git::OperationServices fixed = test::native_services();
    fixed.ids_for = &test::fixed_ids;
    // The same request is sent again, with the same name. It goes through because the refused
    // attempt left neither the name nor the directory taken.
    auto created = local_family::handle_clone_local_workspace(fixed, ws.root(), create, "op_create_fixed");
    ASSERT_TRUE(created) << created.error().message();
    const auto founded = store.read_view(ws.root());
    ASSERT_TRUE(founded);
    ASSERT_TRUE(founded->has_value());
    const family::FamilyView& view = (*founded)->view;
    // Each id takes the next 16 bytes of one source: a0 to af for the family, b0 to bf for the
    // root's allocation and c0 to cf for the lane's. Minting them in another order would swap
    // these values.
    EXPECT_EQ(view.family_id.text(), "fam_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(view.root_allocation.text(), "alloc_b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    // The lane is the one member here; the root is not counted, as its allocation has a field of
    // its own.
    ASSERT_EQ(view.members.size(), 1U);
    EXPECT_EQ(view.members.begin()->second.allocation_id.text(), "alloc_c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
}

}  // namespace
}  // namespace qvt::commands::merge::family_merge

namespace qvt::commands::merge::family_merge {
namespace {

TEST(ValidateFamilyMerge, RefusalsInOrderAndTheSelector) {
    struct Case {
        const char* label;
        // Receives the base request and breaks it in place. The `auto&` lambdas in the table fit
        // because their parameter is deduced as MergeRequest.
        std::function<void(protocol::MergeRequest&)> change;
        ErrorCode code;
        std::string message;
    };
    // Some rows break two rules at once to fix which check comes first. A continue with a blank
    // name must be refused for the operation, and a start with both merge_id and preserve must be
    // refused for merge_id.
    const std::vector<Case> cases{
        {"no name", [](auto& r) { r.local_source_name.reset(); }, ErrorCode::InvalidRequest,
         "a family merge needs local_source_name"},
        {"not a start, before a blank name",
         [](auto& r) { r.op = protocol::MergeOp::Continue; r.local_source_name = " "; }, ErrorCode::InvalidRequest,
         "local_source_name is accepted only when starting a merge"},
        {"blank name", [](auto& r) { r.local_source_name = " \t"; }, ErrorCode::InvalidRequest,
         "local_source_name must not be empty"},
        {"merge id", [](auto& r) { r.merge_id = "m"; r.preserve = true; }, ErrorCode::InvalidRequest,
         "merge_id is not accepted for merge start"},
        {"preserve", [](auto& r) { r.preserve = false; }, ErrorCode::InvalidRequest,
         "preserve is not accepted for merge start"},
        {"blank source ref", [](auto& r) { r.source_ref = "  "; }, ErrorCode::InvalidRequest,
         "source_ref must not be empty when supplied"},
        {"the ordinary merge's rules before dry run",
         [](auto& r) {
             // A dry run alone is refused as UnsupportedOperation further down. Together with a
             // policy the ordinary merge rejects, the policy's error must win. The policy is
             // optional, so it has to be created before its concurrency is set.
             r.meta.dry_run = true;
             r.meta.policy = protocol::OperationPolicy{};
             r.meta.policy->concurrency = 2;
         },
         ErrorCode::MergeValidationFailed, "merge does not accept policy.concurrency (--jobs)"},
        {"an empty commit message", [](auto& r) { r.message = "\n"; }, ErrorCode::MergeValidationFailed,
         "merge commit message must not be empty"},
        {"dry run", [](auto& r) { r.meta.dry_run = true; }, ErrorCode::UnsupportedOperation,
         "local family merge with dry_run is not supported by this qvt-core build"},
        {"negative wait", [](auto& r) { r.wait_secs = -1; }, ErrorCode::InvalidRequest,
         "--wait <secs> must not be negative"},
    };
    const auto base = [] {
        protocol::MergeRequest request;
        request.op = protocol::MergeOp::Start;
        request.local_source_name = "lane";
        return request;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh request for each row, so one row's change cannot reach the next.
        protocol::MergeRequest request = base();
        c.change(request);
        auto refused = validate_family_merge(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code);
        EXPECT_EQ(refused.error().message(), c.message);
    }
    // A wait is for the family lock alone: the ordinary merge would refuse it, the family merge keeps it.
    protocol::MergeRequest request = base();
    request.wait_secs = 3;
    // The ref comes back with its blanks: validation refuses a ref made of blanks only and does
    // not trim others, while qualify_selector does the trimming.
    request.source_ref = " topic ";
    request.mode = protocol::MergeMode::NoFf;
    auto selector = validate_family_merge(request);
    ASSERT_TRUE(selector) << selector.error().message();
    EXPECT_EQ(selector->local_source_name, "lane");
    EXPECT_EQ(selector->source_ref, " topic ");
    // The plain number from the request becomes a duration, so 3 is fixed as seconds for whoever
    // waits on the lock.
    EXPECT_EQ(selector->wait, std::chrono::seconds(3));
}

}  // namespace
}  // namespace qvt::commands::merge::family_merge
