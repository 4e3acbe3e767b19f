#pragma once

// The `local_family` request: list the family, dispose of a member (delete its tree once nothing
// in it would be lost, or detach it with `--keep`), or disband the family.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "family/model.hpp"
#include "family/store.hpp"
#include "local_clone/disposal.hpp"
#include "git/operation_services.hpp"
#include "model/error.hpp"
#include "operation/events.hpp"
#include "protocol/messages_local_family.hpp"

namespace qvt::commands::local_family {

struct ListForm {};
struct DisbandForm {};
struct DisposeForm {
    family::MemberName target;
    std::vector<local_clone::HazardWaiver> waivers;
    bool keep = false;
};

struct ValidatedLocalFamily {
    std::variant<ListForm, DisbandForm, DisposeForm> form;
    std::optional<std::chrono::seconds> wait;
};

[[nodiscard]] model::Result<ValidatedLocalFamily> validate_local_family(const protocol::LocalFamilyRequest& request);
[[nodiscard]] model::Result<std::optional<std::chrono::seconds>> validate_wait(std::optional<std::int64_t> value);

// Tries the lock once without a wait; with one, retries a busy lock every 50 ms at most until
// the monotonic deadline, and answers the last busy error when it passes.
[[nodiscard]] family::StoreResult<std::unique_ptr<family::LockedFamilySession>> lock_family(
    const family::YamlFamilyStore& store, const std::filesystem::path& workspace,
    std::optional<std::chrono::seconds> wait);

[[nodiscard]] model::ModelError unsupported(std::string_view what);
[[nodiscard]] model::ErrorCode refusal_code(family::RefusalKind kind);
[[nodiscard]] model::ErrorCode store_code(const family::StoreError& error);
[[nodiscard]] model::ModelError store_error(const family::StoreError& error);
[[nodiscard]] model::ModelError store_error_in(std::string_view label, const family::StoreError& error);

// Events go to the services' sink.
[[nodiscard]] model::Result<protocol::LocalFamilyResponse> handle_local_family(
    const git::OperationServices& services, const std::filesystem::path& caller_dir,
    const protocol::LocalFamilyRequest& request, const std::string& fallback_operation_id);

}  // namespace qvt::commands::local_family
