/*
 * Checks how the transport attempts recorded by a git backend reach a caller, in a response meta
 * or attached to an error. The fixture holds one backend with no attempts, one with a single
 * failed clone, and a request context. attach_transport edits a meta in place, while
 * attach_transport_error returns an error whose meta is built from the context. In both, the
 * backend's attempts go before those gathered earlier.
 */
#include <gtest/gtest.h>

#include "commands/framework/transport_observations.hpp"
#include "git/git2_repository.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qvt::commands::framework {
namespace {

using model::ErrorCode;
using protocol::TransportObservation;

// An observation no backend made, standing for one gathered earlier in the command.
TransportObservation earlier(const std::string& path) {
    TransportObservation observation;
    observation.repository_path = path;
    observation.remote = "upstream";
    observation.operation = protocol::TransportOperation::Fetch;
    return observation;
}

// The fixture is built anew for each test, so the clone tried in SetUp is the only attempt that
// `tried` holds.
class TransportAttachment : public ::testing::Test {
protected:
    test::TempDir dir;
    git::Git2Repository quiet = git::Git2Repository::create();
    git::Git2Repository tried = git::Git2Repository::create();
    operation::OperationContext context;

    void SetUp() override {
        test::isolate_git_environment();
        // A clone of a source that does not exist still records its attempt.
        auto cloned = tried.clone_repo("file://" + (dir / "missing.git").string(), (dir / "target").string());
        // The clone has to fail, and a file URL to a missing path does that without a network.
        ASSERT_FALSE(cloned.has_value());
        // attempt() takes the front of the snapshot, so there must be exactly one entry.
        ASSERT_EQ(tried.transport_observations().snapshot().size(), 1U);

        protocol::RequestMeta meta;
        meta.request_id = "r1";
        meta.schema_version = "s1";
        protocol::OperationAttribution attribution;
        attribution.actor = protocol::OperationActor{"alice", std::nullopt, std::nullopt, std::nullopt};
        meta.attribution = attribution;
        // The error tests expect these values back: request id r1, schema version s1, operation id
        // op_r1 and the clone action.
        context = operation::OperationRequest::of(protocol::ActionKind::CloneRepoMember, meta).context("op_r1").value();
    }

    [[nodiscard]] TransportObservation attempt() const { return tried.transport_observations().snapshot().front(); }
};

TEST_F(TransportAttachment, ResponseMetaListsTheBackendsAttemptsBeforeEarlierOnes) {
    EXPECT_EQ(attempt().repository_path, (dir / "target").string());
    EXPECT_EQ(attempt().operation, protocol::TransportOperation::Clone);
    struct Case {
        const git::Git2Repository* backend;
        std::optional<std::vector<TransportObservation>> before;
        std::optional<std::vector<TransportObservation>> after;
    };
    // With nothing to list the field ends as nullopt, even if it came in as an empty list. In the
    // last row the backend's clone goes first, and /a and /b keep their order behind it.
    const std::vector<Case> cases = {
        {&quiet, std::nullopt, std::nullopt},
        {&quiet, std::vector<TransportObservation>{}, std::nullopt},
        {&quiet, std::vector{earlier("/a")}, std::vector{earlier("/a")}},
        {&tried, std::nullopt, std::vector{attempt()}},
        {&tried, std::vector{earlier("/a"), earlier("/b")}, std::vector{attempt(), earlier("/a"), earlier("/b")}},
    };
    for (const Case& c : cases) {
        protocol::ResponseMeta meta;
        meta.message = "kept";
        meta.transport = c.before;
        attach_transport(*c.backend, meta);
        EXPECT_EQ(meta.transport, c.after);
        EXPECT_EQ(meta.message, "kept");
    }
}

// What counts is whether there is any observation to list, from the backend or from a meta the
// error already carries. Here there is none, so the context goes unused: an error without a meta
// gets none, and a carried meta stays equal to what it was.
TEST_F(TransportAttachment, ErrorWithoutAnyAttemptIsReturnedUnchanged) {
    const model::ModelError plain = model::ModelError(ErrorCode::GitCommandFailed, "boom").with_member("mem_a", "a");
    const model::ModelError same = attach_transport_error(quiet, plain, context);
    EXPECT_EQ(protocol::response_meta_of(same), nullptr);
    EXPECT_EQ(same.message(), plain.message());
    EXPECT_EQ(same.member_id(), "mem_a");

    protocol::ResponseMeta carried;
    carried.message = "before";
    const model::ModelError with_meta = protocol::with_response_meta(plain, carried);
    const model::ModelError kept = attach_transport_error(quiet, with_meta, context);
    ASSERT_NE(protocol::response_meta_of(kept), nullptr);
    EXPECT_EQ(*protocol::response_meta_of(kept), carried);
}

TEST_F(TransportAttachment, ErrorGetsAFailedMetaFromTheContext) {
    const model::ModelError plain = model::ModelError(ErrorCode::GitCommandFailed, "boom").with_member("mem_a", "a");
    // Action, status and message all differ from what the new meta should hold, so a value left
    // over from here would show below. Only the transport list is carried on.
    protocol::ResponseMeta stale;
    stale.action = protocol::ActionKind::Push;
    stale.aggregate_status = protocol::AggregateStatus::Ok;
    stale.message = "stale";
    stale.transport = std::vector{earlier("/a")};
    struct Case {
        const git::Git2Repository* backend;
        model::ModelError error;
        std::vector<TransportObservation> listed;
    };
    // In the third row the backend adds nothing, yet the /a carried by the error is enough to have
    // the meta rebuilt from the context.
    const std::vector<Case> cases = {
        {&tried, plain, {attempt()}},
        {&tried, protocol::with_response_meta(plain, stale), {attempt(), earlier("/a")}},
        {&quiet, protocol::with_response_meta(plain, stale), {earlier("/a")}},
    };
    for (const Case& c : cases) {
        const model::ModelError attached = attach_transport_error(*c.backend, c.error, context);
        EXPECT_EQ(attached.code(), ErrorCode::GitCommandFailed);
        EXPECT_EQ(attached.message(), plain.message());
        EXPECT_EQ(attached.member_id(), "mem_a");
        EXPECT_EQ(attached.member_path(), "a");
        const protocol::ResponseMeta* meta = protocol::response_meta_of(attached);
        ASSERT_NE(meta, nullptr);
        EXPECT_EQ(meta->request_id, "r1");
        EXPECT_EQ(meta->schema_version, "s1");
        EXPECT_EQ(meta->operation_id, "op_r1");
        EXPECT_EQ(meta->action, protocol::ActionKind::CloneRepoMember);
        EXPECT_EQ(meta->aggregate_status, protocol::AggregateStatus::Failed);
        // The stale message is dropped, not copied into the rebuilt meta.
        EXPECT_FALSE(meta->message.has_value());
        ASSERT_TRUE(meta->attribution.has_value());
        ASSERT_TRUE(meta->attribution->actor.has_value());
        EXPECT_EQ(meta->attribution->actor->actor_id, "alice");
        EXPECT_EQ(meta->transport, c.listed);
    }
}

}  // namespace
}  // namespace qvt::commands::framework
