/*
 * Checks that keys a newer writer put into a record survive when this version rewrites it.
 * Extraction walks the YAML tree and files each unknown key in a manifest under its container
 * path; rows of lists are addressed by a semantic identity built from their own fields, not by
 * position. After the rewrite, the overlay resolves those paths in the replacement, puts back the
 * fields whose container still exists, drops the rest and refuses fields the manifest does not
 * authorize. The tests take extraction, identities and overlay in turn, then the full round trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge_record/decode.hpp"
#include "merge_record/unknown_fields/extract.hpp"
#include "merge_record/unknown_fields/identity.hpp"
#include "merge_record/unknown_fields/overlay.hpp"
#include "v1_validate_support.hpp"
#include "yaml/strict.hpp"
#include "yaml/value_writer.hpp"

namespace qvt::merge_record::unknown_fields {
namespace {

using v1::test::parse_data;
using v1::test::set_path;

yaml::Value tree_of(std::string_view text) {
    auto tree = yaml::parse_strict_yaml(text);
    EXPECT_TRUE(tree.has_value()) << text;
    // A failed parse is reported above and then answered with an empty mapping, so that the test
    // can go on without reading an absent value.
    return tree ? *tree : yaml::Value::mapping();
}

ContainerSegment F(std::string name) { return segment::Field{std::move(name)}; }
ContainerSegment K(std::string key) { return segment::Key{std::move(key)}; }
ContainerSegment I(SemanticIdentity identity) { return segment::Identity{std::move(identity)}; }
IdentityValue S(std::string text) { return IdentityString{std::move(text)}; }
// A number is held as text but in a type of its own, so N("1") and S("1") are different values.
IdentityValue N(std::string text) { return IdentityNumber{std::move(text)}; }
// A default identity value is null. It stands both for a field that is null and for one that is
// missing.
const IdentityValue null_value{};

// Expected identity of a drift row that has only a kind. The six other fields are listed as null
// because they take part in the comparison, and occurrence tells otherwise equal rows apart,
// counting from 0.
SemanticIdentity drift_row(std::string kind, std::uint64_t occurrence) {
    return {"participant_drift",
            {{"kind", S(std::move(kind))},
             {"expected_branch", null_value},
             {"live_branch", null_value},
             {"expected_head", null_value},
             {"live_head", null_value},
             {"expected_merge_head", null_value},
             {"live_merge_head", null_value}},
            occurrence};
}

// Lets a test compare the error text directly. An unexpected success gives "(succeeded)", which
// then fails as a readable string mismatch.
std::string detail_of(const std::expected<UnknownFieldManifest, UnknownFieldManifestError>& result) {
    return result ? std::string("(succeeded)") : result.error().detail;
}

// A completed record carrying keys of a newer writer at the root, in sections, in rows of
// lists and under identity-bearing mappings.
yaml::Value record_with_new_keys() {
    // Starts from a valid record, so each unknown key the manifest later holds was added below.
    yaml::Value tree = parse_data("valid_completed.yaml");
    set_path(tree, "zz_new", tree_of("a: {b: 1}"));
    set_path(tree, "baseline/note", yaml::Value::of_string("kept"));
    set_path(tree, "participants/mem_a/review", yaml::Value::of_unsigned(2));
    set_path(tree, "accepted_workspace/member_audit/mem_a/final_checkout/note", yaml::Value::of_bool(true));
    set_path(tree, "accepted_workspace/root/base/origin", yaml::Value::of_string("born"));
    for (auto& [key, value] : tree.entries) {
        if (key.string == "publication") {
            for (auto& [k, v] : value.entries) {
                if (k.string == "candidate_hashes") {
                    // The row is picked by position and has to be the one whose path is
                    // qvt.conf/qvt.lock.yml, because the extraction test looks for the size key
                    // under that identity.
                    v.items[1].add("size", yaml::Value::of_unsigned(10));
                }
            }
        }
    }
    return tree;
}

TEST(UnknownFieldExtraction, LocatesKeysByContainerAndRowIdentity) {
    const yaml::Value tree = record_with_new_keys();
    auto manifest = extract_v1(tree);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().detail;
    // The path alone identifies a candidate hash. Its sha256 is left out, so the row keeps its
    // identity when the hash changes.
    const SemanticIdentity lock_hash{"candidate_hash", {{"path", S("qvt.conf/qvt.lock.yml")}}, 0};
    // Listed in the manifest's own order: containers are compared first, and the empty path of the
    // root sorts before them all. The nested value of zz_new is kept whole as one entry, not split
    // into its inner keys.
    const std::vector<std::pair<UnknownFieldLocator, yaml::Value>> expected{
        {{{}, "zz_new"}, tree_of("a: {b: 1}")},
        {{{F("accepted_workspace"), F("member_audit"), K("mem_a"), F("final_checkout")}, "note"},
         yaml::Value::of_bool(true)},
        {{{F("accepted_workspace"), F("root"), F("base")}, "origin"}, yaml::Value::of_string("born")},
        {{{F("baseline")}, "note"}, yaml::Value::of_string("kept")},
        {{{F("participants"), K("mem_a")}, "review"}, yaml::Value::of_unsigned(2)},
        {{{F("publication"), F("candidate_hashes"), I(lock_hash)}, "size"}, yaml::Value::of_unsigned(10)},
    };
    // Needed before the loop, which indexes expected by the manifest's position.
    ASSERT_EQ(manifest->size(), expected.size());
    std::size_t i = 0;
    for (const auto& [locator, value] : manifest->entries()) {
        EXPECT_EQ(locator, expected[i].first) << locator.field;
        EXPECT_EQ(value, expected[i].second) << locator.field;
        ++i;
    }
}

TEST(UnknownFieldExtraction, IdentityBearingMappingsAndEqualDriftRows) {
    // The two drift rows have the same kind and differ only in message, which is not part of their
    // identity. They must be told apart by occurrence, 0 and 1, in list order.
    const yaml::Value tree = tree_of(R"(
participants:
  mem_a:
    path: apps/a
    target_kind: member
    error: {code: merge_drift, message: m, detail: d, seen: 1}
    pending_action:
      kind: fast_forward
      target_branch: main
      before_commit: c
      source_commit: d
      commit_message: msg
      retry: 3
    drift:
    - {kind: index_modified, message: one, x: 1}
    - {kind: index_modified, message: two, x: 2}
recovery_context: {origin_state: finalizing, why: crash}
)");
    auto manifest = extract_v1(tree);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().detail;
    const Container row{F("participants"), K("mem_a")};
    // The scope says which participant an error belongs to, by path and target kind. It comes
    // before the error field in the path, so an error is not carried over to a row that now
    // describes another target.
    const SemanticIdentity scope{
        "participant_error_scope", {{"member_path", S("apps/a")}, {"target_kind", S("member")}}, 0};
    // The message is left out of the identity, so rewording an error does not orphan the unknown
    // fields stored with it.
    const SemanticIdentity error{"participant_error", {{"code", S("merge_drift")}, {"detail", S("d")}}, 0};
    // The record gives neither expected_result nor commit_spec, yet both appear here as null. The
    // list of fields has a fixed shape, so a missing field and a null one give the same identity.
    const SemanticIdentity action{"pending_action",
                                  {{"kind", S("fast_forward")},
                                   {"target_branch", S("main")},
                                   {"before_commit", S("c")},
                                   {"source_commit", S("d")},
                                   {"commit_message", S("msg")},
                                   {"expected_result", null_value},
                                   {"commit_spec", null_value}},
                                  0};
    const auto at = [&](Container container, std::string field) {
        return manifest->find(UnknownFieldLocator{std::move(container), std::move(field)});
    };
    Container error_container = row;
    error_container.insert(error_container.end(), {I(scope), F("error"), I(error)});
    ASSERT_NE(at(error_container, "seen"), nullptr);
    Container action_container = row;
    action_container.insert(action_container.end(), {F("pending_action"), I(action)});
    ASSERT_NE(at(action_container, "retry"), nullptr);
    Container first = row;
    first.insert(first.end(), {F("drift"), I(drift_row("index_modified", 0))});
    Container second = row;
    second.insert(second.end(), {F("drift"), I(drift_row("index_modified", 1))});
    ASSERT_NE(at(first, "x"), nullptr);
    EXPECT_EQ(*at(first, "x"), yaml::Value::of_unsigned(1));
    ASSERT_NE(at(second, "x"), nullptr);
    EXPECT_EQ(*at(second, "x"), yaml::Value::of_unsigned(2));
    const SemanticIdentity origin{"recovery_context", {{"origin_state", S("finalizing")}}, 0};
    EXPECT_NE(at({F("recovery_context"), I(origin)}, "why"), nullptr);
    // Five unknown keys were planted: seen, retry, x twice and why. The count shows that no known
    // key was filed by mistake.
    EXPECT_EQ(manifest->size(), 5U);
}

TEST(UnknownFieldExtraction, RefusesWhatItCannotWalkOrAddress) {
    struct Case {
        const char* text;
        const char* detail;
    };
    // Each text breaks one rule of the walk, and the detail must name the place. Preservation rows
    // are addressed by their owner, so one participant cannot have two of them. Operation drift is
    // known by its kind and candidate hashes by their path, and neither gets an occurrence number,
    // so a repeat is an error even when message or sha256 differ. An unknown kind is refused too,
    // since the kind decides which other keys are known.
    const Case cases[] = {
        {"baseline: null", "baseline is not a mapping"},
        {"participants: null", "participants is not a mapping"},
        {"participants: {3: {}}", "participant key is not a string"},
        {"participants: {mem_a: {preservation: [{backup_ref: a}, {backup_ref: b}]}}",
         "preservation evidence owner 'participant:mem_a' is duplicated"},
        {"participants: {mem_a: {drift: {kind: x}}}", "participant drift is not a sequence"},
        {"participants: {mem_a: {conflict_snapshot: [{path: a}]}}", "conflict evidence.sha256 is missing"},
        {"participants: {mem_a: {pending_action: {kind: [x], target_branch: a, before_commit: b, source_commit: c, "
         "commit_message: d}}}",
         "kind is not a scalar identity field"},
        {"participants: {mem_a: {pending_action: {kind: x, target_branch: a, before_commit: b, source_commit: c, "
         "commit_message: d, expected_result: {a: 1}}}}",
         "pending action.expected_result is not a scalar identity field"},
        {"operation_drift: [{kind: a}, {kind: a, message: other}]", "operation drift identity is duplicated"},
        {"publication: {candidate_hashes: [{path: a, sha256: x}, {path: a, sha256: y}]}",
         "candidate hash identity is duplicated"},
        {"pending_rollback: {kind: elsewhere}", "pending rollback kind is unknown"},
        {"pending_preservation: {kind: stash, owner: {kind: nobody}, message: m, head_commit: h, preimage_sha256: p}",
         "preservation owner kind is unknown"},
        {"accepted_workspace: {member_audit: {mem_a: {kind: maybe}}}", "member acceptance kind is unknown"},
        {"accepted_workspace: {metadata_base: {source: {commit: c}}}", "accepted metadata source.kind is missing"},
        {"preservation_publication_handoff: {kind: 1}", "preservation publication handoff.kind is not a string"},
        {"baseline: {? [a] : 1}", "unknown field key is not a string"},
    };
    EXPECT_EQ(extract_v1(yaml::Value::sequence()).error().detail, "merge record is not a mapping");
    for (const Case& c : cases) {
        auto manifest = extract_v1(tree_of(c.text));
        ASSERT_FALSE(manifest.has_value()) << c.text;
        EXPECT_EQ(manifest.error().detail, c.detail) << c.text;
    }
}

// One tree is read under both versions. Under v0 more of it is unknown, because pending_rollback,
// accepted_workspace and noop_commit are keys that only v1 knows.
TEST(UnknownFieldExtraction, VersionDecidesWhichKeysAreKnown) {
    const yaml::Value tree = tree_of(R"(
publication: null
pending_rollback: {kind: participant, member_id: mem_a, action: abort_conflict, terminal_state: aborted}
participants: {mem_a: {preservation: [{backup_ref: r, noop_commit: c}]}}
accepted_workspace: {member_audit: {mem_a: {kind: absent, integration: {branch: b, extra: 1}}}}
)");
    // A null publication does not stop the walk, although a null baseline is refused in the test
    // above.
    auto v1 = extract_v1(tree);
    ASSERT_TRUE(v1.has_value()) << v1.error().detail;
    // An absent member's integration is unknown to it, and walked all the same.
    EXPECT_NE(v1->find({{F("accepted_workspace"), F("member_audit"), K("mem_a")}, "integration"}), nullptr);
    // The unknown key inside integration is recorded in addition to integration itself, which
    // makes two entries from one mapping.
    EXPECT_NE(v1->find({{F("accepted_workspace"), F("member_audit"), K("mem_a"), F("integration")}, "extra"}), nullptr);
    EXPECT_EQ(v1->size(), 2U);

    auto v0 = extract_v0(tree);
    ASSERT_TRUE(v0.has_value()) << v0.error().detail;
    // The identity of a preservation row is its owner, written as participant: followed by the
    // member id. None of the row's own fields take part.
    const SemanticIdentity owner{"preservation_evidence", {{"owner", S("participant:mem_a")}}, 0};
    EXPECT_NE(v0->find({{F("participants"), K("mem_a"), F("preservation"), I(owner)}, "noop_commit"}), nullptr);
    EXPECT_NE(v0->find({{}, "pending_rollback"}), nullptr);
    EXPECT_NE(v0->find({{}, "accepted_workspace"}), nullptr);
    // accepted_workspace counts once here. Since v0 does not know the key, it is kept as one whole
    // value and not walked, so extra gets no entry of its own.
    EXPECT_EQ(v0->size(), 3U);
}

TEST(SemanticIdentities, KindsAndValues) {
    const std::string action = "{kind: true_merge, target_branch: a, before_commit: b, source_commit: c, "
                               "commit_message: d, expected_result: commit";
    // Three forms of the same action: commit_spec missing, null and filled. The first two must
    // give equal identities.
    auto bare = identity::pending_action(tree_of(action + "}"));
    auto null_spec = identity::pending_action(tree_of(action + ", commit_spec: null}"));
    auto with_spec = identity::pending_action(tree_of(
        action + ", commit_spec: {tree_oid: t, author: {name: n, email: e, time_seconds: 1, timezone_offset_minutes: "
                 "0}, committer: {name: n, email: e, time_seconds: 2, timezone_offset_minutes: -60}}}"));
    ASSERT_TRUE(bare && null_spec && with_spec);
    EXPECT_EQ(*bare, *null_spec);
    EXPECT_EQ(bare->fields.size(), 7U);
    // A filled commit_spec replaces its single null field with nine: the tree id, four for the
    // author and four for the committer. That makes 6 + 9 = 15, with the tree id at index 6 and
    // the committer's offset last at 14.
    ASSERT_EQ(with_spec->fields.size(), 15U);
    EXPECT_EQ(with_spec->fields[6].first, "commit_spec.tree_oid");
    EXPECT_EQ(with_spec->fields[14], (std::pair<std::string, IdentityValue>{
                                          "commit_spec.committer.timezone_offset_minutes", N("-60")}));

    // A publication_root owner belongs to no member. The member_id given in the text is therefore
    // ignored and must appear as null in the identity.
    auto root_owned = identity::pending_preservation(tree_of(
        "{kind: reset_attached_ref, owner: {kind: publication_root, member_id: mem_a}, branch: b, "
        "expected_commit: e, restore_commit: r, root_publication_handoff: {prefix: marker, index: pre}}"));
    ASSERT_TRUE(root_owned.has_value()) << root_owned.error();
    EXPECT_EQ(root_owned->fields[2], (std::pair<std::string, IdentityValue>{"owner.member_id", null_value}));
    EXPECT_EQ(root_owned->fields.back(),
              (std::pair<std::string, IdentityValue>{"root_publication_handoff.index", S("pre")}));
    // The handoff counts towards the identity of the reset_attached_ref above but not of a
    // backup_ref. The size check proves it: with the handoff's prefix and index there would be
    // more than five fields.
    auto backup = identity::pending_preservation(tree_of(
        "{kind: backup_ref, owner: {kind: participant, member_id: mem_a}, name: n, target_commit: t, "
        "root_publication_handoff: {prefix: marker, index: pre}}"));
    ASSERT_TRUE(backup.has_value()) << backup.error();
    EXPECT_EQ(backup->fields.size(), 5U);
    // next_step is left out of the identity, so the unknown fields of this rollback stay attached
    // while it moves from step to step.
    auto metadata = identity::pending_rollback(tree_of("{kind: selected_root_metadata, next_step: lock}"));
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->fields, (identity::Fields{{"kind", S("selected_root_metadata")}}));

    // The number 1 and the text '1' must not be taken for the same row, so the identity keeps the
    // scalar's type.
    auto number = identity::operation_drift(tree_of("{kind: 1}"));
    auto text = identity::operation_drift(tree_of("{kind: '1'}"));
    ASSERT_TRUE(number && text);
    EXPECT_NE(*number, *text);
    // A missing detail becomes null, which has to differ from a detail whose text is the word
    // null.
    auto missing = identity::participant_error(tree_of("{code: c}"));
    auto null_text = identity::participant_error(tree_of("{code: c, detail: 'null'}"));
    ASSERT_TRUE(missing && null_text);
    EXPECT_NE(*missing, *null_text);
    EXPECT_EQ(identity::participant_drift(tree_of("{kind: k, live_head: [x]}")).error(),
              "participant drift.live_head is not a scalar identity field");
    // A scalar with a custom tag is refused like a list or a mapping, because the identity has no
    // place to keep the tag.
    EXPECT_EQ(identity::operation_drift(tree_of("{kind: !t x}")).error(),
              "operation drift kind is not a scalar identity field");

    // Preservation rows do not name their owner, so the caller's expected identity is handed in
    // and returned. The row must still look like evidence: one known key is enough, even with a
    // null value, but a row with none is refused.
    const SemanticIdentity owner = identity::preservation_owner("publication-root");
    auto row = overlay::identity_for_mapping(tree_of("{backup_commit: null}"), owner);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, owner);
    EXPECT_EQ(overlay::identity_for_mapping(tree_of("{other: 1}"), owner).error(),
              "preservation evidence row has no known fields");
    EXPECT_EQ(overlay::identity_for_mapping(tree_of("{a: 1}"), SemanticIdentity{"mystery", {}, 0}).error(),
              "unknown semantic identity kind 'mystery'");
}

TEST(SemanticIdentities, Order) {
    // Values are ordered by type first: null, then booleans, then numbers, then strings. That is
    // why true sorts before "0" and the number 9 before the string "0".
    EXPECT_LT(IdentityValue{}, IdentityValue{false});
    EXPECT_LT(IdentityValue{true}, N("0"));
    EXPECT_LT(N("9"), S("0"));
    EXPECT_LT(S("a"), S("ab"));
    EXPECT_LT(S("Z"), S("a"));
    // The bytes are compared as unsigned, so 0xc3, the start of a two-byte UTF-8 character, sorts
    // after 'z'. A signed comparison would put it first.
    EXPECT_LT(S("z"), S("\xc3\xa9"));
    // The fields are compared before the occurrence: the shorter list sorts first although its
    // occurrence, 5, is the larger one.
    const SemanticIdentity short_id{"k", {{"a", S("x")}}, 5};
    const SemanticIdentity long_id{"k", {{"a", S("x")}, {"b", S("y")}}, 0};
    EXPECT_LT(short_id, long_id);
    // The type of a segment outranks its text: fields come before keys, and keys before
    // identities.
    EXPECT_LT(ContainerSegment{F("z")}, ContainerSegment{K("a")});
    EXPECT_LT(ContainerSegment{K("z")}, ContainerSegment{I(short_id)});
    // The container decides before the field name, so the entry in the outer container comes first
    // even though "z" is greater than "a".
    const UnknownFieldLocator prefix{{F("a")}, "z"};
    const UnknownFieldLocator deeper{{F("a"), F("b")}, "a"};
    EXPECT_LT(prefix, deeper);
}

// Overlay: a rewritten record gets back each kept field whose container still exists.
class Overlay : public ::testing::Test {
protected:
    // Takes the v1 view of a text as the fields to keep. On failure the error is reported and an
    // empty manifest stands in.
    static UnknownFieldManifest manifest_of(std::string_view text) {
        auto manifest = extract_v1(tree_of(text));
        EXPECT_TRUE(manifest.has_value()) << (manifest ? "" : manifest.error().detail);
        return manifest ? *manifest : UnknownFieldManifest{};
    }
};

TEST_F(Overlay, EmptyManifestLeavesTheReplacementAlone) {
    yaml::Value replacement = tree_of("schema: s\nbaseline: {lock_sha256: x}\n");
    // Copied beforehand because apply_surviving changes the replacement in place.
    const yaml::Value before = replacement;
    auto applied = UnknownFieldManifest::apply_surviving(UnknownFieldManifest{}, replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    EXPECT_TRUE(applied->empty());
    EXPECT_EQ(replacement, before);
}

TEST_F(Overlay, PutsEachFieldBackWhereItWasAndFollowsMovedRows) {
    // Covers three ways to find a place again: by field name for baseline, by kind for the
    // operation drift rows, and by kind plus occurrence for the two equal participant drift rows.
    const UnknownFieldManifest manifest = manifest_of(R"(
zeta: 1
Alpha: 2
baseline: {lock_sha256: x, note: n}
operation_drift:
- {kind: a, message: one, seen: first}
- {kind: b, message: two, seen: second}
participants:
  mem_a: {path: p, drift: [{kind: k, x: 0}, {kind: k, x: 1}]}
)");
    // The rewrite reorders the operation drift rows and changes their messages.
    yaml::Value replacement = tree_of(R"(
schema: s
baseline: {lock_sha256: y}
operation_drift:
- {kind: b, message: two again}
- {kind: a, message: one again}
participants:
  mem_a: {path: p, drift: [{kind: k}, {kind: k}]}
)");
    auto applied = UnknownFieldManifest::apply_surviving(manifest, replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    // The result lists the fields that were put back. It equals the input here because no
    // container was lost.
    EXPECT_EQ(*applied, manifest);
    // Each seen value follows its row by kind, although the rows have changed places. Restored
    // keys go after those the rewrite wrote, in manifest order, so Alpha comes before zeta
    // although the source had them the other way round.
    const yaml::Value expected = tree_of(R"(
schema: s
baseline: {lock_sha256: y, note: n}
operation_drift:
- {kind: b, message: two again, seen: second}
- {kind: a, message: one again, seen: first}
participants:
  mem_a: {path: p, drift: [{kind: k, x: 0}, {kind: k, x: 1}]}
Alpha: 2
zeta: 1
)");
    EXPECT_EQ(replacement, expected) << *yaml::emit_value(replacement);
}

TEST_F(Overlay, FieldsWhoseContainerIsGoneAreDropped) {
    const std::string action = "{kind: fast_forward, target_branch: a, before_commit: b, source_commit: c, "
                               "commit_message: ";
    // Two fields are at stake: retry under the pending action and seen under the error.
    const UnknownFieldManifest manifest =
        manifest_of("participants: {mem_a: {path: p, target_kind: member, pending_action: " + action +
                    "m, retry: 1}, error: {code: c, message: first, detail: d, seen: 1}}}");
    struct Case {
        std::string replacement;
        std::size_t survivors;
    };
    // The rows change one part of an identity after another. A new error message changes nothing,
    // so both fields survive. A null action drops retry and leaves 1. A new commit message and a
    // new detail give both containers another identity, so none survive. With path q the error is
    // in another scope and its field goes as well. A removed member takes everything along.
    const Case cases[] = {
        {"participants: {mem_a: {path: p, target_kind: member, pending_action: " + action +
             "m}, error: {code: c, message: second, detail: d}}}",
         2},
        {"participants: {mem_a: {path: p, target_kind: member, pending_action: null, error: {code: c, detail: d}}}", 1},
        {"participants: {mem_a: {path: p, target_kind: member, pending_action: " + action +
             "changed}, error: {code: c, detail: other}}}",
         0},
        {"participants: {mem_a: {path: q, target_kind: member, error: {code: c, detail: d}}}", 0},
        {"participants: {}", 0},
    };
    for (const Case& c : cases) {
        yaml::Value replacement = tree_of(c.replacement);
        auto applied = UnknownFieldManifest::apply_surviving(manifest, replacement);
        // Losing fields is a normal result and not an error, so each of these calls must succeed
        // even with no survivors.
        ASSERT_TRUE(applied.has_value()) << c.replacement << ": " << applied.error().detail;
        EXPECT_EQ(applied->size(), c.survivors) << c.replacement;
    }
}

TEST_F(Overlay, RefusesCollisionsAndUnauthorisedFields) {
    const UnknownFieldManifest manifest = manifest_of("zz: 1\n");
    // The replacement already holds the same field with an equal value. That is accepted, and the
    // field must not be added a second time.
    yaml::Value same = tree_of("zz: 1\n");
    auto kept = UnknownFieldManifest::apply_surviving(manifest, same);
    ASSERT_TRUE(kept.has_value()) << kept.error().detail;
    EXPECT_EQ(same.entries.size(), 1U);

    // A field with the right name and another value is as unauthorized as an invented one: the
    // replacement may contain only unknown fields that match the manifest.
    yaml::Value different = tree_of("zz: 2\n");
    EXPECT_EQ(detail_of(UnknownFieldManifest::apply_surviving(manifest, different)),
              "replacement contains unauthorized unknown field 'zz'");
    yaml::Value invented = tree_of("baseline: {x: 1}\n");
    EXPECT_EQ(detail_of(UnknownFieldManifest::apply_surviving(manifest, invented)),
              "replacement contains unauthorized unknown field 'x'");

    // A container the walk does not know holds the field with another value.
    UnknownFieldManifest selected;
    // The locator is inserted by hand because extraction does not descend into selected_targets.
    // For the same reason the search for unauthorized fields does not report k, and the difference
    // is found only when the field is put back.
    ASSERT_TRUE(selected.insert({{F("selected_targets")}, "k"}, yaml::Value::of_unsigned(1)).has_value());
    yaml::Value collision = tree_of("selected_targets: {k: 2}\n");
    EXPECT_EQ(detail_of(UnknownFieldManifest::apply_surviving(selected, collision)),
              "unknown field 'k' collides with a different replacement value");
}

TEST_F(Overlay, ResolvingContainers) {
    const SemanticIdentity kind_a{"operation_drift", {{"kind", S("a")}}, 0};
    // Operation drift has no occurrence number, so two rows of kind a match the identity equally
    // well. Choosing the first could attach a field to the wrong row, so the lookup fails.
    yaml::Value twice = tree_of("operation_drift: [{kind: a}, {kind: a}, {kind: b}, {kind: b}]\n");
    EXPECT_EQ(overlay::resolve_container(twice, {F("operation_drift"), I(kind_a)}).error(),
              "identity sequence contains a duplicate identity");
    // The value of a is plain text, so each kind of step below it must fail with its own message:
    // a field name, an identity, and the end of the path, which has to be a mapping.
    yaml::Value text = tree_of("a: s\n");
    EXPECT_EQ(overlay::resolve_container(text, {F("a"), F("b")}).error(),
              "unknown-field path traverses a non-mapping value");
    EXPECT_EQ(overlay::resolve_container(text, {F("a"), I(kind_a)}).error(),
              "identity path traverses neither a mapping nor a sequence");
    EXPECT_EQ(overlay::resolve_container(text, {F("a")}).error(), "unknown-field container is not a mapping");
    yaml::Value rows = tree_of("operation_drift: [1]\n");
    EXPECT_EQ(overlay::resolve_container(rows, {F("operation_drift"), I(kind_a)}).error(),
              "identity sequence row is not a mapping");
    // A missing step is no error. The result is a null pointer, even with more steps to follow,
    // and this is what lets the overlay drop a field whose container has gone.
    auto absent = overlay::resolve_container(text, {F("nothing"), F("deeper")});
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, nullptr);
    yaml::Value evidence = tree_of("publication: {root_preservation: [{other: 1}]}\n");
    EXPECT_EQ(overlay::resolve_container(evidence, {F("publication"), F("root_preservation"),
                                                    I(identity::preservation_owner("publication-root"))})
                  .error(),
              "preservation evidence row has no known fields");
}

TEST_F(Overlay, RetiringADriftRowRenumbersItsGroup) {
    // The three k rows have occurrences 0, 1 and 2, and the j row starts again at 0, because the
    // count runs separately for each identity.
    const UnknownFieldManifest manifest = manifest_of(
        "participants: {mem_a: {drift: [{kind: k, x: 0}, {kind: k, x: 1}, {kind: k, x: 2}, {kind: j, y: 0}]}}\n");
    // Removing occurrence 1 drops x: 1 and moves the later row from 2 down to 1. Without that
    // shift x: 2 would look for a third k row, which the rewritten list no longer has, and would
    // be lost.
    auto retired = UnknownFieldManifest::after_participant_drift_retirement(manifest, "mem_a", drift_row("k", 1));
    ASSERT_TRUE(retired.has_value()) << retired.error().detail;
    EXPECT_EQ(retired->size(), 3U);
    // The rewrite keeps the first and the last of the three equal rows.
    yaml::Value replacement = tree_of("participants: {mem_a: {drift: [{kind: k}, {kind: k}, {kind: j}]}}\n");
    auto applied = UnknownFieldManifest::apply_surviving(*retired, replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    EXPECT_EQ(replacement, tree_of("participants: {mem_a: {drift: [{kind: k, x: 0}, {kind: k, x: 2}, {kind: j, y: "
                                   "0}]}}\n"));
    // mem_b has no drift rows in the manifest, so nothing matches and the manifest comes back
    // unchanged.
    auto other = UnknownFieldManifest::after_participant_drift_retirement(manifest, "mem_b", drift_row("k", 1));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, manifest);
}

TEST_F(Overlay, DerivedLockMemberFieldsAreTheOnlyOnesAdmitted) {
    UnknownFieldManifest manifest = manifest_of("zz: 1\n");
    const UnknownFieldManifest derived = manifest_of(
        "zz: 1\naccepted_workspace: {member_audit: {mem_a: {kind: selected, lock_member: {path: p, pinned: true}}}}\n");
    // The first manifest is extended in place. zz is in both with the same value, and pinned may
    // be added because it lies inside a lock_member.
    ASSERT_TRUE(UnknownFieldManifest::authorize_derived_accepted_lock_members(manifest, derived).has_value());
    EXPECT_EQ(manifest, derived);
    yaml::Value replacement = tree_of(
        "zz: 1\naccepted_workspace: {member_audit: {mem_a: {kind: selected, lock_member: {path: p, pinned: true}}}}\n");
    auto applied = UnknownFieldManifest::apply_surviving(manifest, replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    // lock_member holds path and pinned and nothing more, so the authorized field that the
    // replacement already had was not added again.
    EXPECT_EQ(replacement.find("accepted_workspace")->find("member_audit")->find("mem_a")->find("lock_member")->entries.size(),
              2U);

    UnknownFieldManifest elsewhere;
    // integration sits beside lock_member in the same audit entry but is not covered by the
    // exception, so its unknown note is refused.
    const UnknownFieldManifest integration = manifest_of(
        "accepted_workspace: {member_audit: {mem_a: {kind: selected, integration: {branch: b, note: n}}}}\n");
    auto refused = UnknownFieldManifest::authorize_derived_accepted_lock_members(elsewhere, integration);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "derived v1 record introduced unauthorized unknown field 'note'");
    // New fields are one thing, but a field the manifest already has must keep its value. Here zz
    // is 2 in the manifest and 1 in the derived one.
    UnknownFieldManifest changed = manifest_of("zz: 2\n");
    EXPECT_EQ(UnknownFieldManifest::authorize_derived_accepted_lock_members(changed, derived).error().detail,
              "unknown field 'zz' changed while deriving accepted lock audit");
}

// The whole road: a record read with keys of a newer writer, rewritten by this version's model,
// gets every key back.
TEST(UnknownFieldRoundTrip, RewrittenRecordKeepsTheNewerWritersKeys) {
    const yaml::Value tree = record_with_new_keys();
    // The decoder takes text, so the tree is emitted first. Its result holds the typed record and,
    // beside it, the manifest of the keys the model cannot hold.
    auto decoded = decode_production_v1(*yaml::emit_value(tree));
    ASSERT_TRUE(decoded.has_value());
    // The serialized model has none of the newer keys. They are all put back by the next call.
    yaml::Value replacement = decoded->record.serialize();
    auto applied = UnknownFieldManifest::apply_surviving(decoded->unknown_fields, replacement);
    ASSERT_TRUE(applied.has_value()) << applied.error().detail;
    EXPECT_EQ(*applied, decoded->unknown_fields);
    // Restored keys are placed after the model's own, so the order may differ from the source.
    // Content is what has to match.
    EXPECT_TRUE(yaml::equal_ignoring_key_order(replacement, tree));
}

}  // namespace
}  // namespace qvt::merge_record::unknown_fields
