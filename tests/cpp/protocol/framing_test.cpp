/*
 * Tests the layer between raw bytes and typed messages: name checks for requests and responses,
 * decoding into a message and encoding from one. Decoding runs in two stages with different
 * errors. Bytes that are not acceptable CBOR give one fixed text, while a well-formed value that
 * does not fit the message gives the caller's label followed by the reader's debug form. Faults
 * raised inside a reader or writer come back as an error with just the label.
 */
#include "protocol/framing.hpp"

#include "sample_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvt::protocol::framing {
namespace {

using protocol::test::Exploding;
using protocol::test::HoldsExploding;
using protocol::test::Sample;

cbor::Bytes bytes_of(const cbor::Cbor& value) { return cbor::encode(value); }

cbor::Bytes sample_bytes() { return bytes_of(protocol::to_cbor(Sample{})); }

// The sample's map with key `key` replaced.
cbor::Bytes sample_with(std::int64_t key, cbor::Cbor value) {
    cbor::Cbor::Map pairs = *protocol::to_cbor(Sample{}).as_map();
    // Relies on the sample's keys running from 1 without gaps, so key 5 is at index 4; at() throws
    // if the key is beyond the map.
    pairs.at(static_cast<std::size_t>(key - 1)).second = std::move(value);
    return bytes_of(cbor::Cbor::map(std::move(pairs)));
}

TEST(ProtocolCodecGlue, MessageNameChecksCompareBytes) {
    EXPECT_TRUE(require_request("status", "StatusRequest", "StatusRequest").has_value());
    EXPECT_TRUE(require_response("status", "StatusResponse", "StatusResponse").has_value());
    // The name is neither trimmed nor case-folded, and it is echoed as received: the trailing
    // space here, and the empty name below, show up unchanged after "got ".
    EXPECT_EQ(require_request("status", "StatusRequest ", "StatusRequest").error().message,
              "status expects StatusRequest, got StatusRequest ");
    EXPECT_EQ(require_request("status", "statusrequest", "StatusRequest").error().message,
              "status expects StatusRequest, got statusrequest");
    EXPECT_EQ(require_response("status", "StatusRequest", "StatusResponse").error().message,
              "status returns StatusResponse, got StatusRequest");
    EXPECT_EQ(require_response("log", "", "LogResponse").error().message, "log returns LogResponse, got ");
}

TEST(ProtocolCodecGlue, MalformedBytesAreOneFixedError) {
    cbor::Bytes trailing = sample_bytes();
    // 00 is a complete CBOR integer by itself, so this input is a valid map followed by a second
    // item. The decoder must consume the whole input, not stop after the first item.
    trailing.push_back(0x00);
    const cbor::Bytes cases[] = {
        {},
        trailing,
        {0xc0, 0xa0},        // tagged item
        {0xbf, 0x01, 0x02, 0xff},  // indefinite-length map
        {0x62, 0xc3, 0x28},  // invalid UTF-8
    };
    for (const auto& bytes : cases) {
        // Googletest allows one stderr capture at a time, so it is ended before the first ASSERT;
        // an early return with the capture still open would break the next one.
        testing::internal::CaptureStderr();
        const auto value = decode_cbor(bytes);
        const auto message = decode_message<Sample>(bytes, "decode Sample");
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().message, "decode CBOR failed");
        ASSERT_FALSE(message.has_value());
        EXPECT_EQ(message.error().message, "decode CBOR failed");
        // The reason is dropped, not printed: the core never writes to stderr.
        EXPECT_EQ(diagnostic, "");
    }
}

TEST(ProtocolCodecGlue, DecodeMessageReportsTheDebugFormUnderItsLabel) {
    // Fields are read in key order: {} stops at key 1, while a map holding just key 1 gets past it
    // and stops at key 2. Errors from nested values carry no path, so a bad label inside key 6
    // reads simply as a wrong text.
    const struct {
        cbor::Bytes bytes;
        std::string message;
    } cases[] = {
        {bytes_of(cbor::Cbor::array({})), "decode Sample failed: WrongType { expected: \"map\" }"},
        {bytes_of(cbor::Cbor::map({})), "decode Sample failed: MissingKey(1)"},
        {bytes_of(cbor::Cbor::map({{1, cbor::Cbor::text("")}})), "decode Sample failed: MissingKey(2)"},
        {sample_with(5, cbor::Cbor::integer(3)), "decode Sample failed: UnknownEnum { enum_name: \"Colour\", value: 3 }"},
        {sample_with(6, cbor::Cbor::map({{1, cbor::Cbor::integer(1)}, {2, cbor::Cbor::integer(1)}})),
         "decode Sample failed: WrongType { expected: \"text\" }"},
        {sample_with(6, cbor::Cbor::null()), "decode Sample failed: WrongType { expected: \"map\" }"},
    };
    for (const auto& c : cases) {
        const auto result = decode_message<Sample>(c.bytes, "decode Sample");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST(ProtocolCodecGlue, DecodeAndEncodeRoundTrip) {
    Sample s;
    s.text = "t";
    s.counts = {-1};
    const auto bytes = encode_message("encode Sample", s);
    ASSERT_TRUE(bytes.has_value());
    // encode_message adds no framing of its own: its output is exactly the encoded map.
    EXPECT_EQ(*bytes, bytes_of(protocol::to_cbor(s)));
    const auto back = decode_message<Sample>(*bytes, "decode Sample");
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, s);
}

TEST(ProtocolCodecGlue, FaultsInsideReadersAndWritersBecomeLabelledErrors) {
    // The input is well-formed and has the required key 1, so the failure comes from the field's
    // reader and not from the CBOR stage.
    const auto decoded = decode_message<HoldsExploding>(bytes_of(cbor::Cbor::map({{1, cbor::Cbor::null()}})),
                                                        "decode HoldsExploding");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "decode HoldsExploding failed");

    const auto encoded = encode_message("encode accepted response", HoldsExploding{});
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().message, "encode accepted response failed");
}

}  // namespace
}  // namespace qvt::protocol::framing
