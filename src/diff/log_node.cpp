/*
 * Turns each input into a state change and a list of outputs for the owner to act on. A read is
 * evaluated against the retained records and the terminal state; if there is nothing to tell yet,
 * it is held per stream until an append, seal, close or timer answers it. The helpers for held
 * reads keep three maps in step: the stream entries, the answering order and the timer tokens. No
 * clock runs here: time limits are requested as outputs and come back as inputs.
 */
#include "diff/log_node.hpp"

#include <algorithm>

#include "base/arithmetic.hpp"

namespace qvt::diff::log {

const char* state_token(DeliveryState state) {
    switch (state) {
        case DeliveryState::Data: return "data";
        case DeliveryState::WouldBlock: return "would_block";
        case DeliveryState::Eof: return "eof";
        case DeliveryState::Closed: return "closed";
        case DeliveryState::Failed: return "failed";
        case DeliveryState::Expired: return "expired";
    }
    // Reached only by a value outside the enumerators.
    return "expired";
}

// Copies the retained records after the cursor, within the limits. The cursor is the sequence
// number of the last record the reader already has.
LogNode::Scan LogNode::scan(std::uint64_t cursor, std::optional<std::uint32_t> max_records,
                            std::optional<std::uint64_t> max_bytes) const {
    Scan out{{}, cursor};
    if (records_.empty()) {
        return out;
    }
    const std::uint64_t front = records_.front().seq;
    // Retained numbers have no gaps, so the index is a subtraction: with a front of 5 and a cursor
    // of 7, three records are skipped and reading starts at 8.
    const std::uint64_t skip = cursor >= front ? cursor - front + 1 : 0;
    if (skip >= records_.size()) {
        return out;
    }
    // A limit of zero gives an empty batch and an unchanged cursor, which evaluate still reports
    // as Data.
    if (max_records && *max_records == 0) {
        return out;
    }
    std::uint64_t total = 0;
    for (std::size_t index = static_cast<std::size_t>(skip); index < records_.size(); ++index) {
        const Record& record = records_[index];
        const std::uint64_t size = record.bytes.size();
        // Saturates so that a huge total cannot wrap round to below max_bytes.
        const std::uint64_t next_total = base::saturating_add(total, size);
        // The limits apply from the second record on, so a record larger than max_bytes is still
        // delivered and the reader moves forward. With sizes 30, 40, 50 and a limit of 80, the
        // first two go out, as 120 would exceed it.
        if (!out.records.empty()) {
            if (max_records && out.records.size() >= *max_records) break;
            if (max_bytes && next_total > *max_bytes) break;
        }
        total = next_total;
        out.records.push_back(record);
        out.next_cursor = record.seq;
    }
    return out;
}

std::optional<Response> LogNode::evaluate(const StreamId& stream, std::uint64_t cursor,
                                          std::optional<std::uint32_t> max_records,
                                          std::optional<std::uint64_t> max_bytes) const {
    Response response;
    response.stream_id = stream;
    // A position that no record has reached yet; the answer names the last valid one.
    if (cursor > last_seq_) {
        response.state = DeliveryState::Expired;
        response.next_cursor = last_seq_;
        return response;
    }
    // The reader needs record cursor + 1. After a trim up to 5 the floor is 6: cursor 5 is still
    // good, while cursor 4 expires and is told to resume from 5.
    if (cursor + 1 < trim_floor_) {
        response.state = DeliveryState::Expired;
        response.next_cursor = trim_floor_ - 1;
        return response;
    }
    // Comes before the terminal state, so that records appended before a seal or close are still
    // delivered.
    if (cursor < last_seq_) {
        Scan batch = scan(cursor, max_records, max_bytes);
        response.state = DeliveryState::Data;
        response.records = std::move(batch.records);
        response.next_cursor = batch.next_cursor;
        return response;
    }
    response.next_cursor = cursor;
    switch (terminal_) {
        // The one case without an answer: the reader has everything and more may come.
        case Terminal::Open: return std::nullopt;
        case Terminal::Sealed: response.state = DeliveryState::Eof; break;
        case Terminal::Closed: response.state = DeliveryState::Closed; break;
        case Terminal::Failed:
            response.state = DeliveryState::Failed;
            response.failure = failure_;
            break;
    }
    return response;
}

// Removes the held read from all three maps and returns it. It emits nothing, so a caller that
// drops the read must send CancelTimer itself.
std::optional<LogNode::HeldRead> LogNode::clear_held(const StreamId& stream) {
    const auto found = entries_.find(stream);
    if (found == entries_.end() || !found->second.held) {
        return std::nullopt;
    }
    HeldRead held = *found->second.held;
    found->second.held.reset();
    held_.erase(found->second.order);
    if (held.timer) {
        timers_.erase(*held.timer);
    }
    return held;
}

// The stream must have an entry, as at() throws otherwise, and any earlier held read must be
// cleared first, or its token would stay in timers_.
void LogNode::set_held(const StreamId& stream, HeldRead held) {
    Entry& entry = entries_.at(stream);
    held_[entry.order] = stream;
    if (held.timer) {
        timers_[*held.timer] = stream;
    }
    entry.held = held;
}

// Answers go out in the order in which the streams first read, not in which their reads were held.
void LogNode::release_held(std::vector<Output>& out) {
    // The identifiers are copied first because clearing and setting change held_ during the loop.
    std::vector<StreamId> streams;
    streams.reserve(held_.size());
    for (const auto& [order, stream] : held_) {
        streams.push_back(stream);
    }
    for (const StreamId& stream : streams) {
        const std::optional<HeldRead> held = clear_held(stream);
        if (!held) {
            continue;
        }
        std::optional<Response> answer = evaluate(stream, held->cursor, held->max_records, held->max_bytes);
        if (!answer) {
            // Held again with the same token, so a running time limit continues.
            set_held(stream, *held);
            continue;
        }
        if (held->timer) {
            out.emplace_back(CancelTimer{*held->timer});
        }
        out.emplace_back(std::move(*answer));
    }
}

std::vector<Output> LogNode::handle(Input input) {
    std::vector<Output> out;
    if (auto* append = std::get_if<Append>(&input)) {
        // Sealed, closed and failed logs all refuse the record, and no number is used up.
        if (terminal_ != Terminal::Open) {
            out.emplace_back(Rejected{0});
            return out;
        }
        // Numbers start at 1, which lets cursor 0 mean before the first record.
        ++last_seq_;
        records_.push_back(Record{std::move(append->bytes), last_seq_});
        release_held(out);
    } else if (std::holds_alternative<Seal>(input)) {
        if (terminal_ == Terminal::Open) {
            terminal_ = Terminal::Sealed;
        }
        release_held(out);
    } else if (auto* close = std::get_if<Close>(&input)) {
        // The first close decides; a later one changes nothing and sends no second ProducerStop. A
        // sealed log can still be closed.
        if (terminal_ == Terminal::Closed || terminal_ == Terminal::Failed) {
            return out;
        }
        const bool failed = close->failure.has_value();
        terminal_ = failed ? Terminal::Failed : Terminal::Closed;
        failure_ = std::move(close->failure);
        release_held(out);
        out.emplace_back(ProducerStop{static_cast<std::uint8_t>(failed ? 2 : 1)});
    } else if (auto* read = std::get_if<Read>(&input)) {
        // The order is given once, at the stream's first read, and kept until the stream ends.
        if (entries_.find(read->stream_id) == entries_.end()) {
            entries_.emplace(read->stream_id, Entry{std::nullopt, next_order_++});
        }
        // A stream holds at most one read: a new one replaces the old, which gets no response.
        if (const auto previous = clear_held(read->stream_id); previous && previous->timer) {
            out.emplace_back(CancelTimer{*previous->timer});
        }
        const std::uint64_t cursor = read->cursor.value_or(0);
        if (auto answer = evaluate(read->stream_id, cursor, read->max_records, read->max_bytes)) {
            out.emplace_back(std::move(*answer));
            return out;
        }
        HeldRead held{cursor, read->max_records, read->max_bytes, std::nullopt};
        if (!read->timeout_ms) {
            set_held(read->stream_id, held);
        } else if (*read->timeout_ms == 0) {
            // A zero time limit only polls: the read is answered at once and never held.
            Response would_block;
            would_block.stream_id = read->stream_id;
            would_block.next_cursor = cursor;
            would_block.state = DeliveryState::WouldBlock;
            out.emplace_back(std::move(would_block));
        } else {
            held.timer = ++next_timer_token_;
            set_held(read->stream_id, held);
            out.emplace_back(SetTimer{*held.timer, *read->timeout_ms});
        }
    } else if (auto* end = std::get_if<EndStream>(&input)) {
        const auto found = entries_.find(end->stream_id);
        if (found == entries_.end()) {
            return out;
        }
        // Must precede the erase, since clear_held looks up the entry. It leaves entries_ itself
        // unchanged, so found stays valid.
        if (const auto held = clear_held(end->stream_id); held && held->timer) {
            out.emplace_back(CancelTimer{*held->timer});
        }
        entries_.erase(found);
        if (entries_.empty() && stop_when_ == StopWhen::LastReader) {
            out.emplace_back(ProducerStop{0});
        }
    } else if (auto* fired = std::get_if<TimerFired>(&input)) {
        const auto found = timers_.find(fired->token);
        // The read was already answered or replaced when its timer fired; tokens are not reused,
        // so a late one matches nothing.
        if (found == timers_.end()) {
            return out;
        }
        // A copy, because clear_held erases the map element that found points to.
        const StreamId stream = found->second;
        const std::optional<HeldRead> held = clear_held(stream);
        Response would_block;
        would_block.stream_id = stream;
        would_block.next_cursor = held ? held->cursor : 0;
        would_block.state = DeliveryState::WouldBlock;
        out.emplace_back(std::move(would_block));
    } else if (auto* trim = std::get_if<Trim>(&input)) {
        if (trim->upto == 0) {
            return out;
        }
        while (!records_.empty() && records_.front().seq <= trim->upto) {
            records_.pop_front();
        }
        // The cap keeps future records readable: with 10 records, a trim up to 50 sets the floor
        // to 11, not 51. The outer max stops a smaller trim from lowering it.
        trim_floor_ = std::max(trim_floor_, std::min(trim->upto, last_seq_) + 1);
    }
    return out;
}

}  // namespace qvt::diff::log
