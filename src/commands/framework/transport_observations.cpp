/*
 * Merges the transport attempts held by a peer reader with those already present in a response,
 * for successful and failed answers alike, and reports skipped refs as warning events. Both attach
 * functions start from the reader's snapshot, append the earlier list and leave the answer without
 * a transport list when nothing was attempted.
 */
#include "commands/framework/transport_observations.hpp"

#include "base/strings.hpp"

#include <iterator>
#include <string>
#include <utility>

namespace qvt::commands::framework {

namespace {

void append(std::vector<protocol::TransportObservation>& into, std::vector<protocol::TransportObservation> more) {
    into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

void attach_transport(const git::GitPeerReader& peer, protocol::ResponseMeta& meta) {
    std::vector<protocol::TransportObservation> combined = peer.transport_observations().snapshot();
    if (meta.transport) {
        // Moving out leaves `meta.transport` engaged with unspecified contents, so both branches
        // below have to reset or replace it.
        append(combined, std::move(*meta.transport));
    }
    // Also clears a list that was present but empty.
    if (combined.empty()) {
        meta.transport.reset();
    } else {
        meta.transport = std::move(combined);
    }
}

model::ModelError attach_transport_error(const git::GitPeerReader& peer, model::ModelError error,
                                         const operation::OperationContext& context) {
    std::vector<protocol::TransportObservation> combined = peer.transport_observations().snapshot();
    // `earlier` points at metadata belonging to `error`, so the list is copied and must be read
    // before `error` is moved into the return value.
    if (const protocol::ResponseMeta* earlier = protocol::response_meta_of(error); earlier && earlier->transport) {
        append(combined, *earlier->transport);
    }
    if (combined.empty()) {
        return error;
    }
    // Only the metadata of the new envelope is used.
    protocol::ResponseMeta meta = operation::response_envelope(context, protocol::AggregateStatus::Failed, {}).meta;
    meta.message.reset();
    meta.transport = std::move(combined);
    return protocol::with_response_meta(std::move(error), std::move(meta));
}

namespace {

std::string quoted_name(const std::string& name) {
    // The shown form may already carry double quotes; adding single quotes around those would
    // quote the name twice.
    const std::string shown = base::shown_name(name);
    return shown.starts_with('"') ? shown : "'" + shown + "'";
}

}  // namespace

void warn_skipped_refs(const git::GitPeerReader& peer, operation::EventEmitter& emitter) {
    for (const git::transport_support::SkippedRef& ref : peer.transport_observations().take_skipped_refs()) {
        emitter.emit_with_payload(protocol::OperationEventKind::Message, protocol::EventLevel::Warning, std::nullopt,
                                  std::nullopt,
                                  "remote " + quoted_name(ref.remote) + " advertises the ref " + quoted_name(ref.name) +
                                      ", whose name git refuses; it was skipped",
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
}

}  // namespace qvt::commands::framework
