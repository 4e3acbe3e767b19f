#pragma once

// A materialize request as the front end sends one: request "r1" to the target of `kind`, `name`
// its branch or snapshot where it has one.
//
//   handle_materialize(services, root, test::materialize_request(MaterializeTargetKind::Lock), "op_r1");

#include <optional>
#include <string>

#include "protocol/messages_materialize.hpp"

namespace qvt::test {

[[nodiscard]] inline protocol::MaterializeRequest materialize_request(protocol::MaterializeTargetKind kind,
                                                                      std::optional<std::string> name = std::nullopt) {
    protocol::MaterializeRequest request;
    request.meta.request_id = "r1";
    request.meta.schema_version = "v0";
    request.target.kind = kind;
    if (name) {
        request.target.name = std::move(*name);
    }
    return request;
}

}  // namespace qvt::test
