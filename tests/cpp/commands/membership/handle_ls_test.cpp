/*
 * Checks that the listing command and the resolution of forall targets give the same entries, read
 * errors and refusals, and differ in the action they report. Both handlers have the same
 * signature, so some tests loop over pointers to them. The workspaces are written by hand, and the
 * request carries the directory from which the root is searched.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "support/fs_fault.hpp"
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
    // The start directory passed here is "/", which is not the workspace, so the entry can only be
    // found through the invocation directory in the request.
    auto ls = handle_ls(test::native_services(), "/", request, "op_ls1");
    ASSERT_TRUE(ls) << ls.error().display();
    EXPECT_EQ(ls->envelope.meta.action, protocol::ActionKind::Ls);
    EXPECT_EQ(ls->envelope.meta.aggregate_status, protocol::AggregateStatus::Ok);
    EXPECT_EQ(ls->envelope.meta.operation_id, "op_ls1");
    // The listed entries travel in the response's own members list; the envelope's member rows
    // stay empty for this command.
    EXPECT_TRUE(ls->envelope.members.empty());
    EXPECT_TRUE(ls->envelope.errors.empty());
    ASSERT_TRUE(ls->members);
    ASSERT_EQ(ls->members->size(), 1u);
    EXPECT_EQ(ls->members->front().absolute_path, (ws.root() / "libs/a").string());

    auto forall = resolve_forall_targets(test::native_services(), "/", request, "op_ls1");
    ASSERT_TRUE(forall) << forall.error().display();
    EXPECT_EQ(forall->envelope.meta.action, protocol::ActionKind::Forall);
    // Compares the whole entries and not just their number, so a field filled by only one of the
    // handlers would show up.
    EXPECT_EQ(forall->members, ls->members);
}

// The listing reads the manifest and the lock through the filesystem service it is given, not one
// of its own: a read the service fails is the command's error, and nothing is listed.
TEST(LsAndForall, ReadsGoThroughTheGivenFilesystemService) {
    test::HandWorkspace ws(false);
    ws.declare("mem_a", "libs/a");
    ws.make_member_repo("libs/a");
    ws.lock_from_checkout("mem_a");
    ws.write();
    struct Case {
        const char* name;
        std::size_t opens_before;  // the manifest is opened first, the lock second
        model::ErrorCode code;
    };
    // The same EIO gives different codes depending on the document. With 0 opens let through, the
    // manifest fails and the code is ManifestInvalid; with 1, the manifest is read, the lock fails
    // and the code stays IoError.
    for (const Case& c : {Case{"manifest", 0, model::ErrorCode::ManifestInvalid},
                          Case{"lock", 1, model::ErrorCode::IoError}}) {
        SCOPED_TRACE(c.name);
        for (auto handler : {&handle_ls, &resolve_forall_targets}) {
            // Made anew for each handler because the count of opens belongs to the fault file
            // system; a reused one would fail at the wrong open.
            const auto faults = test::FaultFileSystem::create();
            faults->fail("open_file_at", filesystem::IoError::from_os(EIO), c.opens_before);
            auto failed = handler(test::services_over(faults, nullptr), ws.root(), request_from(ws.root()), "op_ls1");
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().code(), c.code) << failed.error().display();
            // EIO is number 5, so this shows that the cause from the operating system survives in
            // the message even where the code was changed to ManifestInvalid.
            EXPECT_NE(failed.error().message().find("(os error 5)"), std::string::npos) << failed.error().display();
        }
    }
    // The same workspace with no fault armed lists its member, which ties the failures above to
    // the injected error.
    auto listed = handle_ls(test::services_over(test::FaultFileSystem::create(), nullptr), ws.root(),
                            request_from(ws.root()), "op_ls1");
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_TRUE(listed->members);
    EXPECT_EQ(listed->members->size(), 1U);
}

TEST(LsAndForall, EmptyListingStillAnswersAList) {
    test::HandWorkspace ws(false);
    ws.write_manifest_only();
    auto ls = handle_ls(test::native_services(), ws.root(), request_from(ws.root()), "op_ls1");
    ASSERT_TRUE(ls) << ls.error().display();
    // The list must be present though empty: callers can then tell a workspace without members
    // from a response without a list.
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
        // Had the search for the root come first, the error would have been about the workspace
        // that is not there, not about the transport option.
        EXPECT_EQ(refused.error().code(), model::ErrorCode::UnsupportedOperation);
    }
}

}  // namespace
}  // namespace qvt::commands::membership
