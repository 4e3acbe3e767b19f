/*
 * Builds the failure values that the binding passes around and works out the attributes of an
 * exception from a ModelError. Only the model constructor keeps the error object itself; the
 * others carry a kind and a text.
 */
#include "native/error.hpp"

#include "native/redaction.hpp"
#include "protocol/envelope.hpp"

namespace qvt::native::error {

BindingError runtime(std::string text) { return {Kind::Runtime, std::move(text), std::nullopt}; }

BindingError protocol(std::string text) { return {Kind::Protocol, std::move(text), std::nullopt}; }

BindingError unsupported_method(std::string_view method) {
    return protocol("unsupported qvt-core method: " + std::string(method));
}

BindingError model(model::ModelError error) {
    // Masking comes before display, so the text and the stored error both derive from the masked
    // value.
    error = redaction::masked(std::move(error));
    std::string text = error.display();
    return {Kind::Model, std::move(text), std::move(error)};
}

BindingError fault(std::string text) { return {Kind::Fault, std::move(text), std::nullopt}; }

ExceptionAttributes attributes_of(const model::ModelError& error) {
    ExceptionAttributes attributes;
    attributes.text = error.display();
    attributes.code = std::string(model::error_code_name(error.code()));
    attributes.member_id = error.member_id();
    attributes.member_path = error.member_path();
    // Stays empty when no target kind follows from the member's id and path.
    if (const auto kind = model::target_kind_of(error.member_id(), error.member_path())) {
        attributes.target_kind = std::string(model::target_kind_name(*kind));
    }
    attributes.machine_message = error.message();
    // The encoded metadata is masked separately, as bytes.
    if (const protocol::ResponseMeta* response_meta = protocol::response_meta_of(error)) {
        attributes.response_meta_cbor = redaction::masked(protocol::encode_response_meta(*response_meta));
    }
    attributes.record_context = error.record_context();
    return attributes;
}

}  // namespace qvt::native::error
