#pragma once

// `MergeRequest`: one request for every merge operation (start, continue, abort, status, gc) and
// every merge option. Only decoded here; which option each operation accepts is the merge
// command's business.

#include "protocol/message.hpp"
#include "protocol/request_meta.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qvt::protocol {

enum class MergeOp : std::uint8_t { Start = 0, Continue = 1, Abort = 2, Status = 3, Gc = 4 };
enum class MergeMode : std::uint8_t { Normal = 0, FfOnly = 1, NoFf = 2 };

template <>
struct WireEnum<MergeOp> {
    static constexpr std::string_view name = "MergeOp";
    static constexpr std::size_t count = 5;
};
template <>
struct WireEnum<MergeMode> {
    static constexpr std::string_view name = "MergeMode";
    static constexpr std::size_t count = 3;
};

// Blank texts, contradictory options and a negative `wait_secs` all decode.
struct MergeRequest {
    static constexpr std::string_view wire_name = "MergeRequest";
    RequestMeta meta;
    MergeOp op = MergeOp::Status;
    std::optional<std::string> source_ref;
    std::optional<std::string> merge_id;
    std::optional<MergeMode> mode;  // absent: `Normal`
    std::optional<std::string> message;
    std::optional<bool> preserve;
    std::optional<bool> filesystem_strict;
    std::optional<std::string> local_source_name;
    std::optional<std::int64_t> wait_secs;

    static constexpr auto fields = fields_list{
        field<1>(&MergeRequest::meta),              field<2>(&MergeRequest::op),
        field<3>(&MergeRequest::source_ref),        field<4>(&MergeRequest::merge_id),
        field<5>(&MergeRequest::mode),              field<6>(&MergeRequest::message),
        field<7>(&MergeRequest::preserve),          field<8>(&MergeRequest::filesystem_strict),
        field<9>(&MergeRequest::local_source_name), field<10>(&MergeRequest::wait_secs),
    };
    friend bool operator==(const MergeRequest&, const MergeRequest&) = default;
};

}  // namespace qvt::protocol
