// The strict merge-record loader, the header reader over what it loads, and scalar resolution.
// The first byte picks how the rest is taken: as a whole merge-record text, or as one scalar
// with a style and a tag (the resolver sees texts the loader never hands it, such as numbers
// near the 64-bit limits written in any base).

#include "check.hpp"

#include "merge_record/header.hpp"
#include "yaml/scalar.hpp"
#include "yaml/strict.hpp"
#include "yaml/value.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace {

namespace yaml = qvt::yaml;

constexpr std::array<std::optional<std::string_view>, 8> tags{
    std::nullopt,
    "tag:yaml.org,2002:str",
    "tag:yaml.org,2002:int",
    "tag:yaml.org,2002:float",
    "tag:yaml.org,2002:bool",
    "tag:yaml.org,2002:null",
    "!local",
    "tag:example.com,2000:app",
};

void load_record(std::string_view text) {
    const auto root = yaml::parse_strict_yaml(text);
    if (!root) {
        return;
    }
    QVT_FUZZ_CHECK(root->kind == yaml::ValueKind::Mapping);
    const auto header = qvt::merge_record::read_merge_record_header(*root);
    if (header) {
        (void)qvt::merge_record::classify_merge_record_header(*header);
    }
}

void resolve_scalar(std::uint8_t how, std::string_view text) {
    const auto style = static_cast<yaml::ScalarStyle>(1 + (how & 0x7) % 5);
    const auto tag = tags[(how >> 3) % tags.size()];
    (void)yaml::parse_scalar(text, style, tag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 0x80) == 0) {
        load_record(rest);
    } else {
        resolve_scalar(data[0], rest);
    }
    return 0;
}
