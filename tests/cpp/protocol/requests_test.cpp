// Every request of the method table, decoded through the codec glue: a valid map is accepted,
// and each malformed one is refused with the exact text the caller sees (label, then the debug
// form of the first decoding error).

#include "protocol/codec_diff.hpp"
#include "protocol/codec_git.hpp"
#include "protocol/codec_local_family.hpp"
#include "protocol/codec_log.hpp"
#include "protocol/codec_materialize.hpp"
#include "protocol/codec_membership.hpp"
#include "protocol/codec_merge.hpp"

#include "wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qvt::protocol {
namespace {

using namespace test;

// The shared frame of a refusal: failed("TagRequest", "MissingKey(7)") gives "decode TagRequest
// failed: MissingKey(7)". The "decode " prefix has to match the label that decoding() builds from
// the same name, because the tables compare whole strings.
std::string failed(std::string_view name, std::string_view error) {
    return "decode " + std::string(name) + " failed: " + std::string(error);
}

// The value is printed in signed decimal, so a negative op reads "value: -1". The quotes around
// the enum name belong to the expected text: unknown("TagRequest", "TagOp", 5) ends in UnknownEnum
// { enum_name: "TagOp", value: 5 }.
std::string unknown(std::string_view name, std::string_view enum_name, std::int64_t value) {
    return failed(name, "UnknownEnum { enum_name: \"" + std::string(enum_name) + "\", value: " + std::to_string(value) +
                            " }");
}

// `kind` is the type the field wanted, not the one it was given: an integer sent where text
// belongs expects WrongType { expected: "text" }. The text does not say which key was at fault, so
// rows that break different text fields of one request expect the same string.
std::string wrong(std::string_view name, std::string_view kind) {
    return failed(name, "WrongType { expected: \"" + std::string(kind) + "\" }");
}

// The key is the number inside the map that lacks it, with no path to that map. A meta without key
// 2 therefore reads MissingKey(2) under the request's own name, just as a request without its own
// key 2 does.
std::string missing(std::string_view name, std::int64_t key) {
    return failed(name, "MissingKey(" + std::to_string(key) + ")");
}

// Message appears in no parameter, so callers have to name it explicitly. It must be the type that
// `name` stands for, since nothing here ties the two together.
template <typename Message>
void expect_table(std::string_view name, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a bad row, and `c.what` tells which row it was.
        // decoding() returns "accepted" on success and the error text otherwise, so one string
        // comparison covers both outcomes.
        EXPECT_EQ(decoding<Message>(c.value, name), c.expected) << name << ": " << c.what;
    }
}

// ---- local family ------------------------------------------------------------------------------

TEST(MessageRequests, LocalFamilyRequest) {
    const std::string_view n = "LocalFamilyRequest";
    // The rows derive from this valid map. with() and without() return changed copies, so `ok`
    // stays intact from row to row and an error can be traced to the one change made. Keys 4 and 6
    // are optional, which means they may hold null, not that they may be left out.
    const Cbor ok = M({{1, meta()}, {2, I(1)}, {3, T("a")}, {4, Null()}, {5, A({T("dirty")})}, {6, Null()}});
    // Op 1 passes, 3 and -1 are refused by value, and null is refused by type because op is not
    // optional. A list is not optional either: null at key 5 fails as not being an array. The sign
    // of wait is not checked while decoding, so -4 is accepted.
    expect_table<LocalFamilyRequest>(
        n, {
               {"valid", ok, "accepted"},
               {"unknown keys are ignored", with(ok, 42, T("x")), "accepted"},
               {"not a map", A({}), wrong(n, "map")},
               {"no meta", without(ok, 1), missing(n, 1)},
               {"meta without schema_version", with(ok, 1, without(meta(), 2)), missing(n, 2)},
               {"op out of range", with(ok, 2, I(3)), unknown(n, "LocalFamilyOp", 3)},
               {"negative op", with(ok, 2, I(-1)), unknown(n, "LocalFamilyOp", -1)},
               {"op null", with(ok, 2, Null()), wrong(n, "int")},
               {"name not text", with(ok, 3, I(5)), wrong(n, "text")},
               {"keep not bool", with(ok, 4, T("yes")), wrong(n, "bool")},
               {"force_hazards null", with(ok, 5, Null()), wrong(n, "array")},
               {"hazard not text", with(ok, 5, A({I(1)})), wrong(n, "text")},
               {"optional wait left out", without(ok, 6), missing(n, 6)},
               {"wait negative decodes", with(ok, 6, I(-4)), "accepted"},
           });
}

// The map jumps from key 6 to key 8 and is still complete. The decoder has to look for the keys
// the message declares, not for an unbroken run of numbers.
TEST(MessageRequests, CloneLocalWorkspaceRequestHasNoKey7) {
    const std::string_view n = "CloneLocalWorkspaceRequest";
    const Cbor ok = M({{1, meta()}, {2, T("feat")}, {3, Null()}, {4, I(1)}, {5, T("b")}, {6, Null()}, {8, T("tok")},
                       {9, I(3)}});
    expect_table<CloneLocalWorkspaceRequest>(
        n, {
               {"keys 1 to 6, 8 and 9", ok, "accepted"},
               {"mode out of range", with(ok, 4, I(3)), unknown(n, "LocalCloneMode", 3)},
               {"name null", with(ok, 2, Null()), wrong(n, "text")},
               {"no key 8", without(ok, 8), missing(n, 8)},
               {"wait text", with(ok, 9, T("1")), wrong(n, "int")},
           });
    // The table above compares outcomes, so a field bound to the wrong key of the same type could
    // still pass it. Here the decoded fields are read back. The label "decode x" would show up in
    // an error text and has no effect on success.
    const auto decoded = protocol::decode_as<CloneLocalWorkspaceRequest>(cbor::encode(ok), "decode x");
    // Ends the test on a refusal, since the lines below dereference the result and there would be
    // no message to read.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, "feat");
    EXPECT_EQ(decoded->mode, LocalCloneMode::Clean);
    EXPECT_EQ(decoded->branch, "b");
    // "tok" was sent at key 8 and 3 at key 9, the two keys after the gap. Numbering the fields
    // without the gap would look for them one key too low.
    EXPECT_EQ(decoded->owner, "tok");
    EXPECT_EQ(decoded->wait, 3);
    // A null on the wire comes back as a field with no value, not as some default content.
    EXPECT_FALSE(decoded->dest);
}

// ---- membership and status ---------------------------------------------------------------------

TEST(MessageRequests, MembershipRequests) {
    // This map is the base for two requests, both with a flag at key 2. For LsRequest null is
    // accepted there, the integer 1 does not count as true, and dropping the key is an error
    // rather than another way to say null.
    const Cbor ls = M({{1, meta()}, {2, Null()}});
    expect_table<LsRequest>("LsRequest", {
                                             {"valid", ls, "accepted"},
                                             {"flag not bool", with(ls, 2, I(1)), wrong("LsRequest", "bool")},
                                             {"flag left out", without(ls, 2), missing("LsRequest", 2)},
                                         });
    expect_table<RepoSyncRequest>("RepoSyncRequest",
                                  {
                                      {"valid", with(ls, 2, B(true)), "accepted"},
                                      {"private not bool", with(ls, 2, T("y")), wrong("RepoSyncRequest", "bool")},
                                  });

    // The same five keys are valid for both CreateRepoRequest and AddExistingRepoRequest. Key 2 is
    // required text, so null is refused there, while null at keys 3 to 5 is accepted.
    const Cbor create = M({{1, meta()}, {2, T("a")}, {3, Null()}, {4, Null()}, {5, Null()}});
    expect_table<CreateRepoRequest>("CreateRepoRequest",
                                    {
                                        {"valid", create, "accepted"},
                                        {"member_path null", with(create, 2, Null()), wrong("CreateRepoRequest", "text")},
                                        {"no key 5", without(create, 5), missing("CreateRepoRequest", 5)},
                                    });
    // Key 4 takes null or text: the base map passes with null in it, and the integer 2 is refused
    // as not being text.
    expect_table<AddExistingRepoRequest>(
        "AddExistingRepoRequest", {
                                      {"valid", create, "accepted"},
                                      {"member_id int", with(create, 4, I(2)), wrong("AddExistingRepoRequest", "text")},
                                  });

    const Cbor workspace = M({{1, meta()}, {2, T("/w")}, {3, Null()}});
    expect_table<CreateWorkspaceRequest>(
        "CreateWorkspaceRequest", {
                                      {"valid", workspace, "accepted"},
                                      {"root missing", without(workspace, 2), missing("CreateWorkspaceRequest", 2)},
                                  });

    const std::string_view init = "InitFromSourcesRequest";
    // A nested map used in two ways: InitFromSourcesRequest holds it in a list,
    // CloneRepoMemberRequest holds it directly at key 2. Its keys 1 to 4 are counted on their own,
    // apart from those of the request around it.
    const Cbor source = M({{1, T("https://h/r.git")}, {2, Null()}, {3, Null()}, {4, Null()}});
    const Cbor sources = M({{1, meta()}, {2, T("/w")}, {3, A({source})}, {4, Null()}, {5, Null()}});
    // An empty list decodes because the decoder looks at shape and type, not at whether there is
    // anything to do; null is no list and is refused. The last row swaps the null at key 4 for a
    // target map, so its kind 6 is checked and refused under the request's name.
    expect_table<InitFromSourcesRequest>(
        init, {
                  {"valid", sources, "accepted"},
                  {"empty sources decode", with(sources, 3, A({})), "accepted"},
                  {"sources null", with(sources, 3, Null()), wrong(init, "array")},
                  {"source url null", with(sources, 3, A({with(source, 1, Null())})), wrong(init, "text")},
                  {"target kind out of range", with(sources, 4, M({{1, I(6)}, {2, Null()}, {3, Null()}})),
                   unknown(init, "MaterializeTargetKind", 6)},
              });

    const std::string_view clone = "CloneRepoMemberRequest";
    const Cbor clone_ok = M({{1, meta()}, {2, source}, {3, Null()}, {4, Null()}});
    // The request has a key 4 of its own, present and null, so the MissingKey(4) in the last row
    // comes from the source map that lost its key 4. The error text alone would not show the
    // difference.
    expect_table<CloneRepoMemberRequest>(clone, {
                                                    {"valid", clone_ok, "accepted"},
                                                    {"source null", with(clone_ok, 2, Null()), wrong(clone, "map")},
                                                    {"source without branch key", with(clone_ok, 2, without(source, 4)),
                                                     missing(clone, 4)},
                                                });

    const std::string_view identity = "RemoteIdentityRequest";
    const Cbor identity_ok = M({{1, meta()}, {2, T("origin")}, {3, I(1)}, {4, T("/k")}});
    // Op 1 passes, while 3 and -2 lie outside the enum on either side. The refused number must
    // reach the text unchanged, sign included, and not wrapped into an unsigned value.
    expect_table<RemoteIdentityRequest>(identity,
                                        {
                                            {"valid", identity_ok, "accepted"},
                                            {"op out of range", with(identity_ok, 3, I(3)),
                                             unknown(identity, "RemoteIdentityOp", 3)},
                                            {"op negative", with(identity_ok, 3, I(-2)),
                                             unknown(identity, "RemoteIdentityOp", -2)},
                                        });

    // Absent and null meta end in different errors: the empty map gives MissingKey(1), while null
    // at key 1 is found but is not a map.
    expect_table<AttachRepoMemberRequest>("AttachRepoMemberRequest",
                                          {
                                              {"meta only", M({{1, meta()}}), "accepted"},
                                              {"no meta", M({}), missing("AttachRepoMemberRequest", 1)},
                                              {"meta null", M({{1, Null()}}), wrong("AttachRepoMemberRequest", "map")},
                                          });
}

TEST(MessageRequests, StatusRequest) {
    const std::string_view n = "StatusRequest";
    const Cbor ok = M({{1, meta()}, {2, I(1)}, {3, Null()}, {4, B(false)}, {5, Null()}});
    // An optional enum tells null from a bad number: null at key 2 passes as no mode, but 2 is
    // checked against the enum and refused. Key 5 may be null too, yet leaving it out gives
    // MissingKey(5). The integer 0 at key 3 is not read as false.
    expect_table<StatusRequest>(n, {
                                       {"valid", ok, "accepted"},
                                       {"mode null", with(ok, 2, Null()), "accepted"},
                                       {"mode out of range", with(ok, 2, I(2)), unknown(n, "StatusMode", 2)},
                                       {"path style out of range", with(ok, 5, I(2)), unknown(n, "StatusPathStyle", 2)},
                                       {"optional key 5 left out", without(ok, 5), missing(n, 5)},
                                       {"include_files int", with(ok, 3, I(0)), wrong(n, "bool")},
                                   });
}

// ---- materialize and snapshots -----------------------------------------------------------------

TEST(MessageRequests, MaterializeAndSnapshotRequests) {
    const std::string_view mat = "MaterializeRequest";
    // Changes to this nested map work from the inside out: with(mat_ok, 2, with(target, 1, I(4)))
    // first copies the target with kind 4, then puts that copy at key 2 of a copied request.
    const Cbor target = M({{1, I(3)}, {2, T("v1")}, {3, Null()}});
    const Cbor mat_ok = M({{1, meta()}, {2, target}});
    // Kind 4 decodes and 6 does not: being unsupported is no decoding error, being outside the
    // enum is. MissingKey(3) must come from the target here, as the request itself stops at key 2.
    expect_table<MaterializeRequest>(mat, {
                                              {"valid", mat_ok, "accepted"},
                                              {"unsupported kind decodes", with(mat_ok, 2, with(target, 1, I(4))),
                                               "accepted"},
                                              {"kind out of range", with(mat_ok, 2, with(target, 1, I(6))),
                                               unknown(mat, "MaterializeTargetKind", 6)},
                                              {"target null", with(mat_ok, 2, Null()), wrong(mat, "map")},
                                              {"target without qualifier key", with(mat_ok, 2, without(target, 3)),
                                               missing(mat, 3)},
                                          });

    const std::string_view snap = "SnapshotRequest";
    const Cbor snap_ok = M({{1, meta()}, {2, T("s1")}, {3, M({{1, I(1)}, {2, T("main")}})}});
    // The source at key 3 may be null, but once a map is given its contents are checked, so kind 2
    // is refused. The id at key 2 is required text and may not be null.
    expect_table<SnapshotRequest>(snap, {
                                            {"valid", snap_ok, "accepted"},
                                            {"no source", with(snap_ok, 3, Null()), "accepted"},
                                            {"source kind out of range", with(snap_ok, 3, M({{1, I(2)}, {2, Null()}})),
                                             unknown(snap, "SnapshotSourceKind", 2)},
                                            {"snapshot_id null", with(snap_ok, 2, Null()), wrong(snap, "text")},
                                        });

    expect_table<PullSnapshotRequest>(
        "PullSnapshotRequest", {
                                   {"valid", M({{1, meta()}, {2, T("s1")}}), "accepted"},
                                   {"snapshot_id null", M({{1, meta()}, {2, Null()}}), wrong("PullSnapshotRequest", "text")},
                               });
    expect_table<CloneWorkspaceRequest>(
        "CloneWorkspaceRequest", {
                                     {"valid", M({{1, meta()}, {2, T("u")}, {3, T("d")}}), "accepted"},
                                     {"no destination", M({{1, meta()}, {2, T("u")}}), missing("CloneWorkspaceRequest", 3)},
                                 });
    // The text "x" is well-formed CBOR, so the refusal comes from the message level, which wants a
    // map at the top.
    expect_table<CaptureRequest>("CaptureRequest", {{"meta only", M({{1, meta()}}), "accepted"},
                                                    {"not a map", T("x"), wrong("CaptureRequest", "map")}});
}

// ---- branch, commit, stage, tag, stash, push ---------------------------------------------------

TEST(MessageRequests, MemberGitRequests) {
    const std::string_view branch = "BranchRequest";
    // The accepted base itself carries the deprecated op 3. Taking that value out of the enum
    // would turn the first row into an UnknownEnum error, so it has to stay decodable.
    const Cbor branch_ok = M({{1, meta()}, {2, I(3)}, {3, Null()}, {4, Null()}, {5, Null()}});
    expect_table<BranchRequest>(branch, {
                                            {"deprecated merge op decodes", branch_ok, "accepted"},
                                            {"op out of range", with(branch_ok, 2, I(4)), unknown(branch, "BranchOp", 4)},
                                            {"op null", with(branch_ok, 2, Null()), wrong(branch, "int")},
                                            {"switch text", with(branch_ok, 5, T("y")), wrong(branch, "bool")},
                                        });

    const std::string_view commit = "CommitRequest";
    const Cbor commit_ok = M({{1, meta()}, {2, T("msg")}, {3, Null()}, {4, B(false)}});
    // False and absent are kept apart: the base passes with false at key 4, and the same map
    // without that key gives MissingKey(4).
    expect_table<CommitRequest>(commit, {
                                            {"valid", commit_ok, "accepted"},
                                            {"marker left out", without(commit_ok, 4), missing(commit, 4)},
                                            {"message null", with(commit_ok, 2, Null()), wrong(commit, "text")},
                                        });

    const std::string_view stage = "StageRequest";
    const Cbor stage_ok = M({{1, meta()}, {2, T("/w")}, {3, A({})}, {4, Null()}});
    // One bad element refuses the whole request: of "a" and 1 the second is not text. The expected
    // error names neither the list's key nor the position in it. An empty list is accepted.
    expect_table<StageRequest>(stage, {
                                          {"empty paths decode", stage_ok, "accepted"},
                                          {"paths null", with(stage_ok, 3, Null()), wrong(stage, "array")},
                                          {"path not text", with(stage_ok, 3, A({T("a"), I(1)})), wrong(stage, "text")},
                                      });

    const std::string_view tag = "TagRequest";
    const Cbor tag_ok = M({{1, meta()}, {2, I(0)}, {3, T("v1")}, {4, Null()}, {5, B(true)}, {6, Null()}, {7, Null()}});
    expect_table<TagRequest>(tag, {
                                      {"valid", tag_ok, "accepted"},
                                      {"op out of range", with(tag_ok, 2, I(5)), unknown(tag, "TagOp", 5)},
                                      {"op null", with(tag_ok, 2, Null()), wrong(tag, "int")},
                                      {"unread flag left out", without(tag_ok, 7), missing(tag, 7)},
                                  });

    const std::string_view stash = "StashRequest";
    const Cbor stash_ok = M({{1, meta()}, {2, I(1)}, {3, Null()}, {4, Null()}, {5, Null()}, {6, Null()}, {7, Null()},
                             {8, Null()}});
    // Null passes at keys 3 to 8, so op is the one field besides meta that needs a value. Even so,
    // the last key cannot be trimmed off: without key 8 the answer is MissingKey(8).
    expect_table<StashRequest>(stash, {
                                          {"valid", stash_ok, "accepted"},
                                          {"op out of range", with(stash_ok, 2, I(5)), unknown(stash, "StashOp", 5)},
                                          {"op null", with(stash_ok, 2, Null()), wrong(stash, "int")},
                                          {"keep_index left out", without(stash_ok, 8), missing(stash, 8)},
                                      });

    const std::string_view push = "PushRequest";
    const Cbor push_ok = M({{1, meta()}, {2, Null()}, {3, Null()}, {4, I(1)}});
    expect_table<PushRequest>(push, {
                                        {"valid", push_ok, "accepted"},
                                        {"remote check out of range", with(push_ok, 4, I(2)),
                                         unknown(push, "RemoteCheck", 2)},
                                        {"refspec int", with(push_ok, 3, I(1)), wrong(push, "text")},
                                    });
    // In the second map the meta sits at key 2. Fields are found by number and not by what they
    // hold, so key 1 is still reported missing.
    expect_table<PullHeadRequest>("PullHeadRequest", {{"meta only", M({{1, meta()}}), "accepted"},
                                                      {"no meta", M({{2, meta()}}), missing("PullHeadRequest", 1)}});
}

// ---- diff --------------------------------------------------------------------------------------

Cbor null_options(std::int64_t keys) {
    // Builds a map with keys 1 up to and including `keys`, each set to null: null_options(3) gives
    // keys 1, 2 and 3. Zero or a negative count skips the loop and gives an empty map.
    Cbor out = M({});
    for (std::int64_t k = 1; k <= keys; ++k) {
        // with() leaves its argument alone and returns a new map, so the result has to be assigned
        // back. The key is not there yet, so it is appended and the keys stay in ascending order.
        out = with(out, k, Null());
    }
    return out;
}

TEST(MessageRequests, DiffRequest) {
    const std::string_view n = "DiffRequest";
    // The options are a nested map at key 5 with 23 keys, more than the request's own 8. The lists
    // at keys 3 and 4 may be empty but not null, as the rows on key 3 and the empty key 4 show.
    const Cbor ok = M({{1, meta()}, {2, Null()}, {3, A({T("HEAD")})}, {4, A({})}, {5, null_options(23)}, {6, Null()},
                       {7, Null()}, {8, Null()}});
    // The same options map as in `ok`, kept by itself so that a row can change one option and put
    // the result back at key 5.
    const Cbor opts = null_options(23);
    // Null at key 5 means no options, but an options map that is present needs its full set of
    // keys: without option 23 the answer is MissingKey(23), a number the request itself does not
    // have. Output format 10 passes and 11 is refused, which pins the upper end of that enum. The
    // row of negative counts sets option 2 to -3 and then option 13 to -1 in one map; signs are
    // not checked here.
    expect_table<DiffRequest>(
        n, {
               {"all options null", ok, "accepted"},
               {"options null", with(ok, 5, Null()), "accepted"},
               {"negative counts decode", with(ok, 5, with(with(opts, 2, I(-3)), 13, I(-1))), "accepted"},
               {"output format 10 decodes", with(ok, 5, with(opts, 1, I(10))), "accepted"},
               {"output format out of range", with(ok, 5, with(opts, 1, I(11))), unknown(n, "DiffOutputFormat", 11)},
               {"algorithm out of range", with(ok, 5, with(opts, 4, I(4))), unknown(n, "DiffAlgorithm", 4)},
               {"whitespace out of range", with(ok, 5, with(opts, 5, I(5))), unknown(n, "DiffWhitespaceMode", 5)},
               {"manifest mode out of range", with(ok, 5, with(opts, 22, I(2))), unknown(n, "DiffManifestMode", 2)},
               {"option 23 left out", with(ok, 5, without(opts, 23)), missing(n, 23)},
               {"diff_filter int", with(ok, 5, with(opts, 21, I(1))), wrong(n, "text")},
               {"operands null", with(ok, 3, Null()), wrong(n, "array")},
               {"pathspec not text", with(ok, 4, A({B(true)})), wrong(n, "text")},
               {"tagged left out", without(ok, 8), missing(n, 8)},
           });
}

// ---- log ---------------------------------------------------------------------------------------

TEST(MessageRequests, LogRequest) {
    const std::string_view n = "LogRequest";
    // Key 1 already exists as null, so with() replaces it instead of adding a second one. The
    // limit of -1 is part of the valid base, so a negative limit has to decode.
    const Cbor opts = with(null_options(10), 1, I(-1));
    const Cbor ok = M({{1, meta()}, {2, T("x")}, {3, A({T("a..b")})}, {4, A({})}, {5, opts}, {6, Null()}});
    // Null options pass, while an empty array is refused as not being a map. MissingKey(10) comes
    // from the options, because the request ends at key 6.
    expect_table<LogRequest>(n, {
                                    {"valid", ok, "accepted"},
                                    {"options null", with(ok, 5, Null()), "accepted"},
                                    {"option 10 left out", with(ok, 5, without(opts, 10)), missing(n, 10)},
                                    {"limit text", with(ok, 5, with(opts, 1, T("3"))), wrong(n, "int")},
                                    {"operand not text", with(ok, 3, A({I(1)})), wrong(n, "text")},
                                    {"tagged int", with(ok, 6, I(1)), wrong(n, "bool")},
                                    {"options array", with(ok, 5, A({})), wrong(n, "map")},
                                });
}

// Keys 3 and 4 may be null. Key 2 holds the e-mail and must be present, which the reader's row on
// the author relies on.
Cbor identity() { return M({{1, T("A")}, {2, T("a@x")}, {3, Null()}, {4, Null()}}); }

// Key 3 is the source kind: 0 is accepted, and a row below sets it to 5 to provoke the SourceKind
// error.
Cbor entry_member() { return M({{1, T("mem_a")}, {2, T("a")}, {3, I(0)}, {4, T("c")}, {5, A({})}}); }

// A complete entry with nulls at keys 6 and 7. The same identity sits at keys 3 and 4, so a row
// that spoils the author has to replace key 3 and leaves key 4 valid.
Cbor entry() {
    return M({{1, A({entry_member()})},
              {2, M({{1, I(0)}, {2, Null()}})},
              {3, identity()},
              {4, identity()},
              {5, T("s")},
              {6, Null()},
              {7, Null()},
              {8, I(1)},
              {9, I(1)},
              {10, I(1)},
              {11, B(false)}});
}

// Key 4 is the reason and may not be null, unlike keys 3, 5 and 6. Of the numbers tried, 0 and 1
// decode and 7 does not.
Cbor degradation() {
    return M({{1, T("mem_a")}, {2, T("a")}, {3, Null()}, {4, I(0)}, {5, Null()}, {6, Null()}});
}

TEST(MessageRequests, LogOutputRecordReader) {
    // What the spool asks of every record it reads back.
    const std::string_view n = "LogOutputRecord";
    const Cbor record = M({{1, I(0)}, {2, entry()}, {3, Null()}});
    // The decoder does not check that kind and payload agree: a record of kind 0 with both an
    // entry and a degradation is accepted, and so is an entry without members. Two different
    // faults end in the same MissingKey(2): an author that lost its e-mail, and a record that lost
    // its entry key. Errors from three levels down, such as source kind 5, still carry the
    // record's name.
    expect_table<LogOutputRecord>(
        n, {
               {"entry", record, "accepted"},
               {"degradation", M({{1, I(1)}, {2, Null()}, {3, degradation()}}), "accepted"},
               {"entry that also fills a degradation", with(record, 3, degradation()), "accepted"},
               {"no members", with(record, 2, with(entry(), 1, A({}))), "accepted"},
               {"nameless reason 1", M({{1, I(1)}, {2, Null()}, {3, with(degradation(), 4, I(1))}}), "accepted"},
               {"kind out of range", with(record, 1, I(2)), unknown(n, "LogOutputRecordKind", 2)},
               {"reason null", M({{1, I(1)}, {2, Null()}, {3, with(degradation(), 4, Null())}}), wrong(n, "int")},
               {"reason out of range", M({{1, I(1)}, {2, Null()}, {3, with(degradation(), 4, I(7))}}),
                unknown(n, "LogDegradationReason", 7)},
               {"entry without lossy", with(record, 2, without(entry(), 11)), missing(n, 11)},
               {"source kind out of range", with(record, 2, with(entry(), 1, A({with(entry_member(), 3, I(5))}))),
                unknown(n, "SourceKind", 5)},
               {"provenance kind out of range", with(record, 2, with(entry(), 2, M({{1, I(3)}, {2, Null()}}))),
                unknown(n, "LogMergeKind", 3)},
               {"author without e-mail", with(record, 2, with(entry(), 3, without(identity(), 2))), missing(n, 2)},
               {"entry key left out", without(record, 2), missing(n, 2)},
           });
}

// ---- merge -------------------------------------------------------------------------------------

TEST(MessageRequests, MergeRequest) {
    const std::string_view n = "MergeRequest";
    // Op 3 with null at keys 3 to 10 is enough, so op is the one field besides meta that needs a
    // value. The ten keys must be present all the same.
    const Cbor ok = M({{1, meta()}, {2, I(3)}, {3, Null()}, {4, Null()}, {5, Null()}, {6, Null()}, {7, Null()},
                       {8, Null()}, {9, Null()}, {10, Null()}});
    // Op and mode are both enums, but mode may be null and op may not. Texts are not checked for
    // content: " " and "" both decode. The types are strict: 1 is no bool for key 7, and "1" is no
    // int for key 10.
    expect_table<MergeRequest>(n, {
                                      {"status", ok, "accepted"},
                                      {"negative wait decodes", with(ok, 10, I(-1)), "accepted"},
                                      {"blank texts decode", with(with(ok, 3, T(" ")), 4, T("")), "accepted"},
                                      {"key 10 left out", without(ok, 10), missing(n, 10)},
                                      {"op null", with(ok, 2, Null()), wrong(n, "int")},
                                      {"op out of range", with(ok, 2, I(5)), unknown(n, "MergeOp", 5)},
                                      {"op negative", with(ok, 2, I(-1)), unknown(n, "MergeOp", -1)},
                                      {"mode out of range", with(ok, 5, I(3)), unknown(n, "MergeMode", 3)},
                                      {"mode text", with(ok, 5, T("ff")), wrong(n, "int")},
                                      {"preserve as integer", with(ok, 7, I(1)), wrong(n, "bool")},
                                      {"source_ref int", with(ok, 3, I(1)), wrong(n, "text")},
                                      {"wait text", with(ok, 10, T("1")), wrong(n, "int")},
                                      {"meta missing", without(ok, 1), missing(n, 1)},
                                  });
    // Key 7 becomes false and key 10 becomes -1, while the remaining optional keys stay null, so
    // one message holds both given and empty optionals.
    const auto decoded =
        protocol::decode_as<MergeRequest>(cbor::encode(with(with(ok, 7, B(false)), 10, I(-1))), "decode x");
    // The field checks below dereference the result, so a refusal has to end the test here.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->op, MergeOp::Status);
    // Compared with false on purpose: an empty optional is not equal to false, so this fails if
    // the value is lost. EXPECT_FALSE on the optional would ask whether it is empty, and would
    // fail here.
    EXPECT_EQ(decoded->preserve, false);  // present and false: three states survive decoding
    EXPECT_FALSE(decoded->filesystem_strict);
    // -1 comes through as sent; decoding neither clamps it nor turns it into an empty value.
    EXPECT_EQ(decoded->wait_secs, -1);
}

}  // namespace
}  // namespace qvt::protocol
