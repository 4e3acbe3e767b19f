// The merge command's front door takes the operation's identifiers from the services bundle: the
// merge id a start answers with.

#include "commands/merge/dispatch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/merge_workspace.hpp"
#include "support/services.hpp"

namespace qvt::commands::merge {
namespace {

namespace fs = std::filesystem;
using test::MergeWorkspace;

class FixedMergeIds final : public operation::IdSource {
public:
    [[nodiscard]] operation::GeneratedId next_id(std::string_view prefix) override {
        return {std::string(prefix) + "_fixed_0042"};
    }
};

std::unique_ptr<operation::IdSource> fixed_merge_ids(std::string_view) { return std::make_unique<FixedMergeIds>(); }

protocol::MergeRequest dispatch_request(const fs::path& root, protocol::MergeOp op) {
    protocol::MergeRequest request;
    request.op = op;
    request.meta.request_id = "dispatch";
    request.meta.schema_version = "schema-1";
    request.meta.workspace = protocol::WorkspaceRef{root.string(), std::nullopt};
    if (op == protocol::MergeOp::Start) {
        request.source_ref = "feature";
    }
    return request;
}

TEST(MergeDispatch, TheMergeIdComesFromTheBundle) {
    MergeWorkspace ws;
    git::OperationServices services = test::native_services();
    services.ids_for = &fixed_merge_ids;

    auto started = handle_merge_with_events(services, ws.root(), dispatch_request(ws.root(), protocol::MergeOp::Start),
                                            "op_dispatch");
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->merge_id, "merge_fixed_0042");
    EXPECT_TRUE(fs::exists(ws.root() / ".qvt" / "merge" / "merge_fixed_0042.yaml"));
}

}  // namespace
}  // namespace qvt::commands::merge
