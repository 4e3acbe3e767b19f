// Exact bytes of every response and record these messages write: every key present in
// ascending order, absent values null, lists as arrays (empty ones too), enumerations as their
// wire values. Each expected string was produced from the key/value layout beside it by an
// independent canonical CBOR writer.

#include "protocol/codec_diff.hpp"
#include "protocol/codec_git.hpp"
#include "protocol/codec_local_family.hpp"
#include "protocol/codec_log.hpp"
#include "protocol/codec_materialize.hpp"
#include "protocol/codec_membership.hpp"
#include "protocol/codec_merge.hpp"
#include "protocol/messages_merge_record.hpp"

#include "wire.hpp"

#include <gtest/gtest.h>

namespace qvt::protocol {
namespace {

using test::envelope;
using test::written;

// ---- the shared envelope-only writer -----------------------------------------------------------

TEST(MessageGolden, EnvelopeOnlyResponsesShareOneWriter) {
    // {1: envelope}
    const std::string expected = "a101a301a801617202627630030c040105f606f607f608f602800380";
    // The envelope inside is a3: its key 1 is the eight-key metadata with request id "r", version
    // "v0", action 0c and status 01, then four nulls, and its keys 2 and 3 are empty arrays. The
    // same layout opens the other responses below, where just the action and the status differ.
    EXPECT_EQ(written(CommitResponse{envelope(ActionKind::Commit, AggregateStatus::Ok)}), expected);
    // Every envelope-only response is the same type, so one writer serves all eighteen.
    static_assert(std::is_same_v<AddExistingRepoResponse, CommitResponse>);
    // These checks run at compile time. Giving one of these responses a field of its own means
    // giving it its own type, which stops the build here until it leaves the list and gets its own
    // golden bytes.
    static_assert(std::is_same_v<AttachRepoMemberResponse, CommitResponse>);
    static_assert(std::is_same_v<CaptureResponse, CommitResponse>);
    static_assert(std::is_same_v<CloneLocalWorkspaceResponse, CommitResponse>);
    static_assert(std::is_same_v<CloneRepoMemberResponse, CommitResponse>);
    static_assert(std::is_same_v<CloneWorkspaceResponse, CommitResponse>);
    static_assert(std::is_same_v<CreateRepoResponse, CommitResponse>);
    static_assert(std::is_same_v<CreateWorkspaceResponse, CommitResponse>);
    static_assert(std::is_same_v<DetachRepoMemberResponse, CommitResponse>);
    static_assert(std::is_same_v<InitFromSourcesResponse, CommitResponse>);
    static_assert(std::is_same_v<MaterializeResponse, CommitResponse>);
    static_assert(std::is_same_v<PullHeadResponse, CommitResponse>);
    static_assert(std::is_same_v<PullSnapshotResponse, CommitResponse>);
    static_assert(std::is_same_v<PushResponse, CommitResponse>);
    static_assert(std::is_same_v<RepoSyncResponse, CommitResponse>);
    static_assert(std::is_same_v<SnapshotResponse, CommitResponse>);
    static_assert(std::is_same_v<StageResponse, CommitResponse>);
}

// ---- local family ------------------------------------------------------------------------------

TEST(MessageGolden, LocalFamilyListWithRootRowAndMember) {
    // {1: env, 2: [{1:"root",2:0,3:1,4:0,5:".",6:null,7:null},
    //              {1:"a",2:1,3:0,4:1,5:"../proj-a",6:"boom",7:"tok"}], 3: "/w/proj"}
    LocalFamilyResponse response{envelope(ActionKind::LocalFamily, AggregateStatus::Ok), {}, "/w/proj"};
    // The two Ready values are numbered differently: FamilyMemberState::Ready travels as 1 and
    // ListState::Ready as 0. Using one numbering for both keys 3 and 4 would change this row.
    response.members.push_back({"root", FamilyMemberKind::Checkout, FamilyMemberState::Ready, ListState::Ready, ".", {}, {}});
    // Fills the two optional texts that the first row leaves empty, so keys 6 and 7 are seen both
    // as null and as text.
    response.members.push_back({"a", FamilyMemberKind::Bare, FamilyMemberState::Creating, ListState::Incomplete,
                                "../proj-a", "boom", "tok"});
    // The action is 28, above 23, so it takes the two bytes 18 1c where Commit took the single
    // byte 0c.
    EXPECT_EQ(written(response), "a301a301a80161720262763003181c040105f606f607f608f6028003800282a70164726f6f7402000301040005612e06f607f6a701616102010300040105692e2e2f70726f6a2d610664626f6f6d0763746f6b03672f772f70726f6a");
}

// The two absences differ: the member list is simply empty and gives 80, while the missing root is
// an optional and gives f6.
TEST(MessageGolden, LocalFamilyWithoutFamilyHasEmptyMembersAndNullRoot) {
    // {1: env, 2: [], 3: null}
    EXPECT_EQ(written(LocalFamilyResponse{envelope(ActionKind::LocalFamily, AggregateStatus::Ok), {}, {}}),
              "a301a301a80161720262763003181c040105f606f607f608f602800380028003f6");
}

// ---- membership and status ---------------------------------------------------------------------

TEST(MessageGolden, LsRowsForRootAndMissingMember) {
    // {1: env, 2: [{1:"@root",2:".",3:"/w",4:true,5:0,6:null},
    //              {1:"mem_a",2:"a",3:"/w/a",4:false,5:1,6:"recorded in the lock but absent on disk"}]}
    LsResponse response{envelope(ActionKind::Ls, AggregateStatus::Ok), std::vector<MemberEntry>{}};
    // members is an optional list, which is why the response above was built with an empty vector:
    // using -> on a list that was not set would be undefined behaviour.
    response.members->push_back({"@root", ".", "/w", true, model::TargetKind::Root, {}});
    response.members->push_back(
        {"mem_a", "a", "/w/a", false, model::TargetKind::Member, "recorded in the lock but absent on disk"});
    // The reason is 39 bytes long, more than the 23 that fit in a one-byte head, so its length is
    // written separately as 78 27.
    EXPECT_EQ(written(response), "a201a301a801617202627630030e040105f606f607f608f6028003800282a6016540726f6f7402612e03622f7704f5050006f6a601656d656d5f6102616103642f772f6104f405010678277265636f7264656420696e20746865206c6f636b2062757420616273656e74206f6e206469736b");
    // An empty listing is an empty array, not null: {1: env, 2: []}
    EXPECT_EQ(written(LsResponse{envelope(ActionKind::Ls, AggregateStatus::Ok), std::vector<MemberEntry>{}}),
              "a201a301a801617202627630030e040105f606f607f608f6028003800280");
}

// The summary is one optional map, so leaving it out costs a single f6 under key 2 and none of its
// seven keys are written.
TEST(MessageGolden, StatusWithoutModeHasNullSummary) {
    // {1: env, 2: null}
    EXPECT_EQ(written(StatusResponse{envelope(ActionKind::Status, AggregateStatus::Ok), {}}), "a201a301a8016172026276300305040105f606f607f608f60280038002f6");
}

TEST(MessageGolden, StatusWorkspaceGitSummary) {
    // {1: env, 2: {1: false,
    //   2: [{1:"mem_a",2:"a",3:"x.txt",4:"a/x.txt",5:"M",6:" ",7:null}],
    //   3: [{1:"mem_a",2:"a",3:"main",4:"main",5:false,6:false,7:"c1",8:null,9:null,10:null}],
    //   4: [{1:"main",2:["mem_a"],3:["a"]}],
    //   5: [{1:"dev",2:"main",3:["mem_b"],4:["b"],5:"b differs from majority branch main"}],
    //   6: {1:"main",2:false,3:"c0",4:1,5:2,6:3,7:true,8:false},
    //   7: [{1:"n.txt",2:"n.txt",3:"R",4:" ",5:"o.txt"}]}}
    WorkspaceGitStatus summary;
    summary.clean = false;
    // A member's file row has seven keys, with the path given both relative to the member and to
    // the workspace. The root's file rows further down have five, since they carry no member id or
    // member path.
    summary.file_changes.push_back({"mem_a", "a", "x.txt", "a/x.txt", "M", " ", {}});
    // The three empty values at the end become null under keys 8 to 10, so the row is always a map
    // of ten keys, aa.
    summary.member_branches.push_back({"mem_a", "a", "main", "main", false, false, "c1", {}, {}, {}});
    summary.branch_groups.push_back({"main", {"mem_a"}, {"a"}});
    summary.branch_differences.push_back({"dev", "main", {"mem_b"}, {"b"}, "b differs from majority branch main"});
    // The counts 1, 2 and 3 differ on purpose, and so do the two flags after them: swapped keys
    // would change the bytes.
    summary.root = WorkspaceRootGitStatus{"main", false, "c0", 1, 2, 3, true, false};
    // The fifth value is the old name. Member rows carry theirs under key 7, where the row above
    // has null.
    summary.root_file_changes.push_back({"n.txt", "n.txt", "R", " ", "o.txt"});
    EXPECT_EQ(written(StatusResponse{envelope(ActionKind::Status, AggregateStatus::Ok), summary}),
              "a201a301a8016172026276300305040105f606f607f608f60280038002a701f40281a701656d656d5f610261610365782e7478740467612f782e74787405614d06612007f60381aa01656d656d5f6102616103646d61696e04646d61696e05f406f40762633108f609f60af60481a301646d61696e0281656d656d5f61038161610581a5016364657602646d61696e0381656d656d5f62048161620578236220646966666572732066726f6d206d616a6f72697479206272616e6368206d61696e06a801646d61696e02f40362633004010502060307f508f40781a501656e2e74787402656e2e74787403615204612005656f2e747874");
}

TEST(MessageGolden, RemoteIdentityEntries) {
    // {1: env(Noop), 2: [{1:"@root",2:".",3:"origin",4:null},{1:"mem_a",2:"a",3:"origin",4:"/k/id"}]}
    RemoteIdentityResponse response{envelope(ActionKind::RemoteIdentity, AggregateStatus::Noop), {}};
    // No key file is set, so key 4 is null; the next row has a path there. The envelope of this
    // response says Noop, 02, although it lists entries.
    response.identities.push_back({"@root", ".", "origin", {}});
    response.identities.push_back({"mem_a", "a", "origin", "/k/id"});
    EXPECT_EQ(written(response), "a201a301a80161720262763003181d040205f606f607f608f6028003800282a4016540726f6f7402612e03666f726967696e04f6a401656d656d5f6102616103666f726967696e04652f6b2f6964");
}

// ---- materialize and snapshots -----------------------------------------------------------------

TEST(MessageGolden, ListSnapshotsEmptyIsAnArrayAndRowsCarryFourKeys) {
    // {1: env, 2: []}
    EXPECT_EQ(written(ListSnapshotsResponse{envelope(ActionKind::ListSnapshots, AggregateStatus::Ok),
                                            std::vector<SnapshotInfo>{}}),
              "a201a301a8016172026276300314040105f606f607f608f6028003800280");
    // {1: env, 2: [{1:"s1",2:"unix-ms:5",3:"unknown",4:2}]}
    EXPECT_EQ(written(ListSnapshotsResponse{envelope(ActionKind::ListSnapshots, AggregateStatus::Ok),
                                            std::vector<SnapshotInfo>{{"s1", "unix-ms:5", "unknown", 2}}}),
              "a201a301a8016172026276300314040105f606f607f608f6028003800281a4016273310269756e69782d6d733a350367756e6b6e6f776e0402");
}

// ---- branch, tag, stash ------------------------------------------------------------------------

TEST(MessageGolden, BranchRepoSummaryWritesAllSixteenKeys) {
    // {1:"mem_a",2:"a",3:0,4:1,5:"feat",6:"main",7:false,8:false,9:"c1",
    //  10:null,11:null,12:null,13:null,14:null,15:null,16:[]}
    BranchRepoSummary row;
    // Sets just the keys that have a value here. The rest come from the type's defaults: false for
    // 7 and 8, null for 10 to 15 and an empty list for 16.
    row.member_id = "mem_a";
    row.member_path = "a";
    row.action = BranchAction::Created;
    row.branch = "feat";
    row.head_branch = "main";
    row.commit = "c1";
    // b0 is a map of 16 pairs, a0 plus 16. A new field changes this first byte as well as the end.
    EXPECT_EQ(written(row), "b001656d656d5f610261610300040105646665617406646d61696e07f408f4096263310af60bf60cf60df60ef60ff61080");
    // {1: env, 2: null}
    EXPECT_EQ(written(BranchResponse{envelope(ActionKind::Branch, AggregateStatus::Ok), {}}),
              "a201a301a8016172026276300312040105f606f607f608f60280038002f6");
}

// For tags a missing list and a present list mean different things on the wire: f6 when there is
// nothing to list, and an array of two-key rows when there is.
TEST(MessageGolden, TagResponseNullExceptForListRows) {
    // {1: env, 2: null}
    EXPECT_EQ(written(TagResponse{envelope(ActionKind::Tag, AggregateStatus::Ok), {}}), "a201a301a8016172026276300307040105f606f607f608f60280038002f6");
    // {1: env, 2: [{1:"v1",2:2}]}
    EXPECT_EQ(written(TagResponse{envelope(ActionKind::Tag, AggregateStatus::Ok), std::vector<TagInfo>{{"v1", 2}}}),
              "a201a301a8016172026276300307040105f606f607f608f6028003800281a2016276310202");
}

// Covers a bundle with its nested types in one value: a member with its dirty summary and error
// detail, a warning, a drift entry and the trailing list of ids.
TEST(MessageGolden, StashBundleFamily) {
    // {1: env, 2: [{1:"qvt.stash-bundle/v0",2:"ws_1",3:"stash_1",4:"t",5:"wip",6:true,7:false,
    //   8:[{1:"mem_a",2:"a",3:0,4:2,5:0,6:"main",7:"c1",8:"qvt:stash_1: wip",
    //       9:{1:true,2:false,3:true,4:false},10:"s1",11:"stash@{0}",12:{1:"dirty_member",2:"m"}}],
    //   9:[{1:"orphan_native_stash",2:"w",3:null}], 10:[{1:"d",2:"dm",3:"mem_a"}], 11:["mem_a"]}]}
    StashBundleMember member{"mem_a",           "a",  StashParticipation::Stashed, StashPushLifecycle::Saved,
                             StashRestoreState::Pending, "main", "c1", "qvt:stash_1: wip",
                             StashDirtySummary{true, false, true, false}, "s1", "stash@{0}",
                             StashErrorDetail{"dirty_member", "m"}};
    // Built by position, so the order of the values must follow the declaration. The warning's
    // last value is empty and becomes null, while the drift entry next to it names its member.
    StashBundle bundle{"qvt.stash-bundle/v0", "ws_1", "stash_1", "t", "wip", true, false, {member},
                       {StashWarning{"orphan_native_stash", "w", {}}}, {StashDrift{"d", "dm", "mem_a"}}, {"mem_a"}};
    // ab is the bundle with 11 keys and ac the member with 12. The warning's code has 19 bytes,
    // which still fits in the one-byte head 73.
    EXPECT_EQ(written(StashResponse{envelope(ActionKind::Stash, AggregateStatus::Ok), std::vector<StashBundle>{bundle}}),
              "a201a301a8016172026276300311040105f606f607f608f6028003800281ab01737176742e73746173682d62756e646c652f7630026477735f31036773746173685f31046174056377697006f507f40881ac01656d656d5f6102616103000402050006646d61696e0762633108707176743a73746173685f313a2077697009a401f502f403f504f40a6273310b697374617368407b307d0ca2016c64697274795f6d656d62657202616d0981a301736f727068616e5f6e61746976655f737461736802617703f60a81a30161640262646d03656d656d5f610b81656d656d5f61");
    // A listing without bundles: {1: env, 2: []}
    EXPECT_EQ(written(StashResponse{envelope(ActionKind::Stash, AggregateStatus::Ok), std::vector<StashBundle>{}}),
              "a201a301a8016172026276300311040105f606f607f608f6028003800280");
}

// ---- diff --------------------------------------------------------------------------------------

DiffRepoScope root_scope() { return DiffRepoScope{true, {}, {}, {}}; }
// A member scope leaves key 1 unset, so it is written as null and not as false; the root scope
// does the reverse and has null for the id, path and source kind.
DiffRepoScope member_scope() { return DiffRepoScope{{}, "mem_a", "a", SourceKind::Git}; }

// The parts are set in a different order from their keys nowhere that matters: the writer goes by
// key, so the output log, summary and targets land in ascending order whatever the order of
// assignment.
TEST(MessageGolden, DiffManifest) {
    // root scope {1:true,2:null,3:null,4:null}; member scope {1:null,2:"mem_a",3:"a",4:0}
    // {1: env,
    //  2: [{1:"@root#0",2:root,3:0,4:null,5:"n.txt",6:null,7:33188,8:null,9:1,10:0,11:null}],
    //  3: {1:true,2:2,3:1,4:1,5:1,6:0,7:[{1:root,2:true,3:1,4:1,5:0,6:1},{1:member,2:false,3:0,4:0,5:0,6:0}]},
    //  4: [{1:"@root",2:root,3:{1:3,2:"HEAD~1",3:"HEAD",4:null},4:[],5:"t0",6:"t1",7:null,8:null,9:null},
    //      {1:"mem_a",2:member,3:{1:3,2:"x",3:"y",4:true},4:["a/src"],5:null,6:null,7:"tb",8:"s1",9:null}],
    //  5: {1:"difflog_1",2:0,3:1},
    //  6: [{1:member,2:0,3:"s1",4:"member 'mem_a' is not recorded in snapshot 's1'"}]}
    DiffManifestResponse response;
    response.envelope = envelope(ActionKind::Diff, AggregateStatus::Ok);
    // An added file has no old path and no old mode, so keys 4 and 6 are null while 5 and 7 are
    // set. 33188 is 0x81a4 and becomes 19 81 a4.
    response.files.push_back({"@root#0", root_scope(), DiffFileStatus::Added, {}, "n.txt", {}, 33188, {}, 1, 0, {}});
    // The numbers are filled in by hand and written as they are. The repository rows repeat the
    // scope in full, so a reader need not match them to the targets.
    response.summary = DiffSummary{true, 2, 1, 1, 1, 0,
                                   {DiffRepoSummary{root_scope(), true, 1, 1, 0, 1},
                                    DiffRepoSummary{member_scope(), false, 0, 0, 0, 0}}};
    response.targets.push_back({"@root", root_scope(),
                                DiffComparison{DiffComparisonKind::RevisionToRevision, "HEAD~1", "HEAD", {}}, {},
                                "t0", "t1", {}, {}, {}});
    // Complements the root target above: there keys 5 and 6 are set and 7 and 8 null, here it is
    // the other way round. The path list is empty there and has one entry here, and the
    // comparison's last flag goes from null to true.
    response.targets.push_back({"mem_a", member_scope(),
                                DiffComparison{DiffComparisonKind::RevisionToRevision, "x", "y", true}, {"a/src"},
                                {}, {}, "tb", "s1", {}});
    response.output_log = DiffOutputLogRef{"difflog_1", DiffOutputFormat::Patch, 1};
    // Excluded members have their own list. The scope comes first, then the reason as a number,
    // the snapshot id and a text for people.
    response.excluded.push_back({member_scope(), DiffExclusionReason::NotInSnapshot, "s1",
                                 "member 'mem_a' is not recorded in snapshot 's1'"});
    EXPECT_EQ(written(response), "a601a301a8016172026276300315040105f606f607f608f6028003800281ab016740726f6f74233002a401f502f603f604f6030004f605656e2e74787406f6071981a408f609010a000bf603a701f5020203010401050106000782a601a401f502f603f604f602f50301040105000601a601a401f602656d656d5f61036161040002f403000400050006000482a9016540726f6f7402a401f502f603f604f603a401030266484541447e3103644845414404f60480056274300662743107f608f609f6a901656d656d5f6102a401f602656d656d5f61036161040003a4010302617803617904f5048165612f73726305f606f6076274620862733109f605a30169646966666c6f675f31020003010681a401a401f602656d656d5f61036161040002000362733104782f6d656d62657220276d656d5f6127206973206e6f74207265636f7264656420696e20736e617073686f742027733127");
}

// Both kinds of record share one layout of seven keys. The kind under key 1 tells a reader which
// of the others to expect, and the unused ones are null.
TEST(MessageGolden, DiffOutputRecords) {
    // Content: {1:0,2:member,3:"mem_a#0",4:null,5:h'2b780a',6:null,7:null}
    DiffOutputRecord content{DiffOutputRecordKind::Content, member_scope(), "mem_a#0", {}, cbor::Bytes{'+', 'x', '\n'},
                             {}, {}};
    // The patch text travels as a byte string, 43 and then 2b 78 0a, and not as CBOR text. File
    // content need not be valid UTF-8, which CBOR text has to be.
    EXPECT_EQ(written(content), "a7010002a401f602656d656d5f61036161040003676d656d5f61233004f605432b780a06f607f6");
    // Stale with its entry: {1:3,2:member,3:"mem_a#1",
    //   4:{1:"mem_a#1",2:member,3:5,4:"a/l",5:"a/l",6:33188,7:40960,8:null,9:null,10:null,11:true},
    //   5:null,6:true,7:"worktree changed: 'l' no longer differs"}
    DiffFileEntry entry{"mem_a#1", member_scope(), DiffFileStatus::TypeChanged, "a/l", "a/l", 33188, 40960,
                        {}, {}, {}, true};
    // The whole file entry is nested under key 4, so the scope and the id "mem_a#1" appear twice:
    // once for the record and once inside the entry.
    DiffOutputRecord stale{DiffOutputRecordKind::Stale, member_scope(), "mem_a#1", entry, {}, true,
                           "worktree changed: 'l' no longer differs"};
    // The entry keeps its 11 keys, ab, even though three of them are null. 40960 is 0xa000,
    // written as 19 a0 00.
    EXPECT_EQ(written(stale), "a7010302a401f602656d656d5f61036161040003676d656d5f61233104ab01676d656d5f61233102a401f602656d656d5f61036161040003050463612f6c0563612f6c061981a40719a00008f609f60af60bf505f606f5077827776f726b74726565206368616e6765643a20276c27206e6f206c6f6e6765722064696666657273");
}

// ---- log ---------------------------------------------------------------------------------------

TEST(MessageGolden, LogResponseNamesTheOutput) {
    // {1: env, 2: {1: "commitlog_1"}}
    EXPECT_EQ(written(LogResponse{envelope(ActionKind::Log, AggregateStatus::Ok), LogOutputRef{"commitlog_1"}}),
              "a201a301a80161720262763003181a040105f606f607f608f60280038002a1016b636f6d6d69746c6f675f31");
}

// Shared by the golden check and the round trip below, so both see the same value.
LogOutputRecord entry_record() {
    // identity {1:"A",2:"a@x",3:1000,4:60}
    const GitObjectIdentity identity{"A", "a@x", 1000, 60};
    // One identity serves as author and as committer, so the same bytes appear under keys 3 and 4.
    // 1000 needs two bytes, 19 03 e8, and 60 needs one, 18 3c.
    LogEntry entry;
    entry.members.push_back({"@root", ".", SourceKind::Git, "c1", {"p1", "p2"}});
    entry.provenance = LogMergeProvenance{LogMergeKind::Marker, "m-1"};
    entry.author = identity;
    entry.committer = identity;
    entry.summary = "sum";
    // The times are set one by one, in milliseconds here and in seconds below, and have to agree:
    // 2000 here goes with time_seconds 2.
    entry.time_ms = 2000;
    entry.author_seconds = 1;
    entry.committer_seconds = 1;
    entry.time_seconds = 2;
    entry.lossy = false;
    // An entry record leaves the degradation empty, and a degradation record leaves the entry
    // empty. The unused half is still written as null.
    return LogOutputRecord{LogOutputRecordKind::Entry, entry, {}};
}

// The fifth value is left empty and becomes null, although the reason and its text are given.
LogOutputRecord degradation_record() {
    return LogOutputRecord{LogOutputRecordKind::Degradation, {},
                           LogDegradation{"mem_b", "b", SourceKind::Git, LogDegradationReason::UnbornHead, {},
                                          "repository HEAD is unborn"}};
}

TEST(MessageGolden, LogOutputRecordsWriteAndReadBack) {
    // {1:0, 2:{1:[{1:"@root",2:".",3:0,4:"c1",5:["p1","p2"]}], 2:{1:1,2:"m-1"}, 3:identity, 4:identity,
    //          5:"sum",6:null,7:2000,8:1,9:1,10:2,11:false}, 3:null}
    EXPECT_EQ(written(entry_record()), "a3010002ab0181a5016540726f6f7402612e030004626331058262703162703202a2010102636d2d3103a40161410263614078031903e804183c04a40161410263614078031903e804183c056373756d06f6071907d0080109010a020bf403f6");
    // {1:1, 2:null, 3:{1:"mem_b",2:"b",3:0,4:2,5:null,6:"repository HEAD is unborn"}}
    EXPECT_EQ(written(degradation_record()), "a3010102f603a601656d656d5f620261620300040205f60678197265706f7369746f7279204845414420697320756e626f726e");
    // Output records are read as well as written, so this goes through from_cbor too and compares
    // whole values. A reader and writer with the same two keys swapped would pass here; the golden
    // bytes above catch that.
    for (const LogOutputRecord& record : {entry_record(), degradation_record()}) {
        const auto back = from_cbor<LogOutputRecord>(to_cbor(record));
        ASSERT_TRUE(back) << back.error().debug();
        EXPECT_EQ(*back, record);
    }
}

// ---- merge record projections ------------------------------------------------------------------

TEST(MessageGolden, OpenRecordProjections) {
    // No accepted workspace, no recovery context: {1:1,2:false,3:null,4:null,5:null}
    EXPECT_EQ(written(MergeRecordProjection{}), "a5010102f403f604f605f6");
    // Recovery from RollingBack without publication progress or acceptance: {.., 5:{1:5,2:0,3:14,4:11}}
    MergeRecordProjection projection;
    // project_recovery gives an optional, which is stored as it is: for a state without a recovery
    // context this would leave key 5 null.
    projection.recovery = project_recovery(RecoveryFacts{MergeOperationState::RollingBack, false, false, {}});
    // The 11 under key 4, 0b, is the resume point of RollingBack, and the 0 under key 2 is the
    // progress with neither an accepted workspace nor publication facts.
    EXPECT_EQ(written(projection), "a5010102f403f604f605a401050200030e040b");
}

// A default projection is already valid to write: the kind is 3, its four possible contents are
// null, and the list of gaps is an empty array, not null.
TEST(MessageGolden, AcceptanceWithoutAcceptedWorkspace) {
    // {1:3,2:null,3:null,4:null,5:null,6:[]}
    EXPECT_EQ(written(MergeAcceptanceProjection{}), "a6010302f603f604f605f60680");
}

MergeAcceptedRootProjection unborn_root() {
    // An unborn root has no commit, so key 2 is null, but it does have branch names. The detached
    // root in the legacy test is the opposite: a commit and no names.
    return {MergeRootBaseKind::UnbornAttached, {}, "main", "main", "l1", "m1", {}, {}};
}

TEST(MessageGolden, InstalledAcceptedWorkspace) {
    // lock row {1:"a",2:"src_a",3:0,4:"c2",5:"main",6:false,7:null,8:false,9:true}
    // root {1:2,2:null,3:"main",4:"main",5:"l1",6:"m1",7:null,8:null}
    // {1:0, 2:{1:0, 2:{1:"b0", 2:{1:1,2:"rc",3:"M",4:"ms",5:"L",6:"ls"}, 3:"AL", 4:"als",
    //   5:[{1:"mem_a",2:0,3:{1:"main",2:"c1",3:"c2"},4:{1:"main",2:"c2"},5:lock row},
    //      {1:"mem_b",2:1,3:null,4:null,5:{1:"b",2:"src_b",3:0,4..9:null}},
    //      {1:"mem_c",2:2,3:null,4:null,5:null}],
    //   6:root}}, 3:null, 4:null, 5:null, 6:[]}
    MergeAcceptedWorkspaceV1Projection workspace;
    // The short texts differ from one another, so two digests or two documents written under each
    // other's keys cannot cancel out.
    workspace.operation_baseline_lock_sha256 = "b0";
    workspace.metadata_base = {MergeMetadataSourceKind::SelectedRootResult, "rc", "M", "ms", "L", "ls"};
    workspace.accepted_lock_exact_yaml = "AL";
    workspace.accepted_lock_sha256 = "als";
    // The three member rows step down in what they hold: this one has integration, checkout and
    // lock row, the next just a lock row, and the last none of them.
    workspace.member_audit.push_back({"mem_a", MergeMemberAcceptanceKind::Selected,
                                      MergeAcceptedIntegrationProjection{"main", "c1", "c2"},
                                      MergeAcceptedCheckoutProjection{"main", "c2"},
                                      MergeAcceptedLockMemberProjection{"a", "src_a", 0, "c2", "main", false, {}, false,
                                                                        true}});
    // The lock row is present but mostly empty, so it still writes its nine keys, six of them
    // null. The absent member below writes one null in place of the whole row.
    workspace.member_audit.push_back({"mem_b", MergeMemberAcceptanceKind::UnselectedPresent, {}, {},
                                      MergeAcceptedLockMemberProjection{"b", "src_b", 0, {}, {}, {}, {}, {}, {}}});
    workspace.member_audit.push_back({"mem_c", MergeMemberAcceptanceKind::Absent, {}, {}, {}});
    workspace.root = unborn_root();
    MergeAcceptanceProjection acceptance;
    acceptance.kind = MergeAcceptanceKind::Installed;
    // The kind and the content are set separately. Installed belongs with the installed field
    // under key 2, and the writer puts out both as given.
    acceptance.installed = MergeInstalledAcceptedWorkspaceProjection{0, workspace};
    EXPECT_EQ(written(acceptance), "a6010002a2010002a60162623002a601010262726303614d04626d7305614c06626c730362414c0463616c730583a501656d656d5f61020003a301646d61696e026263310362633204a201646d61696e0262633205a901616102657372635f6103000462633205646d61696e06f407f608f409f5a501656d656d5f62020103f604f605a901616202657372635f62030004f605f606f607f608f609f6a501656d656d5f63020203f604f605f606a8010202f603646d61696e04646d61696e05626c3106626d3107f608f603f604f605f60680");
}

// Covers the two legacy forms, which use different keys: evidence goes under key 5 together with
// the gaps in key 6, and a rebuilt workspace goes under key 3 together with its source in key 4.
TEST(MessageGolden, LegacyAcceptance) {
    // Evidence with gaps written as plain integers:
    // {1:2,2:null,3:null,4:null,
    //  5:{1:null,2:null,3:[{1:"mem_a",2:false,3:null,4:null,5:null},
    //                      {1:"mem_b",2:true,3:3,4:{1:"main",2:"c1",3:"c2"},5:null}],
    //     4:null,5:null,6:null,7:[{1:"qvt.conf/qvt.lock.yml",2:"h"}]},
    //  6:[0,1]}
    MergeLegacyAcceptanceEvidence evidence;
    // The first member shows the row with nothing known beyond the id and the flag, the second one
    // with a state and an integration. Merged travels as 3.
    evidence.members.push_back({"mem_a", false, {}, {}, {}});
    evidence.members.push_back({"mem_b", true, MergeParticipantState::Merged,
                                MergeAcceptedIntegrationProjection{"main", "c1", "c2"}, {}});
    evidence.candidate_hashes.push_back({"qvt.conf/qvt.lock.yml", "h"});
    MergeAcceptanceProjection legacy_evidence;
    legacy_evidence.kind = MergeAcceptanceKind::LegacyEvidence;
    legacy_evidence.legacy_evidence = evidence;
    // The gaps are a list of enumerators and become an array of their numbers, 82 00 01, in the
    // order given.
    legacy_evidence.gaps = {MergeLegacyAcceptanceGap::AcceptedLockDigestMissing,
                            MergeLegacyAcceptanceGap::MemberAuditIncomplete};
    EXPECT_EQ(written(legacy_evidence), "a6010202f603f604f605a701f602f60382a501656d656d5f6102f403f604f605f6a501656d656d5f6202f5030304a301646d61696e026263310362633205f604f605f606f60781a201757176742e636f6e662f7176742e6c6f636b2e796d6c02616806820001");

    // A rebuilt workspace from the baseline:
    // {1:1,2:null,3:{1:"b0",2:"AL",3:"als",4:[],5:{1:1,2:"c9",3:null,4:null,5:"l",6:"m",7:"lc",8:"mc"}},
    //  4:1,5:null,6:[]}
    MergeAcceptanceProjection legacy_workspace;
    // With a workspace in place there is no evidence and there are no gaps, so key 5 is null and
    // key 6 an empty array.
    legacy_workspace.kind = MergeAcceptanceKind::LegacyWorkspace;
    legacy_workspace.legacy_workspace = MergeLegacyAcceptedWorkspace{
        "b0", "AL", "als", {}, MergeAcceptedRootProjection{MergeRootBaseKind::BornDetached, "c9", {}, {}, "l", "m", "lc", "mc"}};
    // Baseline travels as 1 under key 4. The evidence form above leaves this unset, and the key is
    // null there.
    legacy_workspace.legacy_source = MergeLegacyWorkspaceSource::Baseline;
    EXPECT_EQ(written(legacy_workspace), "a6010102f603a5016262300262414c0363616c73048005a801010262633903f604f605616c06616d07626c6308626d63040105f60680");
}

// ---- merge responses ---------------------------------------------------------------------------

TEST(MessageGolden, MergeCountsAreElevenZeroesWhenEmpty) {
    // {1:0, 2:0, ..., 11:0}
    EXPECT_EQ(written(MergeParticipantCounts{}), "ab0100020003000400050006000700080009000a000b00");
}

TEST(MessageGolden, IdleMergeResponse) {
    // {1: env(Noop), 2:null, 3:9, 4:false, 5:{1:0..11:0}, 6:[], 7:[], 8:null, 9:null, 10:null, 11:null}
    const MergeResponse idle = idle_merge_response(envelope(ActionKind::Merge, AggregateStatus::Ok));
    // Ok goes in, but the bytes have 04 02: idle_merge_response sets the status to Noop. The
    // counts are written in full as eleven zeroes, the two lists are empty arrays, and the four
    // optional parts at the end are null.
    EXPECT_EQ(written(idle), "ab01a301a801617202627630031819040205f606f607f608f60280038002f6030904f405ab0100020003000400050006000700080009000a000b000680078008f609f60af60bf6");
}

TEST(MessageGolden, MergeRepoSummaryOfADryRunRoot) {
    // {1:"@root",2:0,3:".",4:"feature",5:"s1",6:"main",7:"b1",8:null,9:"b1",10:0,11:2,12:false,
    //  13:["x.txt"],14:null,15:null,
    //  16:[{1:10,2:"head diverged",3:null,4:null,5:"e",6:"l",7:null,8:null}],17:null,
    //  18:{1:2,2:1,3:"pending true merge reached its exact expected native conflict"}}
    MergeRepoSummary row;
    // A dry run on the root: the row says what a merge would do, so there is a prediction and a
    // state of Planned but no resulting commit, and key 8 stays null.
    row.target_id = "@root";
    row.target_kind = model::TargetKind::Root;
    row.path = ".";
    row.source_ref = "feature";
    row.source_commit = "s1";
    row.target_branch = "main";
    row.before_commit = "b1";
    row.live_head = "b1";
    row.state = MergeParticipantState::Planned;
    row.prediction = MergeIntegrationPrediction::MergeCommit;
    // False is written as f4 and differs from leaving the field unset, which gives null, as the
    // failed row in the next test shows.
    row.prediction_complete = false;
    row.conflict_paths = {"x.txt"};
    MergeParticipantDrift drift;
    // The record's number must be converted before it is sent: 3 becomes 10, the 0a in the bytes.
    // Dereferencing without a check is fine here because 3 is in the table; an unknown number
    // would give an empty optional.
    drift.kind = *participant_drift_kind_from_record(3);  // the record's HeadDiverged
    drift.message = "head diverged";
    drift.expected_head = "e";
    drift.live_head = "l";
    row.drift.push_back(drift);
    // The detail text is taken from the same function that the table tests check and is copied
    // into a string that the summary owns.
    row.pending_action = MergePendingActionSummary{
        MergePendingActionKind::TrueMerge, MergePendingActionStatus::ExpectedConflict,
        std::string(pending_action_status_detail(MergePendingActionStatus::ExpectedConflict))};
    // b2 is a map of 18 pairs. The live head appears in the row and again in the drift entry, with
    // different values, so the two cannot be confused.
    EXPECT_EQ(written(row), "b2016540726f6f74020003612e0467666561747572650562733106646d61696e0762623108f6096262310a000b020cf40d8165782e7478740ef60ff61081a8010a026d6865616420646976657267656403f604f605616506616c07f608f611f612a30102020103783d70656e64696e672074727565206d65726765207265616368656420697473206578616374206578706563746564206e617469766520636f6e666c696374");
}

// The row for a failed member carries a complete wire error under key 17, with the same seven keys
// as an error sent alone. Its message stays "boom": the QvtError is built directly, so no member
// prefix is added.
TEST(MessageGolden, MergeRepoSummaryWithRecordedError) {
    // {1:"mem_a",2:1,3:"a",4:"f",5:"s",6:"main",7:"b",8:"r",9:null,10:5,11:null,12:null,13:[],14:null,
    //  15:null,16:[],17:{1:23,2:"boom",3:"mem_a",4:"a",5:"d",6:1,7:null},18:null}
    MergeRepoSummary row{"mem_a", model::TargetKind::Member, "a", "f", "s", "main", "b", "r", {},
                         MergeParticipantState::Failed, {}, {}, {}, {}, {}, {},
                         QvtError{model::ErrorCode::GitCommandFailed, "boom", "mem_a", "a", "d",
                                  model::TargetKind::Member, {}},
                         {}};
    // Code 23 is written as the single byte 17, the highest number that fits in one; 24 would need
    // two.
    EXPECT_EQ(written(row), "b201656d656d5f61020103616104616605617306646d61696e07616208617209f60a050bf60cf60d800ef60ff6108011a701170264626f6f6d03656d656d5f61046161056164060107f612f6");
}

TEST(MessageGolden, OpenMergeResponse) {
    // {1: env(Conflicted), 2:"m1", 3:1, 4:true, 5:{1:1,2:0,3:0,4:0,5:0,6:1,7:0,...,11:0}, 6:[],
    //  7:[{1:0,2:"lock changed"}], 8:[{1:"@root",2:".",3:"refs/qvt/backup/x",4:"c0",5:null,6:null}],
    //  9:3, 10:{1:1,2:false,3:null,4:null,5:null}, 11:{1:false,2:"tmpfs",3:2,4:true}}
    MergeResponse response;
    // The status is derived from the state instead of being typed in, so the envelope follows the
    // shared table: AwaitingResolution gives Conflicted, the 07 in the bytes.
    response.envelope = envelope(ActionKind::Merge, merge_aggregate_status(MergeOperationState::AwaitingResolution));
    response.merge_id = "m1";
    response.state = MergeOperationState::AwaitingResolution;
    response.open = true;
    // add raises the total along with the state's own counter, so keys 1 and 6 are both 1 and the
    // other nine stay 0.
    response.counts.add(MergeParticipantState::Conflicted);
    response.operation_drift.push_back({MergeOperationDriftKind::BaselineLockChanged, "lock changed"});
    // Preservations are an optional list, null when unset, while the repository rows and the
    // operation drift are plain lists: the rows left empty here still give 80 under key 6.
    response.preservations = std::vector<MergePreservation>{{"@root", ".", "refs/qvt/backup/x", "c0", {}, {}}};
    response.publication_step = MergePublicationStep::CommittingEvidence;
    // The projection is set but holds defaults, so it is a map of five keys and not null as in the
    // idle response.
    response.projection = MergeRecordProjection{};
    response.crash_recovery = MergeCrashRecovery{false, "tmpfs", MergeCrashRecoveryReason::VolatileFilesystem, true};
    EXPECT_EQ(written(response), "ab01a301a801617202627630031819040705f606f607f608f60280038002626d31030104f505ab0101020003000400050006010700080009000a000b0006800781a20100026c6c6f636b206368616e6765640881a6016540726f6f7402612e0371726566732f7176742f6261636b75702f780462633005f606f609030aa5010102f403f604f605f60ba401f40265746d706673030204f5");
}

}  // namespace
}  // namespace qvt::protocol
