/*
 * Checks how drift, preservation evidence, participants, the baseline and publication progress of
 * a merge record are read from YAML and written back. Most tests hand tables of RoundTripCase to
 * check_cases, which fix key order and error texts. They also fix two rules that vary by type:
 * whether an absent value is written as null or left out, and whether unknown keys are kept or
 * dropped. The other tests build values or trees by hand where a table does not reach: paths that
 * are not UTF-8, the order of the participant map, equality and repeated keys.
 */
#include <gtest/gtest.h>

#include <iterator>

#include "base/utf8.hpp"
#include "merge_record/v1/baseline.hpp"
#include "merge_record/v1/participant.hpp"
#include "merge_record/v1/publication.hpp"
#include "merge_record/v1/record.hpp"
#include "v1_support.hpp"

namespace qvt::merge_record::v1 {
namespace {

using test::RoundTripCase;
using test::check_cases;
using test::flow;

// The optional drift fields in written order, all absent. The text is pasted into expected output,
// so the order of its keys matters.
constexpr const char* nulls6 =
    "expected_branch: null, live_branch: null, expected_head: null, live_head: null, expected_merge_head: null, "
    "live_merge_head: null";

TEST(MergeRecordV1Drift, ParticipantDriftWritesEveryKey) {
    // What an input with just `kind` and `message` has to become. It is also fed back as input
    // below, which shows that the written form reads and writes unchanged.
    const std::string only_two = std::string("{kind: head_advanced, message: m, ") + nulls6 + "}";
    // Absent values are written as null here, so a drift always has its eight keys. In the third
    // row only `live_branch` has a value; the unknown `note` is dropped and the keys return to
    // their fixed order. Null in place of the mapping reads as an empty one and fails on `kind`,
    // the first required key.
    const RoundTripCase cases[] = {
        {"{kind: head_advanced, message: m}", only_two.c_str()},
        {only_two.c_str(), only_two.c_str()},
        {"{live_branch: b, message: m, kind: repository_missing, note: x}",
         "{kind: repository_missing, message: m, expected_branch: null, live_branch: b, expected_head: null, "
         "live_head: null, expected_merge_head: null, live_merge_head: null}"},
        {"{kind: head_advanced}", nullptr, "missing field `message`"},
        {"{}", nullptr, "missing field `kind`"},
        {"~", nullptr, "missing field `kind`"},
        {"{kind: head-advanced, message: m}", nullptr,
         "unknown variant `head-advanced`, expected one of `branch_changed`, `head_advanced`, `head_rewound`, "
         "`head_diverged`, `object_missing`, `target_ref_changed`, `worktree_modified`, `index_modified`, "
         "`merge_state_missing`, `merge_head_changed`, `new_integration_state`, `foreign_integration_state`, "
         "`pending_action_ambiguous`, `repository_missing`"},
        {"{kind: branch_changed, message: [x]}", nullptr, "invalid type: sequence, expected a string"},
        {"[a]", nullptr, "invalid type: sequence, expected struct ParticipantDrift"},
    };
    check_cases<ParticipantDrift>(cases);
}

TEST(MergeRecordV1Drift, OperationDrift) {
    // An operation drift has no optional fields, so only the unknown key disappears on writing.
    // The kind is matched by exact case, as the capital in `Record_unreadable` shows.
    const RoundTripCase cases[] = {
        {"{kind: record_unreadable, message: m, extra: 1}", "{kind: record_unreadable, message: m}"},
        {"{message: m}", nullptr, "missing field `kind`"},
        {"{kind: Record_unreadable, message: m}", nullptr,
         "unknown variant `Record_unreadable`, expected one of `baseline_lock_changed`, "
         "`baseline_manifest_changed`, `root_candidate_metadata_invalid`, `root_candidate_state_changed`, "
         "`record_unreadable`"},
    };
    check_cases<OperationDrift>(cases);
    // Two drifts of the same kind with different messages are different drifts.
    EXPECT_NE((OperationDrift{OperationDriftKind::RecordUnreadable, "a"}),
              (OperationDrift{OperationDriftKind::RecordUnreadable, "b"}));
}

TEST(MergeRecordV1Preservation, FourKeysAlwaysTwoWhenPresent) {
    // The four keys that are written even without values. An empty mapping and a plain null both
    // have to come out like this.
    const char* empty = "{backup_ref: null, backup_commit: null, stash_id: null, stash_object_id: null}";
    // `noop_commit` and `reset_commit` are written only if they have a value, and then in that
    // order, although the second row gives them the other way round. The remaining four keys are
    // null when absent.
    const RoundTripCase cases[] = {
        {"{backup_ref: r, backup_commit: c}", "{backup_ref: r, backup_commit: c, stash_id: null, stash_object_id: null}"},
        {"{reset_commit: z, noop_commit: n}",
         "{backup_ref: null, backup_commit: null, stash_id: null, stash_object_id: null, noop_commit: n, "
         "reset_commit: z}"},
        {"{}", empty},
        {"~", empty},
        {"{comment: x, stash_id: s, stash_object_id: ~}",
         "{backup_ref: null, backup_commit: null, stash_id: s, stash_object_id: null}"},
        {"{backup_commit: 5}", nullptr, "invalid type: integer `5`, expected a string"},
        {"text", nullptr, "invalid type: string \"text\", expected struct PreservationEvidence"},
    };
    check_cases<PreservationEvidence>(cases);
    PreservationEvidence reset;
    // This field is left out of the written form when absent, but it still has to count in the
    // comparison below.
    reset.reset_commit = "c";
    EXPECT_NE(reset, PreservationEvidence{});
}

TEST(MergeRecordV1Participant, SmallRecords) {
    const RoundTripCase evidence[] = {
        {"{sha256: s, path: p, other: 1}", "{path: p, sha256: s}"},
        {"{sha256: s}", nullptr, "missing field `path`"},
    };
    check_cases<ConflictFileEvidence>(evidence);
    // `detail` is the optional part of an error. Given as null it counts as absent and the key is
    // not written, unlike the null fields of a drift.
    const RoundTripCase errors[] = {
        {"{code: merge_drift, message: m}", "{code: merge_drift, message: m}"},
        {"{code: git_command_failed, message: m, detail: d, x: 1}",
         "{code: git_command_failed, message: m, detail: d}"},
        {"{code: merge_drift, message: m, detail: null}", "{code: merge_drift, message: m}"},
        {"{message: m}", nullptr, "missing field `code`"},
        {"{code: 3, message: m}", nullptr, "invalid type: integer `3`, expected string or map"},
    };
    check_cases<MergeRecordError>(errors);
    // Checked outside the table because only the start of the message is compared; codes added
    // after `ok` then need no change here.
    auto unknown = MergeRecordError::deserialize(flow("{code: merge_drifted, message: m}"));
    // error() may be asked for only when there is no value, so this has to stop the test first.
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().message.starts_with("unknown variant `merge_drifted`, expected one of `ok`, "))
        << unknown.error().message;
}

// The seven required fields of a participant in written order, with no optional one. Rows below
// use it as the expected text, and the map test uses it as a ready participant.
constexpr const char* seven =
    "{path: ., target_kind: root, target_branch: main, before_commit: b, source_commit: s, commit_message: m, "
    "state: planned}";

TEST(MergeRecordV1Participant, OmitsAbsentOptionsAndEmptyListsKeepsExtraKeys) {
    // Absent or null options and empty lists are left out on writing, so `drift: []` and `drift:
    // null` both vanish. Unknown keys of the participant itself are kept and follow its own fields
    // in key order, `alpha` before `zeta`. This does not extend to the parts inside it: `note` in
    // a conflict_snapshot entry is dropped. Preservation and drift entries still write their null
    // keys.
    const RoundTripCase cases[] = {
        {"{state: planned, commit_message: m, source_commit: s, before_commit: b, target_branch: main, "
         "target_kind: root, path: .}",
         seven},
        {"{path: ., target_kind: root, target_branch: main, before_commit: b, source_commit: s, commit_message: m, "
         "state: planned, resulting_commit: null, expected_merge_head: ~, conflict_paths: null, "
         "conflict_snapshot: null, error: null, pending_action: null, preservation: null, drift: null}",
         seven},
        {"{zeta: 1, alpha: [a], path: a, target_kind: member, target_branch: main, before_commit: b, "
         "source_commit: s, commit_message: m, state: conflicted, resulting_commit: r, expected_merge_head: s, "
         "conflict_paths: [x, y], conflict_snapshot: [{path: x, sha256: h, note: n}], "
         "error: {code: merge_drift, message: e}, drift: [{kind: branch_changed, message: d}]}",
         "{path: a, target_kind: member, target_branch: main, before_commit: b, source_commit: s, "
         "commit_message: m, state: conflicted, resulting_commit: r, expected_merge_head: s, "
         "conflict_paths: [x, y], conflict_snapshot: [{path: x, sha256: h}], "
         "error: {code: merge_drift, message: e}, "
         "drift: [{kind: branch_changed, message: d, expected_branch: null, live_branch: null, "
         "expected_head: null, live_head: null, expected_merge_head: null, live_merge_head: null}], "
         "alpha: [a], zeta: 1}"},
        {"{path: a, target_kind: member, target_branch: t, before_commit: b, source_commit: s, commit_message: m, "
         "state: failed, preservation: [{backup_ref: r}], drift: []}",
         "{path: a, target_kind: member, target_branch: t, before_commit: b, source_commit: s, commit_message: m, "
         "state: failed, preservation: [{backup_ref: r, backup_commit: null, stash_id: null, "
         "stash_object_id: null}]}"},
        {"{path: ., target_kind: root, target_branch: main, before_commit: b, source_commit: s, commit_message: m}",
         nullptr, "missing field `state`"},
        {"{target_kind: root, target_branch: main, before_commit: b, source_commit: s, commit_message: m}", nullptr,
         "missing field `path`"},
        {"{path: ., target_kind: Root}", nullptr, "unknown variant `Root`, expected `member` or `root`"},
        {"{path: ., state: done}", nullptr,
         "unknown variant `done`, expected one of `planned`, `up_to_date`, `fast_forwarded`, `merged`, "
         "`conflicted`, `failed`, `unattempted`, `continued`, `aborted`, `rolled_back`"},
        {"{path: ., conflict_paths: x}", nullptr, "invalid type: string \"x\", expected a sequence"},
        {"{path: ., conflict_snapshot: [x]}", nullptr,
         "invalid type: string \"x\", expected struct ConflictFileEvidence"},
        {"[x]", nullptr, "invalid type: sequence, expected struct MergeParticipantRecord"},
        {"~", nullptr, "missing field `path`"},
    };
    check_cases<MergeParticipantRecord>(cases);
}

// A conflict path is the file's name as git gives it, any bytes but NUL: the written record holds
// it as valid UTF-8 and reads back to the same bytes.
TEST(MergeRecordV1Participant, ConflictPathsOfAnyBytesReadBackExactly) {
    // `path` holds the raw bytes of the name and `written` the string expected in the YAML tree,
    // before the emitter adds any quoting of its own.
    struct Case {
        std::string path;
        std::string written;
    };
    // A name that is not valid UTF-8 is put in double quotes with its non-ASCII bytes as three
    // octal digits: 0xff is 377. The quoting covers the whole name, so in the sixth row the valid
    // pair 0xc3 0xbc becomes 303 and 274 as well. A quote or line break inside a valid name
    // changes nothing, but a quote at the front leads to quoting, with quotes and backslashes
    // escaped.
    const Case cases[] = {
        {"f.txt", "f.txt"},
        {"dq\"x.txt", "dq\"x.txt"},
        {"nl\nx.txt", "nl\nx.txt"},
        {"\xc3\xbc.txt", "\xc3\xbc.txt"},  // UTF-8 stays as it is
        {"non\xffutf8.txt", "\"non\\377utf8.txt\""},
        {"\xc3\xbc\xff", "\"\\303\\274\\377\""},
        // A name that reads as a quoted one is quoted itself, so that it is not read back unquoted.
        {"\"non\\377utf8.txt\"", "\"\\\"non\\\\377utf8.txt\\\"\""},
        {"\"q\".txt", "\"\\\"q\\\".txt\""},
    };
    // Fields not set here keep what default construction gives them. The state is Conflicted to go
    // with the conflict lists filled below.
    MergeParticipantRecord row;
    row.path = "libs/c";
    row.target_kind = MergeTargetKind::Member;
    row.state = ParticipantState::Conflicted;
    // Each path goes into both lists, since the list of paths and the snapshot entries have to
    // write names by the same rule. Both keep the order of the cases, which the index checks below
    // rely on.
    for (const Case& c : cases) {
        row.conflict_paths.push_back(c.path);
        row.conflict_snapshot.push_back({c.path, "h"});
    }
    const yaml::Value written = row.serialize();
    const yaml::Value* paths = written.find("conflict_paths");
    const yaml::Value* snapshot = written.find("conflict_snapshot");
    // Both lookups are dereferenced next, so a missing key has to end the test here.
    ASSERT_NE(paths, nullptr);
    ASSERT_NE(snapshot, nullptr);
    // The loop indexes both lists by case number; a shorter list would be read past its end
    // without these two checks.
    ASSERT_EQ(paths->items.size(), std::size(cases));
    ASSERT_EQ(snapshot->items.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Compared in the tree, where a string is free of YAML quoting, so a mismatch points to
        // how the path was written and not to the emitter.
        EXPECT_EQ(paths->items[i], yaml::Value::of_string(cases[i].written)) << i;
        EXPECT_EQ(*snapshot->items[i].find("path"), yaml::Value::of_string(cases[i].written)) << i;
    }
    // From here the row takes the whole way through text: emit, check the encoding, parse strictly
    // and deserialize. The row sits under a key of its own and is looked up again by that key
    // after parsing.
    yaml::Value document = yaml::Value::mapping();
    document.add("row", written);
    const auto text = yaml::emit_value(document);
    ASSERT_TRUE(text.has_value()) << text.error();
    // A raw 0xff byte from one of the names would make the text invalid, so this fails if a path
    // gets through unquoted.
    EXPECT_TRUE(base::valid_utf8(*text)) << *text;
    const auto tree = yaml::parse_strict_yaml(*text);
    ASSERT_TRUE(tree.has_value()) << tree.error().detail;
    const auto read = MergeParticipantRecord::deserialize(*tree->find("row"));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // The comparison is on the original bytes. It also covers the name that looked quoted from the
    // start: it has to come back with its quotes and its backslash, not as the name with byte
    // 0xff.
    EXPECT_EQ(*read, row);
}

// A record written before names that are not UTF-8 were held holds each path as it stands.
TEST(MergeRecordV1Participant, ConflictPathsOfEarlierRecordsReadAsTheyStand) {
    // Only a complete quoted form is unquoted. The second path has a backslash and digits but no
    // quotes, so its six characters stay as they are. The third opens with a quote and never
    // closes it, so it is read literally; on writing it gets quoted, as a name with a leading
    // quote does.
    const RoundTripCase cases[] = {
        {"{path: p, sha256: h}", "{path: p, sha256: h}"},
        {"{path: 'a\\377b', sha256: h}", "{path: 'a\\377b', sha256: h}"},
        {"{path: '\"open', sha256: h}", "{path: '\"\\\"open\"', sha256: h}"},
    };
    check_cases<ConflictFileEvidence>(cases);
    // The table above shows only what is written back, so the path in memory is checked
    // separately: five characters, the quote included.
    const auto read = ConflictFileEvidence::deserialize(flow("{path: '\"open', sha256: h}"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->path, "\"open");
}

TEST(MergeRecordV1Participant, PendingActionAndItsCommit) {
    // The five required fields of a pending action in written order; the expected result and the
    // commit spec are optional and missing.
    const char* five = "{kind: fast_forward, target_branch: t, before_commit: b, source_commit: s, commit_message: m}";
    // Used for both author and committer in the full action below.
    const char* signature = "{name: n, email: e, time_seconds: 1700000000, timezone_offset_minutes: 120}";
    // Holds both optional fields and the nested signatures in written order, so using it as input
    // and as expected output pins the order at each level.
    const std::string full = std::string("{kind: true_merge, target_branch: t, before_commit: b, source_commit: s, ") +
                             "commit_message: m, expected_result: commit, commit_spec: {tree_oid: tr, author: " +
                             signature + ", committer: " + signature + "}}";
    // Null options are treated as absent and left out. Unknown keys are kept behind the action's
    // own fields in key order. `conflict` is refused as an expected result because the name is
    // `expected_conflict`.
    const RoundTripCase actions[] = {
        {five, five},
        {"{commit_message: m, kind: fast_forward, source_commit: s, before_commit: b, target_branch: t, "
         "commit_spec: null, expected_result: ~}",
         five},
        {full.c_str(), full.c_str()},
        {"{zeta: 1, alpha: 2, kind: resolve_conflict, target_branch: t, before_commit: b, source_commit: s, "
         "commit_message: m}",
         "{kind: resolve_conflict, target_branch: t, before_commit: b, source_commit: s, commit_message: m, "
         "alpha: 2, zeta: 1}"},
        {"{commit_message: m}", nullptr, "missing field `kind`"},
        {"{kind: merge}", nullptr,
         "unknown variant `merge`, expected one of `verify_up_to_date`, `fast_forward`, `true_merge`, "
         "`resolve_conflict`"},
        {"{kind: true_merge, expected_result: conflict}", nullptr,
         "unknown variant `conflict`, expected one of `unchanged`, `fast_forward`, `expected_conflict`, `commit`"},
        {"{kind: true_merge, commit_spec: x}", nullptr, "invalid type: string \"x\", expected struct PendingCommitSpec"},
        {"x", nullptr, "invalid type: string \"x\", expected struct PendingMergeAction"},
    };
    check_cases<PendingMergeAction>(actions);
    // Both numbers may be negative. The time is read as i64 and the offset as i32, so 2147483648
    // is refused, being one more than the largest i32, 2147483647. A quoted '5' is a string and is
    // not converted. Unknown keys are kept here too.
    const RoundTripCase signatures[] = {
        {"{name: n, email: e, time_seconds: -5, timezone_offset_minutes: -420, zeta: 1, alpha: [x]}",
         "{name: n, email: e, time_seconds: -5, timezone_offset_minutes: -420, alpha: [x], zeta: 1}"},
        {"{name: n, email: e, time_seconds: '5', timezone_offset_minutes: 0}", nullptr,
         "invalid type: string \"5\", expected i64"},
        {"{name: n, email: e, time_seconds: 5, timezone_offset_minutes: 2147483648}", nullptr,
         "invalid value: integer `2147483648`, expected i32"},
        {"{name: n, email: e, time_seconds: 5}", nullptr, "missing field `timezone_offset_minutes`"},
        {"{name: n}", nullptr, "missing field `email`"},
    };
    check_cases<PendingGitSignature>(signatures);
    // Only failures are listed; a valid spec is part of the full action above. Null read directly
    // as a spec fails on its first field, whereas a null `commit_spec` inside an action means
    // there is none. An error in a signature comes through unchanged, so the last message names
    // `email` without saying whose it is.
    const RoundTripCase specs[] = {
        {"~", nullptr, "missing field `tree_oid`"},
        {"{tree_oid: t, author: x}", nullptr, "invalid type: string \"x\", expected struct PendingGitSignature"},
        {"{tree_oid: t, author: {name: n}}", nullptr, "missing field `email`"},
    };
    check_cases<PendingCommitSpec>(specs);
}

TEST(MergeRecordV1Participant, MapIsWrittenInKeyByteOrder) {
    // The three participants are identical, so only their keys decide the order.
    const std::string row = std::string(seven);
    // The input order is mem_b, @root, mem_a, which differs from the expected one. `@root` is
    // quoted because YAML does not let a plain scalar start with `@`.
    const auto map = deserialize_participants(flow("{mem_b: " + row + ", '@root': " + row + ", mem_a: " + row + "}"));
    ASSERT_TRUE(map.has_value()) << map.error().message;
    const yaml::Value written = serialize_participants(*map);
    // Has to stop the test on a wrong size, as the entries are indexed next.
    ASSERT_EQ(written.entries.size(), 3U);
    // `@` is 0x40 and `m` is 0x6d, so the root comes before the members by byte value without any
    // special treatment.
    EXPECT_EQ(written.entries[0].first, yaml::Value::of_string("@root"));
    EXPECT_EQ(written.entries[1].first, yaml::Value::of_string("mem_a"));
    EXPECT_EQ(written.entries[2].first, yaml::Value::of_string("mem_b"));
    // Null stands for a map without participants, while a sequence is refused below.
    EXPECT_EQ(deserialize_participants(flow("~"))->size(), 0U);
    // A participant key has to be a string; the integer 1 is not turned into "1".
    EXPECT_EQ(deserialize_participants(flow("{1: " + row + "}")).error().message,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(deserialize_participants(flow("[a]")).error().message, "invalid type: sequence, expected a map");
}

TEST(MergeRecordV1Baseline, ReadsWritesInTableOrder) {
    // The two hashes are required and the other six fields are left out when absent or null. Null
    // for a required hash is a wrong type and not a missing field. Unknown keys are kept and
    // written last, sorted by key and not in the order they were read.
    const RoundTripCase cases[] = {
        {"{manifest_sha256: m, lock_sha256: l}", "{lock_sha256: l, manifest_sha256: m}"},
        {"{root_branch: rb, root_head: rh, manifest_commit_sha256: mc, lock_commit_sha256: lc, manifest_yaml: my, "
         "lock_yaml: ly, manifest_sha256: m, lock_sha256: l}",
         "{lock_sha256: l, manifest_sha256: m, lock_yaml: ly, manifest_yaml: my, lock_commit_sha256: lc, "
         "manifest_commit_sha256: mc, root_head: rh, root_branch: rb}"},
        {"{lock_sha256: l, manifest_sha256: m, root_head: null}", "{lock_sha256: l, manifest_sha256: m}"},
        {"{zeta: z, alpha: [a], lock_sha256: l, manifest_sha256: m, root_branch: main}",
         "{lock_sha256: l, manifest_sha256: m, root_branch: main, alpha: [a], zeta: z}"},
        // Byte order: capitals before small letters, non-ASCII after both.
        {"{\xc3\xa9t\xc3\xa9: 1, alpha: 2, lock_sha256: l, Zeta: 3, manifest_sha256: m}",
         "{lock_sha256: l, manifest_sha256: m, Zeta: 3, alpha: 2, \xc3\xa9t\xc3\xa9: 1}"},
        {"{manifest_yaml: x}", nullptr, "missing field `lock_sha256`"},
        {"{lock_sha256: l}", nullptr, "missing field `manifest_sha256`"},
        {"~", nullptr, "missing field `lock_sha256`"},
        {"{lock_sha256: ~, manifest_sha256: m}", nullptr, "invalid type: unit value, expected a string"},
        {"{lock_sha256: l, manifest_sha256: m, lock_yaml: [x]}", nullptr, "invalid type: sequence, expected a string"},
        {"[x]", nullptr, "invalid type: sequence, expected struct MergeBaseline"},
    };
    check_cases<MergeBaseline>(cases);
    MergeBaseline a;
    a.lock_sha256 = "l";
    a.manifest_sha256 = "m";
    a.lock_yaml = "x\n";
    // The copy is changed in one place at a time below, so each inequality rests on a single
    // difference.
    MergeBaseline b = a;
    EXPECT_EQ(a, b);
    // The final line break is part of the text; comparing must not trim it.
    b.lock_yaml = "x";
    EXPECT_NE(a, b);
    // Takes back the previous change, so that only the extra key differs next.
    b = a;
    // The key has a null value and still counts: a present key is not the same as an absent one.
    b.extra.emplace("note", yaml::Value::null());
    EXPECT_NE(a, b);
}

TEST(MergeRecordV1Publication, ProgressOmitsWhatIsAbsent) {
    // A candidate with every optional part, in written order, placed inside the full progress
    // below.
    const char* candidate =
        "{marker_id: mk, root_branch: main, actor_id: a, conf_integrity: {baseline: [97, 98, 99], yaml: c}, "
        "baseline_lock_yaml: bl, lock_yaml: l, marker_yaml: my, baseline_boundary_text: bb, boundary_text: b, "
        "baseline_boundary_sha256: h1, marker_sha256: h2, boundary_sha256: h3}";
    // Every field of the progress has a value here. As the same text is input and expected output,
    // it fixes the order of the keys, including the nested candidate and its conf_integrity.
    const std::string full =
        std::string("{step: verifying_publication, candidate_lock_sha256: c1, candidate_marker_path: p, ") +
        "root_merge_commit: r, composition_commit: cc, composition_tree: ct, candidate_hashes: [{path: a, sha256: "
        "h}], candidate: " +
        candidate +
        ", evidence_rolled_back: true, root_preservation: [{backup_ref: r, backup_commit: c, stash_id: null, "
        "stash_object_id: null}], preservation_prefix: lock}";
    // Only `step` is required. `evidence_rolled_back` is written when true and left out when
    // false; it does not accept null, although the lists and the candidate do. Unlike the
    // candidate inside it, the progress drops unknown keys, as the row with `note` shows.
    const RoundTripCase cases[] = {
        {"{step: complete}", "{step: complete}"},
        {"{step: complete, evidence_rolled_back: false}", "{step: complete}"},
        {"{step: not_started, candidate_hashes: null, root_preservation: ~, candidate: null, note: x}",
         "{step: not_started}"},
        {full.c_str(), full.c_str()},
        {"{candidate: null}", nullptr, "missing field `step`"},
        {"{step: complete, evidence_rolled_back: ~}", nullptr, "invalid type: unit value, expected a boolean"},
        {"{step: done}", nullptr,
         "unknown variant `done`, expected one of `not_started`, `validating_results`, `preparing_candidate`, "
         "`committing_evidence`, `publishing_candidate`, `verifying_publication`, `complete`"},
        {"[x]", nullptr, "invalid type: sequence, expected struct PublicationProgress"},
    };
    check_cases<PublicationProgress>(cases);
}

TEST(MergeRecordV1Publication, CandidateAndConfIntegrityKeepUnknownKeys) {
    // Eight text fields that a candidate needs even when there is nothing in them. The three
    // strings below share them and differ only in what surrounds them.
    const char* texts =
        "baseline_lock_yaml: '', lock_yaml: '', marker_yaml: '', baseline_boundary_text: '', boundary_text: '', "
        "baseline_boundary_sha256: '', marker_sha256: '', boundary_sha256: ''";
    const std::string plain = std::string("{marker_id: m, root_branch: main, actor_id: a, ") + texts + "}";
    const std::string extras = std::string("{zeta: 1, alpha: {x: y}, marker_id: m, root_branch: main, actor_id: a, ") +
                               texts + "}";
    // The extra keys stood first in the input and have to move behind the candidate's own fields,
    // `alpha` before `zeta`, with the nested mapping intact.
    const std::string extras_written =
        std::string("{marker_id: m, root_branch: main, actor_id: a, ") + texts + ", alpha: {x: y}, zeta: 1}";
    // No row gives a conf_integrity, and the first two show that its key is then not written at
    // all.
    const RoundTripCase candidates[] = {
        {plain.c_str(), plain.c_str()},
        {extras.c_str(), extras_written.c_str()},
        {"{marker_id: m, root_branch: main}", nullptr, "missing field `actor_id`"},
        {"x", nullptr, "invalid type: string \"x\", expected struct PublicationCandidate"},
    };
    check_cases<PublicationCandidate>(candidates);
    // `baseline` is always written, as null when absent, and an empty list stays an empty list, so
    // the two remain distinct. Its items are single bytes from 0 to 255, which is why 256 and -1
    // are out of range. A string is not accepted in place of the list.
    const RoundTripCase conf[] = {
        {"{yaml: y}", "{baseline: null, yaml: y}"},
        {"{baseline: [], yaml: ''}", "{baseline: [], yaml: ''}"},
        {"{yaml: y, baseline: [97, 98, 99], z: 1, a: 2}", "{baseline: [97, 98, 99], yaml: y, a: 2, z: 1}"},
        {"{baseline: [256], yaml: y}", nullptr, "invalid value: integer `256`, expected u8"},
        {"{baseline: [-1], yaml: y}", nullptr, "invalid value: integer `-1`, expected u8"},
        {"{baseline: abc, yaml: y}", nullptr, "invalid type: string \"abc\", expected a sequence"},
        {"{baseline: ~}", nullptr, "missing field `yaml`"},
    };
    check_cases<ConfIntegrityPublication>(conf);
    // A candidate hash drops unknown keys, in contrast to the candidate and its conf_integrity.
    const RoundTripCase hashes[] = {
        {"{sha256: s, path: p, x: 1}", "{path: p, sha256: s}"},
        {"{path: p}", nullptr, "missing field `sha256`"},
        {"~", nullptr, "missing field `path`"},
    };
    check_cases<PublicationCandidateHash>(hashes);

    // The two candidates differ only in their unknown keys, so the comparison below fails if
    // equality looks at the known fields alone.
    auto a = PublicationCandidate::deserialize(flow(extras));
    auto b = PublicationCandidate::deserialize(flow(plain));
    // Both results are dereferenced next, so both have to hold a value.
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
}

// Records, built by hand, that hold one of their own keys twice.
TEST(MergeRecordV1Readers, RepeatedKnownKeyIsRefused) {
    // Takes the entries as a vector of pairs because a map would merge equal keys before they
    // reached the tree. The mapping gets them in the given order.
    auto twice = [](std::vector<std::pair<std::string, yaml::Value>> entries) {
        yaml::Value out = yaml::Value::mapping();
        for (auto& [key, value] : entries) {
            out.add(key, value);
        }
        return out;
    };
    const auto s = [](const char* text) { return yaml::Value::of_string(text); };
    EXPECT_EQ(PreservationEvidence::deserialize(twice({{"stash_id", s("a")}, {"stash_id", s("b")}})).error().message,
              "duplicate field `stash_id`");
    // The two values are equal here, and the repetition is still refused. The required
    // `manifest_sha256` is missing as well, but the duplicate is what gets reported.
    EXPECT_EQ(MergeBaseline::deserialize(twice({{"lock_sha256", s("a")}, {"lock_sha256", s("a")}})).error().message,
              "duplicate field `lock_sha256`");
    // The whole operation record follows the same rule as its parts: a repeated `state` is
    // reported although nothing else is given.
    EXPECT_EQ(MergeOperationRecordV1::deserialize(twice({{"state", s("halted")}, {"state", s("halted")}}))
                  .error()
                  .message,
              "duplicate field `state`");
    EXPECT_EQ(PublicationProgress::deserialize(twice({{"step", s("complete")}, {"step", s("complete")}}))
                  .error()
                  .message,
              "duplicate field `step`");
}

}  // namespace
}  // namespace qvt::merge_record::v1
