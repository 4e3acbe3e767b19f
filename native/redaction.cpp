/*
 * Masks URL passwords in encoded CBOR and in model errors. Bytes pass up to three steps of rising
 * cost: a raw scan, a decode with a search, and a rebuild with a fresh encoding; the first two can
 * end the work and hand back the input unchanged.
 */
#include "native/redaction.hpp"

#include "base/url_credentials.hpp"
#include "cbor/cbor.hpp"

#include <algorithm>
#include <string_view>

namespace qvt::native::redaction {
namespace {

// Looks at texts, array items and map values, at any depth. masked_value must visit the same
// places, since it runs only when this search finds something.
bool holds_password(const cbor::Cbor& value) {
    if (const std::string* text = value.as_text()) {
        return base::holds_url_password(*text);
    }
    if (const cbor::Cbor::Array* items = value.as_array()) {
        return std::ranges::any_of(*items, holds_password);
    }
    if (const cbor::Cbor::Map* entries = value.as_map()) {
        return std::ranges::any_of(*entries, [](const auto& entry) { return holds_password(entry.second); });
    }
    return false;
}

cbor::Cbor masked_value(const cbor::Cbor& value) {
    if (const std::string* text = value.as_text()) {
        return cbor::Cbor::text(base::redact_url_passwords(*text));
    }
    if (const cbor::Cbor::Array* items = value.as_array()) {
        cbor::Cbor::Array out;
        out.reserve(items->size());
        for (const cbor::Cbor& item : *items) {
            out.push_back(masked_value(item));
        }
        return cbor::Cbor::array(std::move(out));
    }
    if (const cbor::Cbor::Map* entries = value.as_map()) {
        cbor::Cbor::Map out;
        out.reserve(entries->size());
        for (const auto& [key, item] : *entries) {
            out.emplace_back(key, masked_value(item));
        }
        return cbor::Cbor::map(std::move(out));
    }
    return value;
}

// A cheap look at the raw bytes first: a URL password needs "://" and an "@" after it.
bool may_hold_password(const std::vector<std::uint8_t>& bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t scheme = raw.find("://");
    return scheme != std::string_view::npos && raw.find('@', scheme) != std::string_view::npos;
}

}  // namespace

std::vector<std::uint8_t> masked(std::vector<std::uint8_t> bytes) {
    if (!may_hold_password(bytes)) {
        return bytes;
    }
    auto value = cbor::decode(bytes);
    // Bytes that do not decode also come back as they were, so the function has no failure to
    // report.
    if (!value || !holds_password(*value)) {
        return bytes;
    }
    return cbor::encode(masked_value(*value));
}

model::ModelError masked(model::ModelError error) {
    if (!base::holds_url_password(error.message())) {
        return error;
    }
    // The new message is built before the error is moved from, because it is read out of that
    // error.
    std::string message = base::redact_url_passwords(error.message());
    return std::move(error).with_message(std::move(message));
}

}  // namespace qvt::native::redaction
