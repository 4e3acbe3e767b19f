/*
 * Pins the wire form of errors and the behaviour of the response metadata that can ride on them.
 * QvtError::from turns a ModelError into a wire error, to_cbor lays that out as a map with keys 1
 * to 7, and the hex of the encoded bytes is compared with fixed strings. The reader is then run on
 * good maps and on maps with one altered value. The last two tests leave the wire and check that
 * metadata attached to a ModelError survives copies, and that another kind of attached detail is
 * not taken for it.
 */
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include "support/hex.hpp"

namespace qvt::protocol {
namespace {

using qvt::test::to_hex;

using cbor::Cbor;
using cbor::DecodeError;
using model::ErrorCode;
using model::ModelError;

model::MergeRecordCompatibilityContext context_of(std::string merge_id) {
    model::MergeRecordCompatibilityContext c;
    c.merge_id = std::move(merge_id);
    return c;
}

// The unqualified to_cbor call is resolved by the type of the value, so one helper serves both
// QvtError and the compatibility context.
template <typename T>
std::string wire(const T& value) {
    return to_hex(cbor::encode(to_cbor(value)));
}

struct FromCase {
    std::string name;
    ModelError error;
    std::string bytes;
};

TEST(ProtocolQvtErrorWire, FromModelErrorGoldenBytes) {
    const ModelError only_path =
        ModelError(ErrorCode::UrlSchemeUnavailable, "boom").with_member_fields(std::nullopt, std::string("a"));
    const ModelError only_id =
        ModelError(ErrorCode::InvalidRequest, "x").with_member_fields(std::string("@root"), std::nullopt);
    // The message is empty on purpose: it must travel as the empty text 60, while the absent
    // fields around it travel as null, f6.
    ModelError with_context = ModelError(ErrorCode::MergeRecordUnreadable, "")
                                  .with_record_context({"m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt});

    // Key 6 is the target kind: 00 for the root, 01 for a member, null when neither member field
    // is set. Code 72 is above 23, so it needs the two bytes 18 48, while code 15 fits in 0f. In
    // the root case with_member has already put its prefix into the message, which makes
    // "workspace root '@root' at '.': m" 32 bytes long, hence the head 78 20.
    const FromCase cases[] = {
        // code 72, message, id null, path "a", detail null, Member, no context
        {"only member_path", only_path, "a7 01 18 48 02 64 62 6f 6f 6d 03 f6 04 61 61 05 f6 06 01 07 f6"},
        {"neither member field", ModelError(ErrorCode::Ok, "boom"),
         "a7 01 00 02 64 62 6f 6f 6d 03 f6 04 f6 05 f6 06 f6 07 f6"},
        {"root", ModelError(ErrorCode::DirtyMember, "m").with_member("@root", "."),
         "a7 01 0f 02 78 20 77 6f 72 6b 73 70 61 63 65 20 72 6f 6f 74 20 27 40 72 6f 6f 74 27 20 61 74 20 27 2e 27 "
         "3a 20 6d 03 65 40 72 6f 6f 74 04 61 2e 05 f6 06 00 07 f6"},
        {"@root without its path is a member", only_id, "a7 01 01 02 61 78 03 65 40 72 6f 6f 74 04 f6 05 f6 06 01 07 f6"},
        {"record context", with_context,
         "a7 01 18 2d 02 60 03 f6 04 f6 05 f6 06 f6 07 a5 01 62 6d 31 02 f6 03 f6 04 f6 05 f6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QvtError wire_error = QvtError::from(c.error);
        EXPECT_EQ(wire(wire_error), c.bytes);
        EXPECT_EQ(wire_error.detail, std::nullopt);
        EXPECT_EQ(wire_error.message, c.error.message());
        EXPECT_EQ(wire_error.code, c.error.code());
    }
}

TEST(ProtocolQvtErrorWire, CompatibilityContextGoldenBytes) {
    EXPECT_EQ(wire(model::MergeRecordCompatibilityContext{"m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
              "a5 01 62 6d 31 02 f6 03 f6 04 f6 05 f6");
    // 70000 is 0x11170, too big for two bytes, so it is written as 1a and four bytes. A4 travels
    // as 3.
    const model::MergeRecordCompatibilityContext full{"m1", "qvt.merge-operation/v4", 70000,
                                                      model::MergeRecordRequiredWave::A4, "old"};
    EXPECT_EQ(wire(full),
              "a5 01 62 6d 31 02 76 71 76 74 2e 6d 65 72 67 65 2d 6f 70 65 72 61 74 69 6f 6e 2f 76 34 03 1a 00 01 11 "
              "70 04 03 05 63 6f 6c 64");
    EXPECT_EQ(from_cbor<model::MergeRecordCompatibilityContext>(to_cbor(full)), full);
}

TEST(ProtocolQvtErrorWire, EveryCodeTravelsAsItsPosition) {
    // Codes must stay dense from 0 to error_code_count - 1; inserting one in the middle renumbers
    // those after it on the wire.
    for (std::size_t n = 0; n < model::error_code_count; ++n) {
        QvtError e;
        e.code = static_cast<ErrorCode>(n);
        const Cbor value = to_cbor(e);
        // front() is key 1, the code, because the writer emits its keys in ascending order.
        EXPECT_EQ(value.as_map()->front().second, Cbor::integer(static_cast<std::int64_t>(n)));
        EXPECT_EQ(from_cbor<QvtError>(value), e);
    }
}

TEST(ProtocolQvtErrorWire, ReaderNamesTheEnumerations) {
    const auto with = [](std::int64_t key, Cbor value) {
        Cbor::Map pairs = *to_cbor(QvtError{}).as_map();
        // Key k sits at index k - 1, which holds only while the writer emits keys 1 to 7 in order
        // without gaps.
        pairs.at(static_cast<std::size_t>(key - 1)).second = std::move(value);
        return Cbor::map(std::move(pairs));
    };
    Cbor::Map context = *to_cbor(context_of("m")).as_map();
    // Index 3 is key 4, the required wave. A4 is 3 on the wire, so 4 is refused.
    context.at(3).second = Cbor::integer(4);
    Cbor::Map big_version = *to_cbor(context_of("m")).as_map();
    // 4294967296 is 2 to the power of 32, the smallest value that no longer fits an unsigned
    // 32-bit version; wrapping would turn it into 0.
    big_version.at(2).second = Cbor::integer(4294967296);
    const struct {
        Cbor input;
        DecodeError error;
    } cases[] = {
        {with(1, Cbor::integer(73)), DecodeError::unknown_enum("ErrorCode", 73)},
        {with(1, Cbor::integer(-1)), DecodeError::unknown_enum("ErrorCode", -1)},
        {with(6, Cbor::integer(2)), DecodeError::unknown_enum("TargetKind", 2)},
        {with(7, Cbor::map(context)), DecodeError::unknown_enum("MergeRecordRequiredWave", 4)},
        // The in-memory version is 32 bits wide; a wider wire value is refused, not wrapped.
        {with(7, Cbor::map(big_version)), DecodeError::int_overflow()},
    };
    for (const auto& c : cases) {
        const auto result = from_cbor<QvtError>(c.input);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error) << result.error().debug();
    }
}

TEST(ProtocolResponseMeta, RidesOnAModelErrorThroughCopiesAndChanges) {
    ResponseMeta meta;
    meta.request_id = "r1";
    meta.schema_version = "1";
    meta.operation_id = "op_r1";
    TransportObservation attempt;
    attempt.repository_path = "/repo";
    attempt.remote = "origin";
    meta.transport = std::vector<TransportObservation>{attempt};

    const ModelError plain(ErrorCode::RemoteRejected, "refused");
    EXPECT_EQ(response_meta_of(plain), nullptr);

    // Attaching yields a new error: plain is still without metadata afterwards, so callers must
    // use the returned value.
    const ModelError attached = with_response_meta(plain, meta);
    EXPECT_EQ(response_meta_of(plain), nullptr);
    ASSERT_NE(response_meta_of(attached), nullptr);
    EXPECT_EQ(*response_meta_of(attached), meta);
    EXPECT_EQ(attached.debug(), "ModelError { code: RemoteRejected, message: \"refused\", member_id: None, "
                                "member_path: None, record_context: None, response_meta: Some(..) }");

    ModelError copy = attached;
    // with_member may rewrite the message, as the root case above shows, so this also checks that
    // the metadata outlives a changed copy and that attached keeps its own text.
    copy = std::move(copy).with_member("mem_a", "a");
    ASSERT_NE(response_meta_of(copy), nullptr);
    EXPECT_EQ(response_meta_of(copy)->transport, meta.transport);
    EXPECT_EQ(attached.message(), "refused");

    ResponseMeta later = meta;
    later.operation_id = "op_r2";
    // Attaching a second time replaces the metadata in the result, and the error it started from
    // still reports op_r1.
    const ModelError replaced = with_response_meta(attached, later);
    EXPECT_EQ(response_meta_of(replaced)->operation_id, "op_r2");
    EXPECT_EQ(response_meta_of(attached)->operation_id, "op_r1");
}

TEST(ProtocolResponseMeta, OtherDetailsAreNotResponseMeta) {
    // The detail slot is filled but holds another type, so testing it for null would not be
    // enough: response_meta_of has to check what the detail really is.
    struct Other : model::ErrorDetail {};
    const ModelError error = ModelError(ErrorCode::InternalError, "x").with_detail(std::make_shared<const Other>());
    EXPECT_EQ(response_meta_of(error), nullptr);
}

}  // namespace
}  // namespace qvt::protocol
