/*
 * Checks how the accepted-workspace types of a merge record are read from YAML and written back,
 * from the lock and its rows up to the whole workspace. Each test fills RoundTripCase tables, in
 * which a row holds an input and then either the text expected after the round trip or a null and
 * the expected error message. check_cases runs a table against the type named as its template
 * argument. The shared row and hash texts are spliced into larger documents, so editing one
 * changes the inputs and expectations of several cases.
 */
#include <gtest/gtest.h>

#include "merge_record/v1/acceptance.hpp"
#include "v1_support.hpp"

namespace qvt::merge_record::v1 {
namespace {

using test::RoundTripCase;
using test::check_cases;
using test::flow;

// A fragment without braces, to be appended after the three required fields. It spells out the
// optional fields as explicit nulls, because that is how a row writes fields its input left out.
constexpr const char* row_nulls =
    "commit: null, branch: null, detached: null, upstream: null, dirty: null, materialized: null";

TEST(MergeRecordV1Acceptance, LockAndLockRows) {
    // The lock drops keys it does not know, so `third` is gone after the round trip. A null
    // document counts as a lock with no fields and fails on the first required one, while a
    // sequence is a type error.
    const RoundTripCase locks[] = {
        {"{exact_yaml: e, sha256: s, third: x}", "{exact_yaml: e, sha256: s}"},
        {"~", nullptr, "missing field `exact_yaml`"},
        {"{exact_yaml: e}", nullptr, "missing field `sha256`"},
        {"[x]", nullptr, "invalid type: sequence, expected struct AcceptedLockV1"},
    };
    check_cases<AcceptedLockV1>(locks);
    const std::string minimal = std::string("{path: p, source_id: s, source_kind: git, ") + row_nulls + "}";
    // Unlike the lock, a row keeps unknown keys and writes them after its own fields: `zeta` and
    // `alpha` come back as `alpha`, `zeta`, with the null and the nested value intact. A value of
    // the wrong type is reported before absent fields, so the quoted 'true' is named although
    // `source_id` and `source_kind` are missing too. A null row is refused outright.
    const RoundTripCase rows[] = {
        {"{path: p, source_id: s, source_kind: git}", minimal.c_str()},
        {"{path: p, source_id: s, source_kind: git, commit: null}", minimal.c_str()},
        {"{zeta: {n: [1]}, alpha: null, materialized: true, path: p, source_id: s, source_kind: local}",
         "{path: p, source_id: s, source_kind: local, commit: null, branch: null, detached: null, upstream: null, "
         "dirty: null, materialized: true, alpha: null, zeta: {n: [1]}}"},
        {"{path: p, source_id: s, source_kind: archive, commit: c, branch: b, detached: false, upstream: u, "
         "dirty: true, materialized: false}",
         "{path: p, source_id: s, source_kind: archive, commit: c, branch: b, detached: false, upstream: u, "
         "dirty: true, materialized: false}"},
        {"{path: p, source_kind: git}", nullptr, "missing field `source_id`"},
        {"{source_kind: git}", nullptr, "missing field `path`"},
        {"{path: p, source_id: s}", nullptr, "missing field `source_kind`"},
        {"{path: p, detached: 'true'}", nullptr, "invalid type: string \"true\", expected a boolean"},
        {"{path: p, source_kind: Git}", nullptr,
         "unknown variant `Git`, expected one of `git`, `archive`, `package`, `local`, `generated`"},
        // Merge records take one form only: no position for a kind.
        {"{path: p, source_kind: 0}", nullptr, "invalid type: integer `0`, expected string or map"},
        {"~", nullptr, "invalid type: unit value, expected struct AcceptedLockMemberV1"},
    };
    check_cases<AcceptedLockMemberV1>(rows);
    // Unknown fields take part in comparison: these rows differ only in `x`, so they must not be
    // equal.
    auto a = AcceptedLockMemberV1::deserialize(flow("{path: p, source_id: s, source_kind: git, x: [1]}"));
    auto b = AcceptedLockMemberV1::deserialize(flow("{path: p, source_id: s, source_kind: git, x: [2]}"));
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
}

// A complete row with its nulls written out, so the same text can serve as both input and expected
// output.
constexpr const char* lock_row_text = "{path: a, source_id: s, source_kind: git, commit: null, branch: null, "
                                 "detached: null, upstream: null, dirty: null, materialized: null}";

TEST(MergeRecordV1Acceptance, MemberAcceptance) {
    const std::string selected = std::string("{kind: selected, integration: {branch: main, before_commit: b, ") +
                                 "resulting_commit: r}, final_checkout: {branch: main, commit: r}, lock_member: " +
                                 lock_row_text + "}";
    // The tag comes last here, so the variant's fields cannot be interpreted until the whole map
    // has been searched for `kind`. The unknown `x` and `note` are dropped, which makes the result
    // equal to `selected`.
    const std::string selected_kind_last =
        std::string("{integration: {x: 1, branch: main, before_commit: b, resulting_commit: r}, ") +
        "final_checkout: {commit: r, branch: main}, lock_member: " + lock_row_text + ", note: n, kind: selected}";
    const std::string present = std::string("{kind: unselected_present, lock_member: ") + lock_row_text + "}";
    // An absent member carries no row; one supplied in the input is ignored and not written back.
    const std::string absent_with_row = std::string("{kind: absent, lock_member: ") + lock_row_text + "}";
    // The tag decides which fields are required, and without it the malformed `lock_member: x` is
    // not even reported. Once a variant is chosen, a bad nested value wins over a missing sibling:
    // `final_checkout: 5` is named although `integration` is absent. A bare string is no shorthand
    // for a variant.
    const RoundTripCase cases[] = {
        {selected.c_str(), selected.c_str()},
        {selected_kind_last.c_str(), selected.c_str()},
        {present.c_str(), present.c_str()},
        {absent_with_row.c_str(), "{kind: absent}"},
        {"{kind: selected, integration: {branch: m, before_commit: b, resulting_commit: r}}", nullptr,
         "missing field `final_checkout`"},
        {"{kind: selected}", nullptr, "missing field `integration`"},
        {"{kind: unselected_present}", nullptr, "missing field `lock_member`"},
        {"{kind: Selected}", nullptr, "unknown variant `Selected`, expected one of `selected`, `unselected_present`, `absent`"},
        {"{lock_member: x}", nullptr, "missing field `kind`"},
        {"absent", nullptr, "invalid type: string \"absent\", expected internally tagged enum MemberAcceptanceV1"},
        {"{kind: selected, integration: ~}", nullptr, "invalid type: unit value, expected struct AcceptedIntegrationRefV1"},
        {"{kind: selected, final_checkout: 5}", nullptr, "invalid type: integer `5`, expected struct AcceptedAttachedCheckoutV1"},
        {"{kind: selected, integration: {branch: m}}", nullptr, "missing field `before_commit`"},
        {"{kind: selected, final_checkout: {branch: m, commit: 7}}", nullptr, "invalid type: integer `7`, expected a string"},
    };
    check_cases<MemberAcceptanceV1>(cases);

    // The audit is a map from member name to acceptance, and its expected text has the names
    // sorted whatever order they arrived in. A null audit reads as an empty map and is written as
    // `{}`.
    auto audit = deserialize_member_audit(flow("{mem_b: {kind: absent}, mem_a: {kind: absent}}"));
    ASSERT_TRUE(audit.has_value());
    EXPECT_EQ(serialize_member_audit(*audit), flow("{mem_a: {kind: absent}, mem_b: {kind: absent}}"));
    EXPECT_EQ(serialize_member_audit(*deserialize_member_audit(flow("~"))), flow("{}"));
    EXPECT_EQ(deserialize_member_audit(flow("[a]")).error().message, "invalid type: sequence, expected a map");
    // Numeric keys are refused instead of being turned into text, so a member called 1 would need
    // quotes.
    EXPECT_EQ(deserialize_member_audit(flow("{1: {kind: absent}}")).error().message,
              "invalid type: integer `1`, expected a string");
}

// The worktree hashes are required, while the commit hashes may be absent and are then written as
// nulls.
constexpr const char* hashes_nulls =
    "{lock_worktree_sha256: l, manifest_worktree_sha256: m, lock_commit_sha256: null, manifest_commit_sha256: null}";

TEST(MergeRecordV1Acceptance, RootPublicationInput) {
    const std::string detached = std::string("{base: {kind: born_detached, commit: c}, publication_branch: null, ") +
                                 "baseline_artifact_hashes: " + hashes_nulls + "}";
    const std::string unborn = std::string("{base: {kind: unborn_attached, symbolic_branch: main}, ") +
                               "publication_branch: main, baseline_artifact_hashes: " + hashes_nulls + "}";
    // Keys are shuffled at each level and a stray `note` sits in both nested maps. The result must
    // still match `attached`, with both notes gone.
    const std::string attached_shuffled =
        "{baseline_artifact_hashes: {note: n, manifest_worktree_sha256: m, lock_worktree_sha256: l, "
        "lock_commit_sha256: lc, manifest_commit_sha256: mc}, publication_branch: main, "
        "base: {commit: c, symbolic_branch: main, note: x, kind: born_attached}}";
    const std::string attached =
        "{base: {kind: born_attached, commit: c, symbolic_branch: main}, publication_branch: main, "
        "baseline_artifact_hashes: {lock_worktree_sha256: l, manifest_worktree_sha256: m, lock_commit_sha256: lc, "
        "manifest_commit_sha256: mc}}";
    // Leaves out `publication_branch` and both commit hashes. All three must come back as nulls,
    // giving exactly the `detached` text.
    const std::string hashes_missing =
        "{base: {kind: born_detached, commit: c}, baseline_artifact_hashes: {lock_worktree_sha256: l, "
        "manifest_worktree_sha256: m}}";
    // When several fields are missing, `base` is named before the hashes. A hashes value of the
    // wrong type is reported even though `base` is missing as well.
    const RoundTripCase cases[] = {
        {detached.c_str(), detached.c_str()},
        {unborn.c_str(), unborn.c_str()},
        {attached_shuffled.c_str(), attached.c_str()},
        {hashes_missing.c_str(), detached.c_str()},
        {"{publication_branch: main}", nullptr, "missing field `base`"},
        {"{base: {kind: born, commit: c}}", nullptr,
         "unknown variant `born`, expected one of `born_attached`, `born_detached`, `unborn_attached`"},
        {"{base: {kind: born_attached}}", nullptr, "missing field `commit`"},
        {"{base: {kind: born_attached, commit: c}}", nullptr, "missing field `symbolic_branch`"},
        {"{base: born_detached}", nullptr,
         "invalid type: string \"born_detached\", expected internally tagged enum AcceptedRootBaseV1"},
        {"{base: {kind: born_detached, commit: c}}", nullptr, "missing field `baseline_artifact_hashes`"},
        {"{base: {kind: born_detached, commit: c}, baseline_artifact_hashes: {lock_worktree_sha256: l}}", nullptr,
         "missing field `manifest_worktree_sha256`"},
        {"[x]", nullptr, "invalid type: sequence, expected struct RootPublicationInputV1"},
        {"{baseline_artifact_hashes: [x]}", nullptr, "invalid type: sequence, expected struct RootArtifactHashesV1"},
    };
    check_cases<RootPublicationInputV1>(cases);
}

TEST(MergeRecordV1Acceptance, AcceptedWorkspace) {
    // Starts with a comma and ends with the brace that closes the metadata base, so whatever
    // precedes it must open that map, write `source` and leave it unclosed. The doubled backslash
    // reaches YAML as an escape, which its double quotes turn into a newline.
    const std::string base_tail = ", manifest_exact_yaml: \"m\\n\", manifest_sha256: ms, lock_exact_yaml: l, lock_sha256: ls}";
    const std::string full = std::string("{operation_baseline_lock_sha256: o, metadata_base: {source: ") +
                             "{kind: selected_root_result, commit: c}" + base_tail +
                             ", lock: {exact_yaml: e, sha256: s}, member_audit: {mem_a: {kind: absent}}, root: " +
                             "{base: {kind: born_detached, commit: c}, publication_branch: null, " +
                             "baseline_artifact_hashes: " + hashes_nulls + "}}";
    // Null and `{}` fail alike here, and a null `metadata_base` likewise fails on its first field,
    // `source`.
    const RoundTripCase cases[] = {
        {full.c_str(), full.c_str()},
        {"{}", nullptr, "missing field `operation_baseline_lock_sha256`"},
        {"~", nullptr, "missing field `operation_baseline_lock_sha256`"},
        {"[x]", nullptr, "invalid type: sequence, expected struct AcceptedWorkspaceV1"},
        {"{operation_baseline_lock_sha256: o, metadata_base: ~}", nullptr, "missing field `source`"},
        {"{metadata_base: [x]}", nullptr, "invalid type: sequence, expected struct AcceptedMetadataBaseV1"},
    };
    check_cases<AcceptedWorkspaceV1>(cases);
    // Only `selected_root_result` has a commit. Given with `operation_baseline`, it is discarded,
    // so the written form lacks it.
    const std::string baseline_with_commit = "{source: {commit: c, kind: operation_baseline}" + base_tail;
    const std::string baseline_written = "{source: {kind: operation_baseline}" + base_tail;
    // A null `source` is a type error, unlike a null metadata base. With two variants the message
    // reads "expected `a` or `b`"; the "one of" wording seen in the other tests belongs to longer
    // lists.
    const RoundTripCase bases[] = {
        {baseline_with_commit.c_str(), baseline_written.c_str()},
        {"{source: {kind: selected_root_result}}", nullptr, "missing field `commit`"},
        {"{source: {kind: operation}}", nullptr,
         "unknown variant `operation`, expected `operation_baseline` or `selected_root_result`"},
        {"{source: ~}", nullptr, "invalid type: unit value, expected internally tagged enum AcceptedMetadataSourceV1"},
        {"{source: {kind: operation_baseline}, manifest_exact_yaml: m}", nullptr, "missing field `manifest_sha256`"},
    };
    check_cases<AcceptedMetadataBaseV1>(bases);
}

}  // namespace
}  // namespace qvt::merge_record::v1
