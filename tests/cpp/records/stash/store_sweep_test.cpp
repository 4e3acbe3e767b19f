// Writing a stash bundle under an I/O error or a crash at each mutating call: readers see the old
// bundle (or none) until the rename and the new one after it; the listing passes over whatever
// temporary a crash left and never fails on it; the next write succeeds.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "records/stash/store.hpp"
#include "support/fault_sweep.hpp"
#include "support/temp_dir.hpp"
#include "support/services.hpp"

namespace qvt::records::stash {
namespace {

using test::FaultKind;
using test::FaultPoint;

// Builds the smallest bundle these tests need: the root as the one selected member, with its
// matching record, since validation wants both.
StashBundle bundle(std::string stash_id, std::string created_at, std::string message_suffix) {
    StashBundle out;
    out.schema = stash_bundle_schema_v0;
    out.workspace_id = "ws_demo";
    out.stash_id = std::move(stash_id);
    out.created_at = std::move(created_at);
    out.message_suffix = std::move(message_suffix);
    out.include_untracked = true;
    out.selected_members = {"@root"};
    StashBundleMember root;
    root.member_id = "@root";
    root.path = ".";
    root.participation = StashParticipation::Empty;
    root.push_lifecycle = StashPushLifecycle::Empty;
    root.restore_state = StashRestoreState::Noop;
    // Reads the id and suffix from `out`, because the parameters were moved from above. For
    // `stash_01` and `first words` this gives `qvt:stash_01: first words`.
    root.full_stash_message = "qvt:" + out.stash_id + ": " + out.message_suffix;
    out.members = {root};
    return out;
}

// Names in the bundles directory that are not bundles.
std::vector<std::string> strays(const std::filesystem::path& root) {
    std::vector<std::string> found;
    const std::filesystem::path dir = bundle_path(root, "stash_x").parent_path();
    // A fault may strike before the bundles directory is made; iterating over a directory that
    // does not exist would throw.
    if (!std::filesystem::is_directory(dir)) {
        return found;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // `stash_01.yaml` is a bundle, while a temporary such as `stash_01.yaml.123.0.tmp` ends
        // differently and is collected.
        if (!name.ends_with(".yaml")) {
            found.push_back(name);
        }
    }
    return found;
}

struct Case {
    const char* label;
    std::vector<StashBundle> before;  // bundles on disk before the write
    StashBundle written;
    std::optional<std::size_t> write_cap;
};

TEST(StashStoreSweep, EveryFaultLeavesTheOldOrNewBundleAndTheNextWriteRecovers) {
    // Old and new share id and created_at, so replacing one with the other keeps its place in the
    // listing and the message text alone tells which version a reader got.
    const StashBundle old_one = bundle("stash_01", "unix-ms:1700000000000", "first words");
    const StashBundle new_one = bundle("stash_01", "unix-ms:1700000000000", "second thoughts, rather longer");
    const StashBundle other = bundle("stash_02", "unix-ms:1700000000005", "someone else's");
    const Case cases[] = {
        {"the first bundle of a workspace", {}, new_one, std::nullopt},
        {"a bundle replaced", {old_one}, new_one, std::nullopt},
        {"a bundle replaced in short writes", {old_one, other}, new_one, 64},
        {"a bundle beside another", {other}, new_one, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::filesystem::path root = dir.path();
        std::optional<StashBundle> old_version;
        std::vector<StashBundle> untouched;
        for (const StashBundle& b : c.before) {
            // A bundle with the written id is the version that readers may still see after a
            // fault; the others have to come through the write unchanged.
            if (b.stash_id == c.written.stash_id) {
                old_version = b;
            } else {
                untouched.push_back(b);
            }
        }
        std::vector<std::string> left_by_fault;

        // The listing with the written bundle at `version` (none when absent).
        auto expected_listing = [&](const std::optional<StashBundle>& version) {
            std::vector<StashBundle> out = untouched;
            if (version) {
                out.push_back(*version);
            }
            // Repeats the order of the store's listing: later created_at first, then the larger
            // id. `stash_02` with its time ending in 5 thus precedes `stash_01` ending in 0.
            std::ranges::sort(out, [](const StashBundle& a, const StashBundle& b) {
                return a.created_at != b.created_at ? a.created_at > b.created_at : a.stash_id > b.stash_id;
            });
            return out;
        };

        // The lambdas hold references to locals of this loop pass, which is sound because the
        // sweep runs before the pass ends.
        const test::SweepScenario scenario{
            .prepare =
                [&] {
                    // Starting from nothing keeps temporaries and bundles of an earlier fault
                    // point out of the next one. The setup writes through the native file system,
                    // so injected faults cannot hit it.
                    std::filesystem::remove_all(root / ".qvt");
                    for (const StashBundle& b : c.before) {
                        ASSERT_TRUE(write_bundle_in(test::native_file_system(), root, b));
                    }
                },
            .configure = [&](test::FaultFileSystem& fs) { fs.cap_writes(c.write_cap); },
            .run = [&](const filesystem::FileSystem& fs) { return write_bundle_in(fs, root, c.written).has_value(); },
        };
        const test::SweepChecks checks{
            .after_fault =
                [&](const FaultPoint& p) {
                    EXPECT_FALSE(p.succeeded);
                    // The rename is the turning point. Once it has been done the new bundle must
                    // be visible, even though the write as a whole did not succeed; before it,
                    // readers get the old version or none.
                    const bool published = p.done_before_fault(p.first("rename"));
                    const std::optional<StashBundle> visible = published ? std::optional(c.written) : old_version;
                    const auto read = read_bundle(root, c.written.stash_id);
                    // For a first bundle with a fault before the rename nothing is visible, so the
                    // read has to fail too.
                    EXPECT_EQ(read.has_value(), visible.has_value());
                    if (read && visible) {
                        EXPECT_EQ(*read, *visible);
                    }
                    const auto listed = list_bundles(root);
                    ASSERT_TRUE(listed);
                    EXPECT_EQ(*listed, expected_listing(visible));

                    left_by_fault = strays(root);
                    // True while a temporary was created but not yet renamed. A crash in that span
                    // leaves exactly one file behind, marked with the process id of the killed
                    // writer. After an I/O error the writer is still running and must have removed
                    // it, so no stray is allowed.
                    const bool staged = p.done_before_fault(p.first("create_file_at")) && !published;
                    if (p.kind == FaultKind::Crash && staged) {
                        ASSERT_EQ(left_by_fault.size(), 1u);
                        const std::string own_prefix = c.written.stash_id + ".yaml." + std::to_string(p.pid) + ".";
                        EXPECT_TRUE(left_by_fault[0].starts_with(own_prefix)) << left_by_fault[0];
                    } else {
                        EXPECT_EQ(left_by_fault, std::vector<std::string>());
                    }
                },
            .after_rerun =
                [&](const FaultPoint&) {
                    // Runs after the write was repeated on top of whatever the fault left, without
                    // the reset in between, so it proves recovery from that state.
                    const auto read = read_bundle(root, c.written.stash_id);
                    ASSERT_TRUE(read);
                    EXPECT_EQ(*read, c.written);
                    const auto listed = list_bundles(root);
                    ASSERT_TRUE(listed);
                    EXPECT_EQ(*listed, expected_listing(c.written));
                    // The temporary a killed write left went with the next write.
                    EXPECT_EQ(strays(root), std::vector<std::string>());
                },
        };
        test::sweep(scenario, checks);
    }
}

}  // namespace
}  // namespace qvt::records::stash
