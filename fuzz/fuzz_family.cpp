// The local family files: the family index (v1 or v2), the family pointer and the allocation
// marker. The first byte picks the file ('0' index, '1' pointer, '2' marker, by its value modulo
// 3), the rest is the file's text. A file that reads must write, and what it writes must read
// back equal and write again to the same text.

#include "check.hpp"

#include "family/files.hpp"
#include "family/model.hpp"

#include <string>
#include <string_view>

namespace {

namespace family = qvt::family;

void index(std::string_view text) {
    const auto view = family::decode_index(text);
    if (!view) {
        QVT_FUZZ_CHECK(!view.error().empty());
        return;
    }
    const auto written = family::encode_index(*view);
    QVT_FUZZ_CHECK(written.has_value());
    const auto again = family::decode_index(*written);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(*again == *view);
    const auto rewritten = family::encode_index(*again);
    QVT_FUZZ_CHECK(rewritten.has_value());
    QVT_FUZZ_CHECK(*rewritten == *written);
}

// The pointer and the marker keep their ids as text; only a non-blank id can be written.
void pointer(std::string_view text) {
    const auto file = family::decode_pointer(text);
    if (!file) {
        QVT_FUZZ_CHECK(!file.error().empty());
        return;
    }
    QVT_FUZZ_CHECK(file->schema == family::pointer_schema);
    const auto id = family::FamilyId::make(file->family_id);
    if (!id) {
        return;
    }
    const auto written = family::encode_pointer(*id, file->root_path);
    QVT_FUZZ_CHECK(written.has_value());
    const auto again = family::decode_pointer(*written);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(again->family_id == file->family_id && again->root_path == file->root_path);
    QVT_FUZZ_CHECK(family::encode_pointer(*id, again->root_path) == written);
}

void marker(std::string_view text) {
    const auto file = family::decode_marker(text);
    if (!file) {
        QVT_FUZZ_CHECK(!file.error().empty());
        return;
    }
    QVT_FUZZ_CHECK(file->schema == family::marker_schema);
    const auto id = family::FamilyId::make(file->family_id);
    const auto allocation = family::AllocationId::make(file->allocation_id);
    if (!id || !allocation) {
        return;
    }
    const auto written = family::encode_marker(*id, *allocation);
    QVT_FUZZ_CHECK(written.has_value());
    const auto again = family::decode_marker(*written);
    QVT_FUZZ_CHECK(again.has_value());
    QVT_FUZZ_CHECK(again->family_id == file->family_id && again->allocation_id == file->allocation_id);
    QVT_FUZZ_CHECK(family::encode_marker(*id, *allocation) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            index(text);
            break;
        case 1:
            pointer(text);
            break;
        default:
            marker(text);
            break;
    }
    return 0;
}
