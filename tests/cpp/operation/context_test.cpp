#include "operation/context.hpp"

#include <gtest/gtest.h>

namespace qvt::operation {
namespace {

using model::ErrorCode;
using protocol::ActionKind;

protocol::RequestMeta meta_with(std::optional<protocol::TransportOptions> transport = std::nullopt) {
    protocol::RequestMeta meta;
    meta.request_id = "r1";
    meta.schema_version = "schema-7";
    meta.transport = std::move(transport);
    return meta;
}

protocol::TransportOptions default_identity() {
    protocol::TransportOptions options;
    options.ssh_identity = "/keys/id";
    return options;
}

protocol::TransportOptions remote_identity() {
    protocol::TransportOptions options;
    options.remote_ssh_identities.push_back(protocol::RemoteSshIdentity{"origin", "/keys/id"});
    return options;
}

protocol::TransportOptions scheme_only() {
    protocol::TransportOptions options;
    options.url_scheme = protocol::UrlScheme::Ssh;
    return options;
}

constexpr const char* long_refusal =
    "SSH identity options require a network operation; this operation does not use network credentials";

TEST(OperationRequest, SshIdentityOptionsOnlyWhereTheNetworkIsUsed) {
    struct Case {
        const char* name;
        OperationRequest request;
        bool accepted;
    };
    const Case cases[] = {
        {"status with default identity", OperationRequest::of(ActionKind::Status, meta_with(default_identity())), false},
        {"status with scheme only", OperationRequest::of(ActionKind::Status, meta_with(scheme_only())), true},
        {"status with empty options", OperationRequest::of(ActionKind::Status, meta_with(protocol::TransportOptions{})), true},
        {"push with identity", OperationRequest::of(ActionKind::Push, meta_with(default_identity())), true},
        {"clone repo member", OperationRequest::of(ActionKind::CloneRepoMember, meta_with(remote_identity())), true},
        {"materialize branch", OperationRequest::materialize(meta_with(remote_identity()), 5), false},
        {"materialize lock", OperationRequest::materialize(meta_with(remote_identity()), 0), true},
        {"tag 1 without remote", OperationRequest::tag(meta_with(default_identity()), 1, false), false},
        {"tag 1 with remote", OperationRequest::tag(meta_with(default_identity()), 1, true), true},
        {"tag 4 with remote", OperationRequest::tag(meta_with(default_identity()), 4, true), true},
        {"tag 2", OperationRequest::tag(meta_with(default_identity()), 2, false), true},
        {"tag 0 with remote", OperationRequest::tag(meta_with(default_identity()), 0, true), false},
        {"merge", OperationRequest::of(ActionKind::Merge, meta_with(default_identity())), false},
    };
    for (const Case& c : cases) {
        const auto context = c.request.context("op_r1");
        EXPECT_EQ(context.has_value(), c.accepted) << c.name;
        if (!c.accepted && !context) {
            EXPECT_EQ(context.error().code(), ErrorCode::UnsupportedOperation) << c.name;
            EXPECT_EQ(context.error().message(), long_refusal) << c.name;
        }
    }
}

TEST(OperationContext, DirectCallersGetTheShortRefusal) {
    const auto context = OperationContext::from_meta("op_r1", meta_with(default_identity()), ActionKind::Status);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().code(), ErrorCode::UnsupportedOperation);
    EXPECT_EQ(context.error().message(), "SSH identity options require a network operation");

    const auto envelope =
        response_envelope_for("op_r1", meta_with(remote_identity()), protocol::AggregateStatus::Ok, {});
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().message(), "SSH identity options require a network operation");
}

TEST(OperationContext, ExplicitOperandActionsRefuseASelection) {
    protocol::Selection all;
    all.all = true;
    protocol::Selection excluding;
    excluding.exclude.push_back("mem_a");
    protocol::Selection nothing;
    nothing.all = false;

    const auto refused = validate_structural_selection(ActionKind::CreateWorkspace, all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
    EXPECT_EQ(refused.error().message(), "CreateWorkspace uses its explicit operands and does not accept target selection");
    EXPECT_FALSE(validate_structural_selection(ActionKind::CloneRepoMember, excluding));
    EXPECT_TRUE(validate_structural_selection(ActionKind::CreateRepo, nothing));
    EXPECT_TRUE(validate_structural_selection(ActionKind::CreateRepo, std::nullopt));
    EXPECT_TRUE(validate_structural_selection(ActionKind::Ls, all));

    protocol::RequestMeta meta = meta_with();
    meta.selection = all;
    const auto context = OperationRequest::of(ActionKind::ListSnapshots, meta).context("op_r1");
    EXPECT_EQ(context.error().message(), "ListSnapshots uses its explicit operands and does not accept target selection");
}

TEST(OperationContext, KeepsTheMetadataItEchoes) {
    for (const auto& [dry_run, expected] : {std::pair{std::optional<bool>{}, false},
                                            std::pair{std::optional<bool>{false}, false},
                                            std::pair{std::optional<bool>{true}, true}}) {
        protocol::RequestMeta meta = meta_with();
        meta.dry_run = dry_run;
        const auto context = OperationContext::from_meta("op_r1", meta, ActionKind::Ls);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->dry_run, expected);
        EXPECT_EQ(context->operation_id, "op_r1");
        EXPECT_EQ(context->request_id, "r1");
        EXPECT_EQ(context->schema_version, "schema-7");
        EXPECT_EQ(context->action, ActionKind::Ls);
        EXPECT_FALSE(context->attribution);
    }
}

TEST(OperationContext, ValidatesTheAttribution) {
    protocol::RequestMeta meta = meta_with();
    meta.attribution = protocol::OperationAttribution{protocol::OperationActor{" ", {}, {}, {}},
                                                      protocol::GitObjectIdentity{"", "a@b", {}, {}}, {}, {}};
    const auto refused = OperationContext::from_meta("op_r1", meta, ActionKind::Commit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidRequest);
    // Only the first violation is reported: the actor's.
    EXPECT_EQ(refused.error().message(), "actor.actor_id must not be empty");

    const protocol::OperationAttribution valid{protocol::OperationActor{"alice", "Alice", {}, "ci"},
                                               protocol::GitObjectIdentity{"Alice", "a@example.org", -1500, 60},
                                               {}, "cred-1"};
    meta.attribution = valid;
    const auto context = OperationContext::from_meta("op_r1", meta, ActionKind::Commit);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->wire_attribution(), valid);
}

TEST(ResponseEnvelope, BuiltFromTheContext) {
    protocol::RequestMeta meta = meta_with();
    meta.attribution = protocol::OperationAttribution{protocol::OperationActor{"alice", {}, {}, {}}, {}, {}, {}};
    const auto context = OperationContext::from_meta("op_r1", meta, ActionKind::Status);
    protocol::MemberResponse row;
    row.member_id = "mem_a";
    const protocol::ResponseEnvelope envelope =
        response_envelope(*context, protocol::AggregateStatus::Dirty, {row});
    EXPECT_EQ(envelope.meta.request_id, "r1");
    EXPECT_EQ(envelope.meta.schema_version, "schema-7");
    EXPECT_EQ(envelope.meta.action, ActionKind::Status);
    EXPECT_EQ(envelope.meta.aggregate_status, protocol::AggregateStatus::Dirty);
    EXPECT_EQ(envelope.meta.operation_id, "op_r1");
    EXPECT_EQ(envelope.meta.attribution, meta.attribution);
    EXPECT_FALSE(envelope.meta.message || envelope.meta.transport);
    EXPECT_EQ(envelope.members.size(), 1U);
    EXPECT_TRUE(envelope.errors.empty());

    protocol::QvtError error;
    error.message = "x";
    const auto merge = response_envelope_for("op_r1", meta, protocol::AggregateStatus::Failed, {error});
    ASSERT_TRUE(merge);
    EXPECT_EQ(merge->meta.action, ActionKind::Merge);
    EXPECT_TRUE(merge->members.empty());
    EXPECT_EQ(merge->errors.size(), 1U);
}

}  // namespace
}  // namespace qvt::operation
