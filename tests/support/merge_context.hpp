#pragma once

#include <string>

#include "operation/context.hpp"

namespace qvt::test {

// The context of one merge request as the dispatcher makes it: request "r1", schema "schema-1".
inline operation::OperationContext merge_context(std::string operation_id) {
    operation::OperationContext out;
    out.operation_id = std::move(operation_id);
    out.request_id = "r1";
    out.schema_version = "schema-1";
    out.action = protocol::ActionKind::Merge;
    return out;
}

}  // namespace qvt::test
