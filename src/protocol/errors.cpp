/*
 * Turns a model error into its wire record, copying what it carries and deriving the target kind
 * from member id and path.
 */
#include "protocol/errors.hpp"

namespace qvt::protocol {

QvtError QvtError::from(const model::ModelError& error) {
    QvtError out;
    out.code = error.code();
    out.message = error.message();
    out.member_id = error.member_id();
    out.member_path = error.member_path();
    out.target_kind = model::target_kind_of(error.member_id(), error.member_path());
    out.record_context = error.record_context();
    return out;
}

}  // namespace qvt::protocol
