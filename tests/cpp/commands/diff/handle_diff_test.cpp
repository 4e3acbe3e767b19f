// The diff command asks the Git ports of the services bundle it is given, never a backend of its
// own: a port that denies a member's repository leaves that member out of the diff.

#include "commands/diff/handle_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/forwarding_git.hpp"
#include "support/hand_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::diff {
namespace {

namespace fs = std::filesystem;

// The real backend, except that the directory ending in `hidden` is no repository.
class HidingGitRepository final : public git::test_support::ForwardingGitRepository {
public:
    HidingGitRepository(std::shared_ptr<const git::GitRepository> inner, std::string hidden)
        : ForwardingGitRepository(std::move(inner)), hidden_(std::move(hidden)) {}

    // The match is on the end of the path text: "/libs/a" denies "<root>/libs/a", but
    // "<root>/libs/a/" would go to the real backend. The denial is a successful false and not an
    // error, so the caller sees an absent repository, not a failed query.
    [[nodiscard]] git::Result<bool> is_repository(const std::string& path) const override {
        if (std::string_view(path).ends_with(hidden_)) {
            return false;
        }
        return inner().is_repository(path);
    }

private:
    std::string hidden_;
};

std::vector<std::string> planned_names(const protocol::DiffManifestResponse& response) {
    std::vector<std::string> names;
    for (const protocol::DiffParsedTarget& target : response.targets) {
        names.push_back(target.target);
    }
    // Sorting frees the comparison from the order of the response. "@root" comes before "mem_a"
    // because '@' has the lower byte value, and the expected lists are written in that order.
    std::sort(names.begin(), names.end());
    return names;
}

// The member's repository stays on disk through the whole table and only the port's answer
// changes. A handler that opened its own backend would still list mem_a in the second row and fail
// there.
TEST(HandleDiffRequest, AsksTheBundlesGitPortsWhichMembersAreThere) {
    test::HandWorkspace workspace;
    test::HandWorkspace::git(workspace.root(), {"commit", "-q", "--allow-empty", "-m", "root"});
    workspace.declare("mem_a", "libs/a");
    workspace.make_member_repo("libs/a");
    test::write_file(workspace.member_dir("libs/a") / "README.md", "changed\n");
    workspace.write_manifest_only();

    struct Case {
        const char* name;
        bool hide_member;
        bool select_member;
        std::vector<std::string> planned;  // empty: refused
    };
    // The last two rows hide the same member. Left unselected it drops out without an error;
    // selected by id it makes the whole request fail.
    const std::vector<Case> cases{
        {"real ports", false, false, {"@root", "mem_a"}},
        {"member denied", true, false, {"@root"}},
        {"member denied and selected", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto real = std::make_shared<git::Git2Repository>(git::Git2Repository::create());
        // Held by the base type so that a row can put the hiding port in place of the real one.
        std::shared_ptr<git::GitRepository> ports = real;
        if (c.hide_member) {
            ports = std::make_shared<HidingGitRepository>(real, "/libs/a");
        }
        const git::OperationServices services = test::services_over(filesystem::NativeFileSystem::create(), ports);
        protocol::DiffRequest request;
        request.meta.request_id = "diff-1";
        request.meta.schema_version = "schema-1";
        request.meta.workspace = protocol::WorkspaceRef{workspace.root().string(), std::nullopt};
        request.options = protocol::DiffOptions{};
        request.options->manifest_mode = protocol::DiffManifestMode::SummaryOnly;
        if (c.select_member) {
            // The optional has to be filled before its targets can be set. In the other rows it
            // stays empty, and the root and the members found are planned.
            request.meta.selection = protocol::Selection{};
            request.meta.selection->targets = {"mem_a"};
        }
        const auto response = handle_diff_request(services, workspace.root(), request, "op_diff");
        // An empty list marks a refusal, so a row here cannot stand for a successful plan without
        // targets.
        if (c.planned.empty()) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().code(), model::ErrorCode::MemberNotFound);
            EXPECT_EQ(response.error().message(), "member 'mem_a' is not materialized; cannot diff");
            continue;
        }
        ASSERT_TRUE(response) << response.error().display();
        EXPECT_EQ(planned_names(*response), c.planned);
    }
}

}  // namespace
}  // namespace qvt::commands::diff
