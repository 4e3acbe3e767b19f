// The readings of an archived merge record, v1 or legacy v0: the full one (validated, projected,
// with its rows and cleanup worklist), the light one the store's archived read and gc use, and
// the legacy reader on any tree. The whole input is the record's text. The full reading is asked
// for the merge the record names and for another one, which it must refuse; it refuses only
// with the archive's two errors. The light reading of a v1 record agrees with the open-record
// decoder, which runs the same body stages.

#include "check.hpp"

#include "merge_record/archive/common.hpp"
#include "merge_record/archive/decode.hpp"
#include "merge_record/decode.hpp"
#include "merge_record/header.hpp"
#include "merge_record/v0/record.hpp"
#include "merge_record/v1/record.hpp"
#include "model/error.hpp"
#include "yaml/strict.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace merge_record = qvt::merge_record;
namespace archive = qvt::merge_record::archive;

// Whether the record was accepted.
bool full_reading(std::string_view bytes, const std::string& merge_id) {
    const auto decoded = archive::decode_archived(bytes, merge_id);
    if (decoded) {
        return true;
    }
    const auto& error = decoded.error();
    QVT_FUZZ_CHECK(error.code() == qvt::model::ErrorCode::ArchivedRecordUnreadable ||
                   error.code() == qvt::model::ErrorCode::UnsupportedRecordVersion);
    QVT_FUZZ_CHECK(!error.message().empty());
    if (error.code() == qvt::model::ErrorCode::ArchivedRecordUnreadable) {
        QVT_FUZZ_CHECK(error.message().starts_with("archived merge record '" + merge_id + "' is unreadable: "));
    }
    return false;
}

void light_reading(std::string_view bytes, const qvt::yaml::Value* tree, const std::optional<std::string>& merge_id) {
    const auto view = archive::decode_archived_common(bytes);
    if (view) {
        QVT_FUZZ_CHECK(view->record.schema == view->header.schema);
        QVT_FUZZ_CHECK(view->record.record_schema_version == view->header.record_schema_version);
        QVT_FUZZ_CHECK(merge_id.has_value() && view->record.merge_id == *merge_id);
    }
    if (tree == nullptr) {
        QVT_FUZZ_CHECK(!view.has_value());
        return;
    }
    const auto header = merge_record::read_merge_record_header(*tree);
    if (!header) {
        return;
    }
    const auto version = merge_record::classify_merge_record_header(*header);
    if (version && *version == merge_record::SupportedRecordVersion::V1) {
        // Past the header, both readers run the v1 body stages on the same tree.
        QVT_FUZZ_CHECK(merge_record::decode_production_v1(bytes).has_value() == view.has_value());
    }
}

void legacy_reader(const qvt::yaml::Value& tree) {
    const auto record = merge_record::v0::MergeOperationRecordV0::deserialize(tree);
    if (!record) {
        QVT_FUZZ_CHECK(!record.error().message.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto tree = qvt::yaml::parse_strict_yaml(bytes);
    std::optional<std::string> merge_id;
    if (tree) {
        if (const auto* named = tree->find("merge_id"); named != nullptr && named->kind == qvt::yaml::ValueKind::String) {
            merge_id = named->string;
        }
        legacy_reader(*tree);
    }
    (void)full_reading(bytes, merge_id.value_or("merge-1"));
    if (merge_id) {
        QVT_FUZZ_CHECK(!full_reading(bytes, *merge_id + "-other"));
    }
    light_reading(bytes, tree ? &*tree : nullptr, merge_id);
    return 0;
}
