// The module's commit-history readers: records come back encoded, with the state tokens and the
// failed-operation error of the read.

#include "protocol/framing.hpp"
#include "native/log_outputs.hpp"

#include <gtest/gtest.h>

namespace qvt::native {
namespace {

protocol::LogOutputRecord record(const std::string& member) {
    protocol::LogOutputRecord out;
    out.kind = protocol::LogOutputRecordKind::Degradation;
    out.degradation = protocol::LogDegradation{member, "m", protocol::SourceKind::Git,
                                               protocol::LogDegradationReason::NotGitMember, {},
                                               "commit history supports Git members only"};
    return out;
}

TEST(LogOutputs, ReadsEncodedRecordsThenEof) {
    auto created = log_outputs::registry().create();
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->spool->append(record("mem_a")));
    ASSERT_TRUE(created->spool->append(record("mem_b")));
    ASSERT_TRUE(created->spool->seal());

    const auto first = log_outputs::read(created->log_id, {}, 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->records.size(), 1U);
    EXPECT_EQ(first->records[0], *protocol::framing::encode_message("encode LogOutputRecord", record("mem_a")));
    EXPECT_EQ(first->state, "data");

    const auto rest = log_outputs::read(created->log_id, first->cursor, {});
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->records.size(), 1U);
    EXPECT_EQ(rest->records[0], *protocol::framing::encode_message("encode LogOutputRecord", record("mem_b")));
    EXPECT_EQ(rest->state, "data");

    const auto end = log_outputs::read(created->log_id, rest->cursor, {});
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->records.empty());
    EXPECT_EQ(end->cursor, rest->cursor);
    EXPECT_EQ(end->state, "eof");
    log_outputs::release(created->log_id);
}

TEST(LogOutputs, FailuresAreModelErrorsAndReleaseIsIdempotent) {
    auto created = log_outputs::registry().create();
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->spool->seal());

    const auto zero = log_outputs::read(created->log_id, {}, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, error::Kind::Model);
    ASSERT_TRUE(zero.error().model_error);
    EXPECT_EQ(zero.error().model_error->code(), model::ErrorCode::InvalidRequest);
    EXPECT_EQ(zero.error().model_error->message(), "commit-log read max_records must be positive");

    log_outputs::release(created->log_id);
    log_outputs::release(created->log_id);
    const auto gone = log_outputs::read(created->log_id, {}, {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, error::Kind::Model);
    EXPECT_EQ(gone.error().model_error->message(), "unknown commit-log output log '" + created->log_id + "'");
}

}  // namespace
}  // namespace qvt::native
