// Decoding an open v1 merge record from its bytes, and the unknown-field extraction on any tree
// the strict loader yields. A record that decodes must pass validation again, and its rewrite
// (the record written out with its unknown fields put back) must decode to the same record,
// canonical form and unknown fields. A refused record names the stage that refused it, and the
// error its reader shows has a message.

#include "check.hpp"

#include "merge_record/canonical.hpp"
#include "merge_record/compatibility_errors.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/unknown_fields/extract.hpp"
#include "merge_record/unknown_fields/manifest.hpp"
#include "merge_record/v1/record.hpp"
#include "merge_record/v1/validate.hpp"
#include "yaml/strict.hpp"

#include <filesystem>
#include <string_view>
#include <variant>

namespace {

namespace merge_record = qvt::merge_record;
namespace v1 = qvt::merge_record::v1;

bool is_v1_header(const merge_record::MergeRecordHeader& header) {
    return header.schema == v1::record_schema && header.record_schema_version == v1::record_schema_version;
}

// Each stage's own account of the refusal is not empty, and the stages past the header only
// ever see a v1 header.
struct RefusalHasCause {
    bool operator()(const merge_record::RecordDecodeError::Raw&) const { return true; }
    bool operator()(const merge_record::RecordDecodeError::Header& header) const {
        if (const auto* malformed = std::get_if<merge_record::HeaderClassificationError::Malformed>(&header.error.value)) {
            return !malformed->reason.message().empty();
        }
        return true;
    }
    bool operator()(const merge_record::RecordDecodeError::Body& body) const {
        // A v0 record reaches the body stage only to be turned away.
        return !body.detail.empty() &&
               (is_v1_header(body.header) || body.detail == merge_record::v0_given_to_v1_decoder);
    }
    bool operator()(const merge_record::RecordDecodeError::Validation& validation) const {
        return !validation.error.message().empty() && is_v1_header(validation.header);
    }
    bool operator()(const merge_record::RecordDecodeError::UnknownFields& unknown) const {
        return !unknown.error.empty() && is_v1_header(unknown.header);
    }
};

void refused(const merge_record::RecordDecodeError& error) {
    QVT_FUZZ_CHECK(std::visit(RefusalHasCause{}, error.value));
    const auto shown = merge_record::compatibility_errors::decode_error(
        std::filesystem::path("/w/.qvt/merge/merge-1.yaml"), "merge-1", false, error);
    QVT_FUZZ_CHECK(!shown.message().empty());
}

void decode(std::string_view bytes) {
    auto decoded = merge_record::decode_production_v1(bytes);
    if (!decoded) {
        refused(decoded.error());
        return;
    }
    QVT_FUZZ_CHECK(is_v1_header(decoded->header));
    auto again = v1::validate_v1_record(decoded->record);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(merge_record::CanonicalMergeRecord::from(std::move(*again)) == decoded->canonical);

    qvt::yaml::Value rewritten = decoded->record.serialize();
    const auto kept =
        merge_record::unknown_fields::UnknownFieldManifest::apply_surviving(decoded->unknown_fields, rewritten);
    QVT_FUZZ_CHECK(kept.has_value());
    QVT_FUZZ_CHECK(*kept == decoded->unknown_fields);
    const auto redecoded = merge_record::decode_v1_body(rewritten, decoded->header);
    QVT_FUZZ_CHECK(redecoded.has_value());
    QVT_FUZZ_CHECK(redecoded->record == decoded->record);
    QVT_FUZZ_CHECK(redecoded->canonical == decoded->canonical);
    QVT_FUZZ_CHECK(redecoded->unknown_fields == decoded->unknown_fields);
}

// The extraction walks trees that validation never saw; it must refuse what it cannot walk
// rather than fail, and say why.
void extract(std::string_view bytes) {
    const auto tree = qvt::yaml::parse_strict_yaml(bytes);
    if (!tree) {
        return;
    }
    for (const auto& manifest :
         {merge_record::unknown_fields::extract_v1(*tree), merge_record::unknown_fields::extract_v0(*tree)}) {
        if (!manifest) {
            QVT_FUZZ_CHECK(!manifest.error().detail.empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 0x80) == 0) {
        decode(bytes);
    } else {
        extract(bytes);
    }
    return 0;
}
