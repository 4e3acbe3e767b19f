#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "records/conf_integrity.hpp"
#include "records/encoding.hpp"
#include "cpp/records/fixtures.hpp"
#include "support/temp_dir.hpp"
#include "yaml/document.hpp"
#include "yaml/strict.hpp"

namespace qvt::records {
namespace {

using model::ErrorCode;
using test::read_file;
using test::records_data_dir;

std::string golden(const std::string& name) { return read_file(records_data_dir() / name); }

void expect_error(const model::ModelError& error, ErrorCode code, const std::string& message) {
    EXPECT_EQ(error.code(), code) << error.message();
    EXPECT_EQ(error.message(), message);
}

TEST(ArtifactGolden, ManifestWithPrivateAndInactiveMembers) {
    const ManifestArtifact manifest = test::sample_manifest();
    const auto text = manifest.to_yaml();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, golden("manifest.yml"));
    const auto back = ManifestArtifact::from_yaml(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, manifest);
}

TEST(ArtifactGolden, LockInByteOrderAndEmptyLock) {
    const LockArtifact lock = test::sample_lock();
    ASSERT_TRUE(lock.validate());
    EXPECT_EQ(encoding::emit_yaml(lock).value(), golden("lock.yml"));
    EXPECT_EQ(LockArtifact::from_yaml(golden("lock.yml")).value(), lock);

    LockArtifact empty = lock;
    empty.members.clear();
    EXPECT_EQ(encoding::emit_yaml(empty).value(), golden("lock_empty.yml"));
    EXPECT_EQ(LockArtifact::from_yaml(golden("lock_empty.yml")).value(), empty);
}

// The merge engine writes lock rows through their value form; the text must not change.
TEST(ArtifactGolden, LockRowValueGivesTheSameText) {
    const LockArtifact lock = test::sample_lock();
    yaml::Node members = yaml::Node::mapping();
    for (const auto& [id, row] : lock.members) {
        members.add(id, row.to_yaml_value());
    }
    yaml::Node document = yaml::Node::mapping();
    document.add("schema", yaml::Node::string(lock.schema));
    document.add("workspace_id", yaml::Node::string(lock.workspace_id));
    document.add("manifest_schema", yaml::Node::string(lock.manifest_schema));
    document.add("members", members);
    const auto text = yaml::emit_document(document);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, golden("lock.yml"));
    EXPECT_EQ(LockArtifact::from_yaml(*text).value(), lock);
}

TEST(ArtifactGolden, MarkerWithMergeSectionAndSnapshot) {
    const MarkerArtifact marker = test::sample_marker();
    EXPECT_EQ(marker.to_yaml().value(), golden("marker.yaml"));
    EXPECT_EQ(MarkerArtifact::from_yaml(golden("marker.yaml")).value(), marker);

    const SnapshotArtifact snapshot = test::sample_snapshot();
    EXPECT_EQ(encoding::emit_yaml(snapshot).value(), golden("snapshot.yaml"));
    const auto back = encoding::parse_yaml<SnapshotArtifact>(golden("snapshot.yaml"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, snapshot);
    EXPECT_TRUE(back->validate_for_read());
}

std::string sha256sum(const std::filesystem::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    char buffer[65] = {};
    const std::size_t read = std::fread(buffer, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buffer, read);
}

TEST(ArtifactGolden, ConfIntegrityMarkerDigestsMatchSha256sum) {
    const std::string manifest = golden("manifest.yml");
    const std::string lock = golden("lock.yml");
    const auto text = conf_integrity::conf_integrity_for_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(lock.data()), lock.size()));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, golden("conf-integrity.yml"));
    EXPECT_EQ(text->substr(0, 158), std::string(conf_integrity_header));
    const auto marker = read_conf_integrity_marker(*text);
    ASSERT_TRUE(marker) << marker.error();
    EXPECT_EQ(marker->schema, "qvt.conf-integrity/v0");
    const std::string manifest_sum = sha256sum(records_data_dir() / "manifest.yml");
    const std::string lock_sum = sha256sum(records_data_dir() / "lock.yml");
    ASSERT_EQ(manifest_sum.size(), 64u);
    EXPECT_EQ(marker->files.at("qvt.conf/qvt.yml"), "sha256:" + manifest_sum);
    EXPECT_EQ(marker->files.at("qvt.conf/qvt.lock.yml"), "sha256:" + lock_sum);
}

TEST(ArtifactGolden, EmptyBytesDigest) {
    const auto text = conf_integrity::conf_integrity_for_bytes({}, {});
    ASSERT_TRUE(text);
    const std::string empty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_NE(text->find("  qvt.conf/qvt.lock.yml: " + empty + "\n  qvt.conf/qvt.yml: " + empty + "\n"),
              std::string::npos);
}

// Awkward texts as branch names and paths survive the writer, the document reader and an
// independent YAML 1.2 core-schema reader.
TEST(ArtifactRoundTrip, AwkwardTexts) {
    const std::vector<std::string> texts = {"true", "yes", "007", "", "~", "1.", "+.nan", "0x1F", "@root", "a: b",
                                            "- a", " x", "line\nfeed", "null", "1.0", "#x", "x #y"};
    for (const std::string& text : texts) {
        LockArtifact lock = test::sample_lock();
        lock.members.at("mem_a").branch = text;
        lock.members.at("mem_a").upstream = text;
        lock.members.at("mem_b").path = text;
        const auto emitted = encoding::emit_yaml(lock);
        ASSERT_TRUE(emitted);
        const auto back = encoding::parse_yaml<LockArtifact>(*emitted);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, lock) << *emitted;
        const auto strict = yaml::parse_strict_yaml(*emitted);
        ASSERT_TRUE(strict) << strict.error().detail;
        const yaml::Value* row = strict->find("members")->find("mem_a");
        EXPECT_EQ(*row->find("branch"), yaml::Value::of_string(text)) << *emitted;
        EXPECT_EQ(*strict->find("members")->find("mem_b")->find("path"), yaml::Value::of_string(text));
    }
}

TEST(ArtifactManifest, ReadingRules) {
    const std::string base =
        "schema: qvt.workspace/v0\nworkspace:\n  id: ws_1\nmembers:\n- id: mem_a\n  path: a\n  type: git\n"
        "  source_id: src_a\n  active: true\n";
    // Unknown keys at any level are skipped; quoting and key order do not matter.
    const auto plain = encoding::parse_yaml<ManifestArtifact>(base + "  remotes: []\n");
    const auto other = encoding::parse_yaml<ManifestArtifact>(
        "note: x\nmembers:\n- comment: {a: [1]}\n  remotes:\n  active: True\n  source_id: 'src_a'\n  type: \"git\"\n"
        "  path: a\n  id: mem_a\n  desired:\nworkspace: {id: ws_1, extra: 1}\nschema: qvt.workspace/v0\n");
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(*plain, *other);
    EXPECT_FALSE(plain->members[0].private_);
    EXPECT_FALSE(other->members[0].desired);

    const std::pair<std::string, std::string> failures[] = {
        {base, "members[0]: missing field `remotes` at line 5 column 3"},
        {base + "  remotes: []\n  path: b\n", "members[0]: duplicate field `path` at line 11 column 3"},
        {"", "EOF while parsing a value"},
        {"# only\n", "EOF while parsing a value"},
        {base + "  remotes: []\n---\n" + base + "  remotes: []\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"schema: qvt.workspace/v0\nworkspace: [1]\nmembers: []\n",
         "workspace: invalid type: sequence, expected struct WorkspaceHeader at line 2 column 12"},
    };
    for (const auto& [text, message] : failures) {
        const auto result = ManifestArtifact::from_yaml(text);
        ASSERT_FALSE(result) << text;
        expect_error(result.error(), ErrorCode::ManifestInvalid, "failed to parse artifact YAML: " + message);
    }
    const auto kind = ManifestArtifact::from_yaml(base + "  remotes: []\n" + "  type: Git\n");
    ASSERT_FALSE(kind);
    EXPECT_NE(kind.error().message().find("duplicate field `type`"), std::string::npos);
    std::string git = base + "  remotes: []\n";
    git.replace(git.find("type: git"), 9, "type: Git");
    expect_error(ManifestArtifact::from_yaml(git).error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: members[0].type: unknown variant `Git`, expected one of `git`, "
                 "`archive`, `package`, `local`, `generated` at line 7 column 9");
    std::string positional = base + "  remotes: []\n";
    positional.replace(positional.find("type: git"), 9, "type: 3");
    EXPECT_EQ(ManifestArtifact::from_yaml(positional).value().members[0].type, ArtifactSourceKind::Local);
    // An empty flow mapping is a present desired target with nothing in it.
    const auto empty_desired = ManifestArtifact::from_yaml(base + "  remotes: []\n  desired: {}\n");
    expect_error(empty_desired.error(), ErrorCode::InvalidRequest, "desired ref must specify exactly one target");
}

// A password in a remote URL is never recorded: one a hand edit left in the document reads as the
// writer would write the URL (the user name kept), so what reads writes the same and reads back equal.
TEST(ArtifactManifest, ARemoteUrlReadsWithoutItsPassword) {
    const std::string base =
        "schema: qvt.workspace/v0\nworkspace:\n  id: ws_1\nmembers:\n- id: mem_a\n  path: a\n  type: git\n"
        "  source_id: src_a\n  active: true\n  remotes:\n  - name: origin\n    url: ";
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:pw@host/x", "https://user@host/x"},
        {"https://user:@host/x", "https://user@host/x"},  // an empty password is one too
        {"ssh://git:p%40ss@host:22/x", "ssh://git@host:22/x"},
        {"https://user@host/x", "https://user@host/x"},
        {"git@host:x.git", "git@host:x.git"},
    };
    for (const auto& [given, kept] : cases) {
        const auto manifest = ManifestArtifact::from_yaml(base + given + "\n    fetch: false\n    push: false\n");
        ASSERT_TRUE(manifest) << manifest.error().message();
        EXPECT_EQ(manifest->members[0].remotes[0].url, kept) << given;
        const auto written = manifest->to_yaml();
        ASSERT_TRUE(written);
        EXPECT_EQ(written->find(":pw@"), std::string::npos);
        const auto again = ManifestArtifact::from_yaml(*written);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *manifest) << given;
    }
}

TEST(ArtifactManifest, ValidationOrder) {
    struct Case {
        const char* name;
        std::function<void(ManifestArtifact&)> change;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"schema", [](ManifestArtifact& m) { m.schema = "qvt.workspace/v1"; }, ErrorCode::SchemaUnsupported,
         "unsupported schema qvt.workspace/v1; expected qvt.workspace/v0"},
        {"bad schema and id", [](ManifestArtifact& m) { m.schema = "x"; m.workspace.id = "w"; },
         ErrorCode::ManifestInvalid, "invalid schema x"},
        {"workspace id", [](ManifestArtifact& m) { m.workspace.id = "ws_"; }, ErrorCode::InvalidRequest,
         "workspace.id must start with ws_ and contain only portable characters"},
        {"source id", [](ManifestArtifact& m) { m.members[1].source_id = "lib"; }, ErrorCode::InvalidRequest,
         "member.source_id must start with src_ and contain only portable characters"},
        {"escape", [](ManifestArtifact& m) { m.members[1].path = "../x"; }, ErrorCode::PathEscape,
         "member path escapes the workspace"},
        {"local_only false before count",
         [](ManifestArtifact& m) { m.members[0].desired = DesiredRefArtifact{std::nullopt, std::nullopt, std::nullopt, false}; },
         ErrorCode::InvalidRequest, "desired.local_only must be true when present"},
        {"blank branch before count",
         [](ManifestArtifact& m) { m.members[0].desired = DesiredRefArtifact{" ", "c", std::nullopt, std::nullopt}; },
         ErrorCode::InvalidRequest, "desired.branch must not be empty"},
        {"two targets",
         [](ManifestArtifact& m) { m.members[0].desired = DesiredRefArtifact{"b", std::nullopt, std::nullopt, true}; },
         ErrorCode::InvalidRequest, "desired ref must specify exactly one target"},
        {"empty desired", [](ManifestArtifact& m) { m.members[0].desired = DesiredRefArtifact{}; },
         ErrorCode::InvalidRequest, "desired ref must specify exactly one target"},
        {"duplicate empty remote names",
         [](ManifestArtifact& m) { m.members[0].remotes = {{"", "u", true, true}, {"", "v", true, true}}; },
         ErrorCode::InvalidRequest, "duplicate remote name ''"},
        {"blank remote name", [](ManifestArtifact& m) { m.members[0].remotes = {{"", "u", true, true}}; },
         ErrorCode::InvalidRequest, "remote.name must not be empty"},
        {"blank remote url", [](ManifestArtifact& m) { m.members[0].remotes = {{"o", " ", true, true}}; },
         ErrorCode::InvalidRequest, "remote.url must not be empty"},
        {"duplicate id", [](ManifestArtifact& m) { m.members[2].id = "mem_app"; }, ErrorCode::InvalidRequest,
         "duplicate member id 'mem_app'"},
        {"duplicate id after own source id",
         [](ManifestArtifact& m) { m.members[2].id = "mem_app"; m.members[2].source_id = "bad"; },
         ErrorCode::InvalidRequest, "member.source_id must start with src_ and contain only portable characters"},
        {"active collision", [](ManifestArtifact& m) { m.members[2].path = "apps//web/x/"; },
         ErrorCode::PathCollision, "member paths 'apps/web' and 'apps/web/x' collide"},
        {"inactive member made active",
         [](ManifestArtifact& m) { m.members[1].path = "apps/web/lib"; m.members[1].active = true; },
         ErrorCode::PathCollision, "member paths 'apps/web' and 'apps/web/lib' collide"},
    };
    for (const Case& c : cases) {
        ManifestArtifact manifest = test::sample_manifest();
        c.change(manifest);
        const auto result = manifest.validate();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), c.code) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_FALSE(manifest.to_yaml()) << c.name;
    }
    ManifestArtifact inactive_overlap = test::sample_manifest();
    inactive_overlap.members[1].path = "apps/web/lib";
    EXPECT_TRUE(inactive_overlap.validate());
}

TEST(ArtifactLock, ReadingAndValidation) {
    const std::string head = "schema: qvt.lock/v0\nworkspace_id: ws_1\nmanifest_schema: qvt.workspace/v0\nmembers:\n";
    const auto twice = LockArtifact::from_yaml(head + "  mem_a: {path: a, source_id: src_1, source_kind: git}\n"
                                                      "  mem_a: {path: b, source_id: src_2, source_kind: git}\n");
    // A lock no writer made: which of the two rows is the member's cannot be told, so neither is.
    ASSERT_FALSE(twice);
    expect_error(twice.error(), ErrorCode::ManifestInvalid, "failed to parse artifact YAML: member 'mem_a' is named twice");

    const auto minimal = encoding::parse_yaml<LockArtifact>(head + "  mem_a: {path: a, source_kind: git, x: [1]}\n");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(encoding::emit_yaml(*minimal).value(), head + "  mem_a:\n    path: a\n    source_kind: git\n");
    expect_error(minimal->validate().error(), ErrorCode::InvalidRequest, "resolved member source_id is required");
    EXPECT_TRUE(minimal->members.at("mem_a").validate(false));

    expect_error(encoding::parse_yaml<LockArtifact>(head + "  mem_a: {path: a}\n").error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: members.mem_a: missing field `source_kind` at line 5 column 10");
    expect_error(encoding::parse_yaml<LockArtifact>(head + "  - a\n").error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: members: invalid type: sequence, expected a map at line 5 column 3");

    LockArtifact lock = test::sample_lock();
    lock.members.at("mem_a").commit = " ";
    expect_error(lock.validate().error(), ErrorCode::InvalidRequest, "commit must not be empty");
    lock = test::sample_lock();
    lock.members.at("mem_a").commit = "not-hex";
    EXPECT_TRUE(lock.validate());
    lock.manifest_schema = "qvt.lock/v0";
    expect_error(lock.validate().error(), ErrorCode::SchemaUnsupported,
                 "unsupported schema qvt.lock/v0; expected qvt.workspace/v0");
    lock = test::sample_lock();
    lock.members.emplace("src_z", test::sample_row());
    lock.members.emplace("bad_a", test::sample_row());
    expect_error(lock.validate().error(), ErrorCode::InvalidRequest,
                 "member id must start with mem_ and contain only portable characters");
    lock = test::sample_lock();
    ResolvedMemberArtifact without_dirty = lock.members.at("mem_a");
    without_dirty.dirty.reset();
    ResolvedMemberArtifact dirty_false = without_dirty;
    dirty_false.dirty = false;
    EXPECT_NE(without_dirty, dirty_false);
}

TEST(ArtifactSnapshot, ReadingAndValidation) {
    const std::string text = golden("snapshot.yaml");
    std::string missing = text;
    missing.erase(missing.find("snapshot_id:"), std::string("snapshot_id: release-1\n").size());
    missing.erase(missing.find("members:\n  mem_a"));
    expect_error(encoding::parse_yaml<SnapshotArtifact>(missing).error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: missing field `snapshot_id` at line 1 column 1");
    expect_error(encoding::parse_yaml<SnapshotArtifact>(text + "created_at: x\n").error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: duplicate field `created_at` at line 19 column 1");
    const auto with_note = encoding::parse_yaml<SnapshotArtifact>("note: x\n" + text);
    EXPECT_EQ(with_note.value(), test::sample_snapshot());

    struct Case {
        std::function<void(SnapshotArtifact&)> change;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {[](SnapshotArtifact& s) { s.schema = "qvt.snapshot"; }, ErrorCode::ManifestInvalid,
         "invalid schema qvt.snapshot"},
        {[](SnapshotArtifact& s) { s.workspace_id = "x"; s.created_at = " "; }, ErrorCode::InvalidRequest,
         "workspace_id must start with ws_ and contain only portable characters"},
        {[](SnapshotArtifact& s) { s.snapshot_id = "a b"; }, ErrorCode::InvalidRequest,
         "snapshot_id must contain only portable slug characters"},
        {[](SnapshotArtifact& s) { s.created_by.actor_id = ""; }, ErrorCode::InvalidRequest,
         "created_by.actor_id must not be empty"},
        {[](SnapshotArtifact& s) { s.selected_members = {"@root"}; }, ErrorCode::InvalidRequest,
         "selected member must start with mem_ and contain only portable characters"},
    };
    for (const Case& c : cases) {
        SnapshotArtifact snapshot = test::sample_snapshot();
        c.change(snapshot);
        expect_error(snapshot.validate_for_read().error(), c.code, c.message);
    }
    SnapshotArtifact relaxed = test::sample_snapshot();
    relaxed.snapshot_id = "a..b";
    relaxed.selected_members = {"mem_x", "mem_x"};
    relaxed.members.begin()->second.source_id.reset();
    EXPECT_TRUE(relaxed.validate_for_read());
}

TEST(ArtifactMarker, ReadingRules) {
    const std::string text = golden("marker.yaml");
    std::string nulls = text;
    nulls.replace(nulls.find("origin_url_hash: sha256:"), std::string("origin_url_hash: sha256:").size() + 64,
                  "origin_url_hash: ~");
    nulls.replace(nulls.find("  branch: main\nselected"), 14, "  branch: null\n");
    const auto back = MarkerArtifact::from_yaml(nulls);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_FALSE(back->origin_url_hash);
    EXPECT_FALSE(back->root.branch);

    std::string bad_kind = text;
    bad_kind.replace(bad_kind.find("target_kind: member"), 19, "target_kind: Member");
    expect_error(MarkerArtifact::from_yaml(bad_kind).error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: merge.participants.mem_a.target_kind: unknown variant `Member`, "
                 "expected `member` or `root` at line 43 column 20");
    expect_error(MarkerArtifact::from_yaml("---\n").error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: missing field `schema` at line 2 column 1");
    expect_error(MarkerArtifact::from_yaml("schema: x\nworkspace_id: a\nworkspace_id: a\n").error(),
                 ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: duplicate field `workspace_id` at line 3 column 1");
    const auto no_merge = MarkerArtifact::from_yaml(text.substr(0, text.find("merge:")) + "merge: null\n");
    ASSERT_TRUE(no_merge) << no_merge.error().message();
    EXPECT_FALSE(no_merge->merge);
    std::string quoted_schema = text;
    quoted_schema.replace(0, std::string("schema: qvt.marker/v0").size(), "schema: 1");
    expect_error(MarkerArtifact::from_yaml(quoted_schema).error(), ErrorCode::ManifestInvalid, "invalid schema 1");
    std::string root_empty = "schema: qvt.marker/v0\nqvt_commit_id: x\nworkspace_id: ws_1\ncreated_at: x\n"
                             "created_by: {actor_id: a}\nroot:\nselected_targets: []\ncommitted_targets:\n"
                             "members: {}\n";
    expect_error(encoding::parse_yaml<MarkerArtifact>(root_empty).error(), ErrorCode::ManifestInvalid,
                 "failed to parse artifact YAML: root: missing field `path` at line 6 column 6");
}

TEST(ArtifactMarker, ValidationOrder) {
    struct Case {
        const char* name;
        std::function<void(MarkerArtifact&)> change;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {"schema before id", [](MarkerArtifact& m) { m.schema = "qvt.marker/v1"; m.qvt_commit_id = "X"; },
         ErrorCode::SchemaUnsupported, "unsupported schema qvt.marker/v1; expected qvt.marker/v0"},
        {"uuid", [](MarkerArtifact& m) { m.qvt_commit_id = "018F3A2B-4C5D-7E6F-8A9B-0C1D2E3F4A5B"; },
         ErrorCode::InvalidRequest, "qvt_commit_id must be a canonical UUIDv7"},
        {"empty hash", [](MarkerArtifact& m) { m.origin_url_hash = ""; }, ErrorCode::InvalidRequest,
         "origin_url_hash must start with sha256:"},
        {"root path", [](MarkerArtifact& m) { m.root.path = "./"; }, ErrorCode::InvalidRequest,
         "marker root.path must be ."},
        {"root branch", [](MarkerArtifact& m) { m.root.branch = " "; }, ErrorCode::InvalidRequest,
         "root.branch must not be empty"},
        {"target", [](MarkerArtifact& m) { m.committed_targets = {"root"}; }, ErrorCode::InvalidRequest,
         "committed target must start with mem_ and contain only portable characters"},
        {"order mismatch", [](MarkerArtifact& m) { m.merge->selected_targets = {"mem_a", "@root"}; },
         ErrorCode::InvalidRequest, "marker selected_targets must match merge selected_targets"},
        {"merge before members", [](MarkerArtifact& m) { m.created_at = ""; m.merge->merge_id = " "; },
         ErrorCode::InvalidRequest, "merge.merge_id must not be empty"},
        {"members last", [](MarkerArtifact& m) { m.created_at = ""; }, ErrorCode::InvalidRequest,
         "created_at must not be empty"},
    };
    for (const Case& c : cases) {
        MarkerArtifact marker = test::sample_marker();
        c.change(marker);
        const auto result = marker.validate();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), c.code) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    MarkerArtifact plain = test::sample_marker();
    plain.merge.reset();
    plain.origin_url_hash.reset();
    plain.selected_targets = {"@default", "@all"};
    plain.committed_targets = {"mem_z"};
    plain.members.clear();
    EXPECT_TRUE(plain.validate());
    const std::string text = plain.to_yaml().value();
    EXPECT_EQ(text.find("origin_url_hash"), std::string::npos);
    EXPECT_EQ(text.find("merge"), std::string::npos);
    EXPECT_EQ(MarkerArtifact::from_yaml(text).value(), plain);
}

TEST(ArtifactMergeSection, ValidationOrder) {
    struct Case {
        const char* name;
        std::function<void(MarkerMergeArtifact&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"no evidence", [](MarkerMergeArtifact& m) { m.selected_targets = {"mem_a"}; m.participants.clear(); m.root_merge_commit.reset(); },
         "merge selected target 'mem_a' has no participant evidence"},
        {"empty", [](MarkerMergeArtifact& m) { m.selected_targets.clear(); },
         "merge.selected_targets must contain at least one target"},
        {"duplicate root", [](MarkerMergeArtifact& m) { m.selected_targets = {"@root", "@root"}; },
         "duplicate merge selected target '@root'"},
        {"default target", [](MarkerMergeArtifact& m) { m.selected_targets = {"@default"}; },
         "merge selected target must start with mem_ and contain only portable characters"},
        {"extra root row", [](MarkerMergeArtifact& m) { m.selected_targets = {"mem_a"}; },
         "merge participant '@root' is not a selected target"},
        {"wrong kind", [](MarkerMergeArtifact& m) { m.participants.at("mem_a").target_kind = MarkerMergeTargetKind::Root; },
         "merge participant 'mem_a' has the wrong target kind"},
        {"root kind", [](MarkerMergeArtifact& m) { m.participants.at("@root").target_kind = MarkerMergeTargetKind::Member; },
         "merge participant '@root' has the wrong target kind"},
        {"blank commit", [](MarkerMergeArtifact& m) { m.participants.at("mem_a").source_commit = ""; },
         "merge participant source_commit must not be empty"},
        {"missing root commit", [](MarkerMergeArtifact& m) { m.root_merge_commit.reset(); },
         "merge.root_merge_commit is required when @root participated"},
        {"root commit without root", [](MarkerMergeArtifact& m) { m.selected_targets = {"mem_a"}; m.participants.erase("@root"); },
         "merge.root_merge_commit requires an explicit @root participant"},
        {"untrimmed mismatch", [](MarkerMergeArtifact& m) { m.participants.at("@root").resulting_commit = "7777 "; },
         "merge.root_merge_commit does not match the @root result"},
        {"blank root commit", [](MarkerMergeArtifact& m) { m.root_merge_commit = "  "; },
         "merge.root_merge_commit must not be empty"},
    };
    for (const Case& c : cases) {
        MarkerMergeArtifact merge = *test::sample_marker().merge;
        c.change(merge);
        const auto result = merge.validate();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), ErrorCode::InvalidRequest) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    MarkerMergeArtifact spaced = *test::sample_marker().merge;
    spaced.merge_id = " m ";
    EXPECT_TRUE(spaced.validate());
}

}  // namespace
}  // namespace qvt::records
