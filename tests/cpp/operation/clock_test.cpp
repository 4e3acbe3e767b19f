#include "operation/clock.hpp"
#include "protocol/request_meta.hpp"

#include <gtest/gtest.h>

namespace qvt::operation {
namespace {

static_assert(Clock<SystemClock>);
static_assert(IdProvider<OperationScopedIds>);

TEST(OperationScopedIds, NumbersFromOneWithAtLeastFourDigits) {
    OperationScopedIds ids("op_1");
    EXPECT_EQ(ids.next_id("merge").display(), "merge_op_1_0001");
    EXPECT_EQ(ids.next_id("merge").display(), "merge_op_1_0002");
    for (int i = 3; i < 10'000; ++i) {
        (void)ids.next_id("x");
    }
    EXPECT_EQ(ids.next_id("merge").display(), "merge_op_1_10000");
}

TEST(OperationScopedIds, ReplacesEachNonPortableCharacterOnce) {
    // 'é' is two bytes and one character: one underscore.
    EXPECT_EQ(OperationScopedIds("op_\xC3\xA9/x y.z-w").scope(), "op___x_y.z-w");
}

TEST(SystemClock, ReadsMillisecondsSinceTheEpoch) {
    const std::int64_t now = SystemClock{}.now_ms();
    EXPECT_GT(now, 1'600'000'000'000);  // after 2020
}

TEST(SignatureTime, FloorsNegativeMilliseconds) {
    struct Case {
        std::int64_t ms;
        std::int64_t seconds;
    };
    for (const Case c : {Case{-1500, -2}, Case{-1000, -1}, Case{-1, -1}, Case{0, 0}, Case{999, 0}, Case{1500, 1}}) {
        EXPECT_EQ(protocol::signature_seconds(c.ms), c.seconds) << c.ms;
    }
}

}  // namespace
}  // namespace qvt::operation
