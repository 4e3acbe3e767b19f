/*
 * Builds fixed records in memory, with no clock or random input, so that text written from them
 * can be compared with stored files. Every function returns a fresh value that a test may alter
 * freely. The lock, marker and snapshot all take their "mem_a" entry from sample_row(), so a
 * change there alters all three.
 */
#pragma once

// Records used by several tests, with the golden files they are written as.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "records/lock.hpp"
#include "records/manifest.hpp"
#include "records/marker.hpp"
#include "records/snapshot.hpp"

namespace qvt::test {

// The build must define QVT_RECORDS_DATA_DIR as something that converts to a path.
inline std::filesystem::path records_data_dir() { return QVT_RECORDS_DATA_DIR; }

// The three members cover three source kinds, and each fills a different slot of
// DesiredRefArtifact. Values such as "true", "007" and "1.0" are text that looks like a boolean or
// a number, so a writer that loses the distinction changes them. The ids differ from those in
// sample_lock(), so the two do not match up by id.
inline records::ManifestArtifact sample_manifest() {
    using namespace records;
    ManifestArtifact manifest;
    manifest.schema = "qvt.workspace/v0";
    manifest.workspace.id = "ws_demo";
    ManifestMember app;
    // The trailing underscore is needed because `private` is a C++ keyword.
    app.private_ = true;
    app.id = "mem_app";
    app.path = "apps/web";
    app.type = ArtifactSourceKind::Git;
    app.source_id = "src_app";
    app.active = true;
    app.desired = DesiredRefArtifact{std::string("true"), std::nullopt, std::nullopt, std::nullopt};
    app.remotes = {RemoteArtifact{"origin", "https://example.com/app.git", true, true},
                   RemoteArtifact{"mirror", "git@example.com:app.git", true, false}};
    ManifestMember lib;
    lib.id = "mem_lib";
    lib.path = "007";
    lib.type = ArtifactSourceKind::Local;
    lib.source_id = "src_lib";
    lib.active = false;
    lib.desired = DesiredRefArtifact{std::nullopt, std::nullopt, "1.0", std::nullopt};
    ManifestMember tool;
    tool.id = "mem_tool";
    tool.path = "tools/x y";
    tool.type = ArtifactSourceKind::Archive;
    tool.source_id = "src_tool";
    tool.active = true;
    // Here `true` is a real boolean, in contrast to the string "true" in the first member.
    tool.desired = DesiredRefArtifact{std::nullopt, std::nullopt, std::nullopt, true};
    manifest.members = {app, lib, tool};
    return manifest;
}

inline records::ResolvedMemberArtifact sample_row() {
    records::ResolvedMemberArtifact row;
    row.path = "apps/web";
    row.source_id = "src_app";
    row.source_kind = records::ArtifactSourceKind::Git;
    row.commit = "0123456789abcdef0123456789abcdef01234567";
    row.branch = "main";
    row.detached = false;
    row.dirty = true;
    row.materialized = true;
    return row;
}

inline records::LockArtifact sample_lock() {
    records::LockArtifact lock;
    lock.schema = "qvt.lock/v0";
    lock.workspace_id = "ws_demo";
    lock.manifest_schema = "qvt.workspace/v0";
    // Only path, source id and kind are set; everything else keeps its default, which shows how a
    // sparse row is written beside the full one.
    records::ResolvedMemberArtifact minimal;
    minimal.path = "007";
    minimal.source_id = "src_lib";
    minimal.source_kind = records::ArtifactSourceKind::Local;
    // Rows go in out of order on purpose of the comparison: by bytes the keys run "mem_B",
    // "mem_a", "mem_b", as 'B' is 0x42 and 'a' 0x61.
    lock.members.emplace("mem_b", minimal);
    lock.members.emplace("mem_a", sample_row());
    records::ResolvedMemberArtifact upper = minimal;
    upper.path = "Upper";
    upper.upstream = "origin/null";
    lock.members.emplace("mem_B", upper);
    return lock;
}

inline records::MarkerArtifact sample_marker() {
    using namespace records;
    MarkerArtifact marker;
    marker.schema = "qvt.marker/v0";
    marker.qvt_commit_id = "018f3a2b-4c5d-7e6f-8a9b-0c1d2e3f4a5b";
    marker.workspace_id = "ws_demo";
    // A SHA-256 digest is 64 hexadecimal digits, which the repeated 'a' supplies.
    marker.origin_url_hash = "sha256:" + std::string(64, 'a');
    marker.created_at = "unix-ms:1700000000000";
    marker.created_by.actor_id = "unknown";
    marker.root = MarkerRootArtifact{".", "1111111111111111111111111111111111111111", "main"};
    marker.selected_targets = {"@root", "mem_a"};
    marker.committed_targets = {"@root", "mem_a"};
    marker.members.emplace("mem_a", sample_row());
    MarkerMergeArtifact merge;
    merge.merge_id = "merge_1";
    merge.operation_id = "op_1";
    merge.source_ref = "feature/x";
    merge.selected_targets = {"@root", "mem_a"};
    merge.participants.emplace("mem_a", MarkerMergeParticipantArtifact{MarkerMergeTargetKind::Member, "main", "2222",
                                                                      "3333", "4444"});
    // Added after "mem_a", although '@' (0x40) sorts before 'm'. Its last value, "7777", is the
    // same as root_merge_commit below, so the two must change together.
    merge.participants.emplace("@root", MarkerMergeParticipantArtifact{MarkerMergeTargetKind::Root, "main", "5555",
                                                                      "6666", "7777"});
    merge.root_merge_commit = "7777";
    // This copies the local value, so fields set on `merge` afterwards would not reach the marker.
    marker.merge = merge;
    return marker;
}

inline records::SnapshotArtifact sample_snapshot() {
    records::SnapshotArtifact snapshot;
    snapshot.schema = "qvt.snapshot/v0";
    snapshot.workspace_id = "ws_demo";
    snapshot.snapshot_id = "release-1";
    snapshot.created_at = "unix-ms:1700000000000";
    snapshot.created_by.actor_id = "alice";
    // The selection names exactly the one key present in `members`; keep the two in step.
    snapshot.selected_members = {"mem_a"};
    snapshot.members.emplace("mem_a", sample_row());
    return snapshot;
}

}  // namespace qvt::test
