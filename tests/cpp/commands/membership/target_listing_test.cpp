/*
 * Checks which entries the listing behind ls and forall gives for a workspace, and when it
 * refuses. Each test builds a workspace on disk with HandWorkspace, writes its manifest with or
 * without a lock, and calls target_entries_at_root on the real file system. The first two tests
 * compare whole entries, order included, through small helpers that build the request, unwrap the
 * result and build the expected entry. The refusals call the function directly, since the
 * unwrapping helper treats an error as a test failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "filesystem/native.hpp"
#include "support/hand_workspace.hpp"
#include "commands/membership/target_listing.hpp"

namespace qvt::commands::membership {
namespace {

using protocol::ActionKind;
using protocol::MemberEntry;
using test::HandWorkspace;

// An empty target list leaves `selection` unset, so the callee sees a request without a selection
// rather than one that selects nothing.
protocol::RequestMeta meta_selecting(std::vector<std::string> targets) {
    protocol::RequestMeta meta;
    meta.request_id = "r1";
    if (!targets.empty()) {
        meta.selection = protocol::Selection{};
        meta.selection->targets = std::move(targets);
    }
    return meta;
}

std::vector<MemberEntry> listing(const HandWorkspace& ws, const protocol::RequestMeta& meta, bool include_all,
                                 ActionKind action = ActionKind::Ls) {
    auto entries = target_entries_at_root(*filesystem::NativeFileSystem::create(), ws.root(), meta, include_all, action);
    // A failed listing is recorded here and then given back as an empty vector, so a test that
    // expects no entries still fails on an error.
    EXPECT_TRUE(entries) << entries.error().display();
    return entries ? *entries : std::vector<MemberEntry>{};
}

MemberEntry member_entry(const HandWorkspace& ws, std::string id, std::string path, bool present,
                         std::optional<std::string> note = std::nullopt) {
    MemberEntry e;
    e.member_id = std::move(id);
    e.member_path = path;
    // The path is used twice: relative, as it was declared, and joined to the workspace root.
    e.absolute_path = (ws.root() / path).string();
    e.materialized = present;
    e.target_kind = model::TargetKind::Member;
    e.note = std::move(note);
    return e;
}

TEST(TargetListing, WithoutLockOnlyTheFlagListsMembers) {
    HandWorkspace ws;
    ws.declare("mem_a", "a");
    ws.declare("mem_b", "libs/b");
    // A real repository sits at `a`, yet its expected entry has materialized false: without a
    // lock, a directory on disk does not count as presence.
    ws.make_member_repo("a");
    ws.write_manifest_only();

    EXPECT_TRUE(listing(ws, meta_selecting({}), false).empty());
    EXPECT_EQ(listing(ws, meta_selecting({}), true),
              (std::vector<MemberEntry>{member_entry(ws, "mem_a", "a", false),
                                        member_entry(ws, "mem_b", "libs/b", false)}));

    MemberEntry root;
    root.member_id = "@root";
    root.member_path = ".";
    root.absolute_path = ws.root().string();
    root.materialized = true;
    root.target_kind = model::TargetKind::Root;
    // Naming @root gives the root alone, with include_all on or off: the flag adds no members to
    // an explicit selection.
    EXPECT_EQ(listing(ws, meta_selecting({"@root"}), false), std::vector<MemberEntry>{root});
    EXPECT_EQ(listing(ws, meta_selecting({"@root"}), true, ActionKind::Forall), std::vector<MemberEntry>{root});
}

TEST(TargetListing, LockRowsDecidePresenceAndNotes) {
    HandWorkspace ws;
    ws.declare("mem_a", "a");
    ws.declare("mem_gone", "gone");
    ws.declare("mem_priv", "priv").private_ = true;
    ws.declare("mem_link", "link");
    ws.declare("mem_new", "new");       // in the manifest only
    ws.declare("mem_half", "half");     // lock row not materialized, directory present
    for (const char* path : {"a", "gone", "priv", "link", "half"}) {
        ws.make_member_repo(path);
    }
    // The rows are made while the five checkouts still exist, and mem_new gets none. The removals
    // come after `write`, so the lock and the disk disagree from then on.
    for (const char* id : {"mem_a", "mem_gone", "mem_priv", "mem_link", "mem_half"}) {
        ws.lock_from_checkout(id);
    }
    ws.lock().members["mem_half"].materialized = false;
    ws.write();
    std::filesystem::remove_all(ws.member_dir("gone"));
    std::filesystem::remove_all(ws.member_dir("priv"));
    std::filesystem::remove_all(ws.member_dir("link"));
    // The link's target does not exist, yet mem_link is expected as present and without a note: an
    // entry at the path is enough, and the link is not followed. The checkout has to go first,
    // since create_symlink fails on an existing path.
    std::filesystem::create_symlink(ws.root() / "nowhere", ws.member_dir("link"));

    // Without the flag only rows marked materialized are listed, so mem_new (no row) and mem_half
    // (marked false) are left out. A member whose directory is gone stays in the list with a note,
    // and a private one gets its own note instead of the absent one.
    const std::vector<MemberEntry> expected_default{
        member_entry(ws, "mem_a", "a", true),
        member_entry(ws, "mem_gone", "gone", false, std::string(note_absent_on_disk)),
        member_entry(ws, "mem_priv", "priv", false, std::string(note_private_skipped)),
        member_entry(ws, "mem_link", "link", true),
    };
    EXPECT_EQ(listing(ws, meta_selecting({}), false), expected_default);
    // ls and forall differ only in the action.
    EXPECT_EQ(listing(ws, meta_selecting({}), false, ActionKind::Forall), expected_default);

    std::vector<MemberEntry> expected_all = expected_default;
    expected_all.push_back(member_entry(ws, "mem_new", "new", false));
    expected_all.push_back(member_entry(ws, "mem_half", "half", false));
    EXPECT_EQ(listing(ws, meta_selecting({}), true), expected_all);
    // A selector may be a path or a member id, and the result follows the order asked for: half
    // comes before mem_a although it is declared later.
    EXPECT_EQ(listing(ws, meta_selecting({"half", "mem_a"}), true),
              (std::vector<MemberEntry>{member_entry(ws, "mem_half", "half", false),
                                        member_entry(ws, "mem_a", "a", true)}));
}

TEST(TargetListing, RefusesOtherWorkspaceAndBadSelectionAndBadLock) {
    HandWorkspace ws;
    ws.declare("mem_a", "a");
    ws.write();

    protocol::RequestMeta other = meta_selecting({});
    other.workspace = protocol::WorkspaceRef{std::nullopt, "ws_other"};
    auto refused = target_entries_at_root(*filesystem::NativeFileSystem::create(), ws.root(), other, false, ActionKind::Ls);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), model::ErrorCode::WorkspaceNotFound);
    EXPECT_EQ(refused.error().message(), "workspace id does not match manifest");

    protocol::RequestMeta same = meta_selecting({});
    // This is the id the manifest carries, so the check that refused ws_other lets the request
    // through.
    same.workspace = protocol::WorkspaceRef{std::nullopt, "ws_hand"};
    EXPECT_TRUE(target_entries_at_root(*filesystem::NativeFileSystem::create(), ws.root(), same, false, ActionKind::Ls));

    auto unknown = target_entries_at_root(*filesystem::NativeFileSystem::create(), ws.root(), meta_selecting({"@nope"}), false, ActionKind::Ls);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown target selector '@nope'");

    // A lock that cannot be used must not pass for a missing one, which would give an empty list.
    // Which error code comes back is left open.
    test::write_file(ws.root() / "qvt.conf/qvt.lock.yml", "schema: qvt.lock/v9\n");
    auto bad_lock = target_entries_at_root(*filesystem::NativeFileSystem::create(), ws.root(), meta_selecting({}), false, ActionKind::Ls);
    ASSERT_FALSE(bad_lock);
    EXPECT_NE(bad_lock.error().code(), model::ErrorCode::Ok);

    std::filesystem::remove(ws.root() / "qvt.conf/qvt.yml");
    auto no_manifest = target_entries_at_root(*filesystem::NativeFileSystem::create(), ws.root(), meta_selecting({}), false, ActionKind::Ls);
    ASSERT_FALSE(no_manifest);
}

}  // namespace
}  // namespace qvt::commands::membership
