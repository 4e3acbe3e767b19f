#include <gtest/gtest.h>

#include "support/hand_workspace.hpp"
#include "commands/membership/handle_ls.hpp"
#include "support/services.hpp"

namespace qvt::commands::membership {
namespace {

protocol::LsRequest request_from(const std::filesystem::path& cwd) {
    protocol::LsRequest request;
    request.meta.request_id = "ls1";
    request.meta.schema_version = "1";
    request.meta.invocation = protocol::InvocationContext{cwd.string()};
    return request;
}

TEST(LsAndForall, SameEntriesUnderTheirOwnAction) {
    test::HandWorkspace ws(false);
    ws.declare("mem_a", "libs/a");
    ws.make_member_repo("libs/a");
    ws.lock_from_checkout("mem_a");
    ws.write();

    // Started below the member: the root is found upward from the invocation directory.
    const protocol::LsRequest request = request_from(ws.member_dir("libs/a"));
    auto ls = handle_ls(test::native_services(), "/", request, "op_ls1");
    ASSERT_TRUE(ls) << ls.error().display();
    EXPECT_EQ(ls->envelope.meta.action, protocol::ActionKind::Ls);
    EXPECT_EQ(ls->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
    EXPECT_EQ(ls->envelope.meta.operation_id, "op_ls1");
    EXPECT_TRUE(ls->envelope.members.empty());
    EXPECT_TRUE(ls->envelope.errors.empty());
    ASSERT_TRUE(ls->members);
    ASSERT_EQ(ls->members->size(), 1u);
    EXPECT_EQ(ls->members->front().absolute_path, (ws.root() / "libs/a").string());

    auto forall = resolve_forall_targets(test::native_services(), "/", request, "op_ls1");
    ASSERT_TRUE(forall) << forall.error().display();
    EXPECT_EQ(forall->envelope.meta.action, protocol::ActionKind::Forall);
    EXPECT_EQ(forall->members, ls->members);
}

TEST(LsAndForall, EmptyListingStillAnswersAList) {
    test::HandWorkspace ws(false);
    ws.write_manifest_only();
    auto ls = handle_ls(test::native_services(), ws.root(), request_from(ws.root()), "op_ls1");
    ASSERT_TRUE(ls) << ls.error().display();
    ASSERT_TRUE(ls->members);
    EXPECT_TRUE(ls->members->empty());
}

TEST(LsAndForall, ContextRefusalsComeFirst) {
    test::TempDir nowhere;  // no workspace here: the context must fail before the root is looked for
    protocol::LsRequest request = request_from(nowhere.path());
    request.meta.transport = protocol::TransportOptions{};
    request.meta.transport->ssh_identity = "/keys/id";
    for (auto handler : {&handle_ls, &resolve_forall_targets}) {
        auto refused = handler(test::native_services(), nowhere.path(), request, "op_x");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), model::ErrorCode::UnsupportedOperation);
    }
}

}  // namespace
}  // namespace qvt::commands::membership
