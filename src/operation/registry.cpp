#include "operation/registry.hpp"

#include "operation/clock.hpp"
#include "protocol/framing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace qvt::operation {

using protocol::OperationEvent;
using protocol::OperationResult;

using Encoded = std::vector<std::uint8_t>;

// What every event of one operation carries alike: the operation's and the request's identifiers
// and the attribution. The record keeps them once, from its first event; an event that carries
// them as they are is kept without them and given them back when it is read. Set once and never
// changed, so a reader may use it with no lock held. The attribution is held apart: most
// operations have none, and in place it is most of the record's own size.
struct EventHeader {
    std::string operation_id;
    std::string request_id;
    std::unique_ptr<const protocol::OperationAttribution> attribution;

    [[nodiscard]] bool matches(const OperationEvent& event) const {
        return event.operation_id == operation_id && event.request_id == request_id &&
               (attribution ? event.attribution == *attribution : !event.attribution);
    }
};

// A member's identifier and path, which each of its events repeats (a clone reports its progress
// hundreds of times a member): the record keeps each pair once.
struct MemberNames {
    std::optional<std::string> id;
    std::optional<std::string> path;
};

// An event as the record keeps it, in 16 bytes: its number for the readers' selection, how many
// bytes it takes in the record's one buffer of event bytes (they begin where the previous event's
// end), whether its bytes leave out the record's header (the top bit of `marks`), and which member
// names they leave out (the rest: 0 for none, else the names' place in the record's table plus one).
struct StoredEvent {
    static constexpr std::uint32_t header_mark = 0x80000000U;
    static constexpr std::uint32_t most_names = header_mark - 1;

    std::int64_t sequence = 0;
    std::uint32_t size = 0;
    std::uint32_t marks = 0;

    [[nodiscard]] bool header() const { return (marks & header_mark) != 0; }
    [[nodiscard]] std::uint32_t names() const { return marks & most_names; }
};

// Where each text a record keeps once sits in its buffer of event bytes (see `shared_texts`),
// looked up by a view of the text.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextPlaces = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

// A record keeps what it reports encoded, as readers are given it: a process keeps every
// operation it ran, and an event or result as a structure takes some twenty times its bytes.
// A text its events or its merge response repeat (a merge's record file, commit ids, the lock's
// text) is kept once, where it first comes, and referred to from then on.
// The events' bytes sit one after another in one buffer, trimmed when the operation completes:
// an allocation of its own for each event (a clone's progress reports are hundreds of them)
// took half as much again as the bytes themselves.
// No critical section below can throw half-way through an update (appends have the strong
// guarantee, completion assigns after every copy is made), so the locks are never poisoned.
struct OperationRecord {
    explicit OperationRecord(std::int64_t created) : created_at_ms(created) {}

    const std::int64_t created_at_ms;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<const EventHeader> header;
    std::vector<MemberNames> names;
    // Where each pair of `names` is, and where each text of the events' bytes is, while events
    // still come; dropped when the operation completes.
    std::unique_ptr<std::unordered_map<std::string, std::uint32_t>> name_places;
    std::unique_ptr<TextPlaces> text_places;
    std::vector<StoredEvent> events;
    Encoded event_bytes;
    // How many of `event_bytes` there were when the operation completed: the result's and the merge
    // response's references name places as if they came right after those.
    std::size_t completed_bytes = 0;
    std::optional<Encoded> result;
    std::optional<Encoded> merge_response;
};

namespace {

using Clock = std::chrono::steady_clock;

// Long waits wake this often to let the host check for signals.
constexpr auto wait_slice = std::chrono::milliseconds(100);
// Far enough to mean "for ever", near enough that adding it to now cannot overflow.
constexpr std::uint64_t longest_wait_ms = 100ULL * 365 * 24 * 3600 * 1000;

struct Store {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<OperationRecord>> records;
};

Store& store() {
    // Never destroyed: detached workers may still hold records while the process exits.
    static Store* instance = new Store();
    return *instance;
}

RegistryError not_found(const std::string& operation_id) {
    return RegistryError{"operation " + operation_id + " not found", false};
}

RegistryError interrupted() { return RegistryError{"interrupted", true}; }

Registered<std::shared_ptr<OperationRecord>> find(const std::string& operation_id) {
    Store& s = store();
    const std::lock_guard lock(s.mutex);
    const auto found = s.records.find(operation_id);
    if (found == s.records.end()) {
        return std::unexpected(not_found(operation_id));
    }
    return found->second;
}

template <typename Message>
Encoded encoded(const Message& message) {
    Encoded bytes = cbor::encode(protocol::to_cbor(message));
    bytes.shrink_to_fit();
    return bytes;
}

Encoded encoded(const protocol::EncodedRecord& record) {
    Encoded bytes = cbor::encode(record.value);
    bytes.shrink_to_fit();
    return bytes;
}

// The record's own bytes read back; they were written by `encoded`, so a failure is a fault.
template <typename Message>
Registered<Message> decoded(const Encoded& bytes, std::string_view label, const std::string& operation_id) {
    auto message = protocol::framing::decode_message<Message>(bytes, label);
    if (!message) {
        return std::unexpected(
            RegistryError{"operation " + operation_id + " record is unreadable: " + message.error().message, false});
    }
    return std::move(*message);
}

Registered<protocol::EncodedRecord> decoded_record(const Encoded& bytes, const std::string& operation_id) {
    auto value = protocol::framing::decode_cbor(bytes);
    if (!value) {
        return std::unexpected(
            RegistryError{"operation " + operation_id + " record is unreadable: " + value.error().message, false});
    }
    return protocol::EncodedRecord{std::move(*value)};
}

// ---- texts kept once ----------------------------------------------------------------------------
//
// The plov writer never writes a tag (major type 6), and its lengths are all definite, so the
// record's own bytes use a tag for a text that came before in the record (its events' bytes, then
// its result's, then its merge response's, taken as one run): its argument is where that text's
// head sits in the run. Reading puts every such text back, giving the bytes as written.

constexpr std::uint8_t text_major = 3;
constexpr std::uint8_t bytes_major = 2;
constexpr std::uint8_t reference_major = 6;
// Shorter texts ("main", member ids) would save little over the reference that replaces them.
constexpr std::size_t shortest_shared_text = 8;

struct Head {
    std::uint8_t major = 0;
    std::uint64_t argument = 0;
    std::size_t size = 0;  // the head's own bytes
};

// The head at `pos`; none when it runs past the end or is of a form the writer never makes.
std::optional<Head> head_at(std::span<const std::uint8_t> bytes, std::size_t pos) {
    if (pos >= bytes.size()) {
        return std::nullopt;
    }
    const std::uint8_t major = bytes[pos] >> 5;
    const std::uint8_t info = bytes[pos] & 0x1f;
    if (info < 24) {
        return Head{major, info, 1};
    }
    if (info > 27) {
        return std::nullopt;
    }
    const std::size_t width = std::size_t{1} << (info - 24);
    if (bytes.size() - pos - 1 < width) {
        return std::nullopt;
    }
    std::uint64_t argument = 0;
    for (std::size_t i = 1; i <= width; ++i) {
        argument = (argument << 8) | bytes[pos + i];
    }
    return Head{major, argument, 1 + width};
}

// The bytes a head's string payload takes after it (texts and byte strings; none for the rest).
std::uint64_t payload_of(const Head& head) {
    return head.major == text_major || head.major == bytes_major ? head.argument : 0;
}

// `plain` as it will sit at `base` in its buffer: each text of `shortest_shared_text` bytes or more
// that came before (in `known`, or earlier in `plain`) becomes a reference to it. The texts that
// stay, with their places, are added to `fresh`; they view `plain`.
Encoded shared_texts(const Encoded& plain, std::uint64_t base, const TextPlaces* known,
                     std::unordered_map<std::string_view, std::uint64_t>& fresh) {
    Encoded out;
    out.reserve(plain.size());
    std::size_t pos = 0;
    while (pos < plain.size()) {
        const std::optional<Head> head = head_at(plain, pos);
        const std::uint64_t payload = head ? payload_of(*head) : 0;
        if (!head || plain.size() - pos - head->size < payload) {
            // Not the writer's bytes after all: kept as they are.
            out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(pos), plain.end());
            break;
        }
        const std::size_t whole = head->size + payload;
        if (head->major == text_major && payload >= shortest_shared_text) {
            const std::string_view text(reinterpret_cast<const char*>(plain.data() + pos + head->size), payload);
            std::optional<std::uint64_t> place;
            if (const auto found = fresh.find(text); found != fresh.end()) {
                place = found->second;
            } else if (known != nullptr) {
                if (const auto earlier = known->find(text); earlier != known->end()) {
                    place = earlier->second;
                }
            }
            if (place) {
                Encoded reference;
                cbor::head(reference, reference_major, *place);
                if (reference.size() < whole) {
                    out.insert(out.end(), reference.begin(), reference.end());
                    pos += whole;
                    continue;
                }
            } else {
                fresh.emplace(text, base + out.size());
            }
        }
        out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(pos),
                   plain.begin() + static_cast<std::ptrdiff_t>(pos + whole));
        pos += whole;
    }
    return out;
}

// A record's buffers as one run of places, in the order they were written: its event bytes (as
// they stood when it completed), its result's, its merge response's.
struct TextSpace {
    std::array<std::span<const std::uint8_t>, 3> pieces;

    // The whole text item at `place`, before `limit`; none when there is none.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> text_at(std::uint64_t place, std::uint64_t limit) const {
        if (place >= limit) {
            return std::nullopt;
        }
        for (const std::span<const std::uint8_t> piece : pieces) {
            if (place < piece.size()) {
                const std::optional<Head> text = head_at(piece, place);
                if (!text || text->major != text_major || piece.size() - place - text->size < text->argument) {
                    return std::nullopt;
                }
                return piece.subspan(place, text->size + text->argument);
            }
            place -= piece.size();
            limit -= piece.size();
        }
        return std::nullopt;
    }
};

// The bytes from `begin` to `end` of the space's piece `index` with every text kept once put back;
// none when a reference names no text before it.
std::optional<Encoded> expanded(const TextSpace& space, std::size_t index, std::size_t begin, std::size_t end) {
    const std::span<const std::uint8_t> buffer = space.pieces[index];
    std::uint64_t base = 0;
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
        base += space.pieces[earlier].size();
    }
    Encoded out;
    out.reserve(end - begin);
    const std::span<const std::uint8_t> item = buffer.first(end);
    std::size_t pos = begin;
    while (pos < end) {
        const std::optional<Head> head = head_at(item, pos);
        if (!head) {
            return std::nullopt;
        }
        std::size_t whole = head->size;
        if (head->major == reference_major) {
            const auto text = space.text_at(head->argument, base + pos);
            if (!text) {
                return std::nullopt;
            }
            out.insert(out.end(), text->begin(), text->end());
            pos += whole;
            continue;
        }
        const std::uint64_t payload = payload_of(*head);
        if (end - pos - head->size < payload) {
            return std::nullopt;
        }
        whole += payload;
        out.insert(out.end(), buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                   buffer.begin() + static_cast<std::ptrdiff_t>(pos + whole));
        pos += whole;
    }
    return out;
}

RegistryError unreadable(const std::string& operation_id) {
    return RegistryError{"operation " + operation_id + " record is unreadable: a kept text is missing", false};
}

// A selected event's bytes with what they leave out, copied so that the caller decodes them with
// no lock held (the header is never changed once set).
struct SelectedEvent {
    Encoded bytes;
    const EventHeader* header = nullptr;
    std::optional<MemberNames> names;
};

Registered<std::vector<SelectedEvent>> select_from(const OperationRecord& record, std::int64_t after_sequence,
                                                   const std::string& operation_id) {
    std::vector<SelectedEvent> selected;
    std::size_t begin = 0;
    for (const StoredEvent& event : record.events) {
        const std::size_t end = begin + event.size;
        if (event.sequence >= after_sequence) {
            std::optional<Encoded> bytes = expanded(TextSpace{{record.event_bytes, {}, {}}}, 0, begin, end);
            if (!bytes) {
                return std::unexpected(unreadable(operation_id));
            }
            SelectedEvent& out = selected.emplace_back();
            out.bytes = std::move(*bytes);
            if (event.header()) {
                out.header = record.header.get();
            }
            if (event.names() != 0) {
                out.names = record.names[event.names() - 1];
            }
        }
        begin = end;
    }
    return selected;
}

// An event's fields are mostly empty: the record keeps only those that are not, and gives the
// others back as the null the writer writes for each of them.
cbor::Cbor without_nulls(cbor::Cbor value) {
    const cbor::Cbor::Map* pairs = value.as_map();
    if (pairs == nullptr) {
        return value;
    }
    cbor::Cbor::Map kept;
    kept.reserve(pairs->size());
    for (const auto& [key, field] : *pairs) {
        if (!field.is_null()) {
            kept.emplace_back(key, field);
        }
    }
    return cbor::Cbor::map(std::move(kept));
}

Registered<OperationEvent> decoded_event(const Encoded& bytes, const std::string& operation_id) {
    // Every key the writer writes, each field once.
    static const std::vector<std::int64_t> keys = [] {
        std::vector<std::int64_t> all;
        const cbor::Cbor empty = protocol::to_cbor(OperationEvent{});
        for (const auto& pair : *empty.as_map()) {
            all.push_back(pair.first);
        }
        return all;
    }();
    auto value = protocol::framing::decode_cbor(bytes);
    const cbor::Cbor::Map* pairs = value ? value->as_map() : nullptr;
    if (pairs == nullptr) {
        return std::unexpected(RegistryError{"operation " + operation_id + " record is unreadable: " +
                                                 (value ? std::string("an event is not a map") : value.error().message),
                                             false});
    }
    cbor::Cbor::Map whole = *pairs;
    for (const std::int64_t key : keys) {
        if (std::none_of(pairs->begin(), pairs->end(), [key](const auto& pair) { return pair.first == key; })) {
            whole.emplace_back(key, cbor::Cbor::null());
        }
    }
    auto event = protocol::from_cbor<OperationEvent>(cbor::Cbor::map(std::move(whole)));
    if (!event) {
        return std::unexpected(RegistryError{
            "operation " + operation_id + " record is unreadable: decode OperationEvent: " + event.error().display(),
            false});
    }
    return std::move(*event);
}

Registered<std::vector<OperationEvent>> decoded_events(const std::vector<SelectedEvent>& events,
                                                       const std::string& operation_id) {
    std::vector<OperationEvent> out;
    out.reserve(events.size());
    for (const SelectedEvent& selected : events) {
        OperationEvent event = QVT_TRY(decoded_event(selected.bytes, operation_id));
        if (selected.header != nullptr) {
            event.operation_id = selected.header->operation_id;
            event.request_id = selected.header->request_id;
            if (selected.header->attribution) {
                event.attribution = *selected.header->attribution;
            }
        }
        if (selected.names) {
            event.member_id = selected.names->id;
            event.member_path = selected.names->path;
        }
        out.push_back(std::move(event));
    }
    return out;
}

// The key of a pair of member names in the record's table: each name present or not, then its bytes.
std::string names_key(const OperationEvent& event) {
    std::string key;
    for (const auto* name : {&event.member_id, &event.member_path}) {
        key += *name ? '+' : '-';
        if (*name) {
            key += std::to_string((*name)->size());
            key += ':';
            key += **name;
        }
    }
    return key;
}

// Appends `event` to the record, leaving out of its bytes what the record keeps once. Called with
// the record's lock held. Both the index and the bytes grow or neither: a failed append leaves the
// events as they were (a header or a table entry it added is kept and harmless; the places of the
// event's own texts are noted only once its bytes are in).
void append_event(OperationRecord& record, OperationEvent event) {
    if (!record.header) {
        auto header = std::make_unique<EventHeader>(EventHeader{event.operation_id, event.request_id, nullptr});
        if (event.attribution) {
            header->attribution = std::make_unique<const protocol::OperationAttribution>(*event.attribution);
        }
        record.header = std::move(header);
    }
    StoredEvent stored{event.sequence, 0, 0};
    if (record.header->matches(event)) {
        stored.marks = StoredEvent::header_mark;
        event.operation_id.clear();
        event.request_id.clear();
        event.attribution.reset();
    }
    if ((event.member_id || event.member_path) && record.names.size() < StoredEvent::most_names) {
        if (!record.name_places) {
            record.name_places = std::make_unique<std::unordered_map<std::string, std::uint32_t>>();
        }
        auto& places = *record.name_places;
        const auto [place, added] =
            places.try_emplace(names_key(event), static_cast<std::uint32_t>(record.names.size() + 1));
        if (added) {
            try {
                record.names.push_back(MemberNames{event.member_id, event.member_path});
            } catch (...) {
                places.erase(place);
                throw;
            }
        }
        stored.marks |= place->second;
        event.member_id.reset();
        event.member_path.reset();
    }
    const Encoded plain = cbor::encode(without_nulls(protocol::to_cbor(event)));
    std::unordered_map<std::string_view, std::uint64_t> fresh;
    // An event that comes after the operation completed is kept as it is: the places after the
    // completed bytes are the result's and the merge response's.
    const bool running = !record.result;
    const Encoded bytes = running ? shared_texts(plain, record.event_bytes.size(), record.text_places.get(), fresh)
                                  : plain;
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        // Four gigabytes for one event: no record could keep it.
        throw std::bad_alloc();
    }
    stored.size = static_cast<std::uint32_t>(bytes.size());
    record.events.push_back(stored);
    try {
        record.event_bytes.insert(record.event_bytes.end(), bytes.begin(), bytes.end());
    } catch (...) {
        record.events.pop_back();
        throw;
    }
    // Only an index: a text it cannot note is kept again by a later event.
    try {
        if (!running) {
            return;
        }
        if (!record.text_places) {
            record.text_places = std::make_unique<TextPlaces>();
        }
        for (const auto& [text, place] : fresh) {
            record.text_places->emplace(std::string(text), place);
        }
    } catch (const std::bad_alloc&) {
    }
}

// Waits one slice (or up to `until`, whichever is sooner) and, when the slice ran out, asks the
// host with the record's lock released whether to go on.
bool wait_slice_on(OperationRecord& record, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                   const KeepWaiting& keep_waiting) {
    if (!keep_waiting && until == Clock::time_point::max()) {
        record.changed.wait(lock);
        return true;
    }
    const auto slice_end = keep_waiting ? std::min(until, Clock::now() + wait_slice) : until;
    if (record.changed.wait_until(lock, slice_end) == std::cv_status::timeout && keep_waiting) {
        lock.unlock();
        const bool go_on = keep_waiting();
        lock.lock();
        return go_on;
    }
    return true;
}

Registered<void> complete(OperationRecord& record, const OperationResult& result,
                          const std::optional<protocol::EncodedRecord>& merge_response) {
    const Encoded plain_result = encoded(result);
    std::optional<Encoded> plain_merge;
    if (merge_response) {
        plain_merge = encoded(*merge_response);
    }
    {
        const std::lock_guard lock(record.mutex);
        if (record.result) {
            return std::unexpected(RegistryError{"operation " + result.operation_id + " is already complete", false});
        }
        // The result and the response refer to the events' texts and to each other's, as if they
        // came right after the events.
        const std::size_t completed_bytes = record.event_bytes.size();
        std::unordered_map<std::string_view, std::uint64_t> texts;
        Encoded result_bytes = shared_texts(plain_result, completed_bytes, record.text_places.get(), texts);
        result_bytes.shrink_to_fit();
        std::optional<Encoded> merge_bytes;
        if (plain_merge) {
            merge_bytes = shared_texts(*plain_merge, completed_bytes + result_bytes.size(), record.text_places.get(),
                                       texts);
            merge_bytes->shrink_to_fit();
        }
        record.completed_bytes = completed_bytes;
        record.merge_response = std::move(merge_bytes);
        record.result = std::move(result_bytes);
        // Trimmed as the record stays; a trim that finds no memory leaves the record as it is.
        record.name_places.reset();
        record.text_places.reset();
        try {
            record.names.shrink_to_fit();
            record.events.shrink_to_fit();
            record.event_bytes.shrink_to_fit();
        } catch (const std::bad_alloc&) {
        }
    }
    record.changed.notify_all();
    return {};
}

// The completed record's result (piece 1) or merge response (piece 2) as written. Called with the
// record's lock held, once the piece is there.
std::optional<Encoded> completion(const OperationRecord& record, std::size_t piece) {
    const TextSpace space{{std::span<const std::uint8_t>(record.event_bytes).first(record.completed_bytes),
                           *record.result,
                           record.merge_response ? std::span<const std::uint8_t>(*record.merge_response)
                                                 : std::span<const std::uint8_t>()}};
    return expanded(space, piece, 0, space.pieces[piece].size());
}

}  // namespace

std::optional<std::uint64_t> parse_event_delay_ms(const char* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

OperationRecorder::OperationRecorder(std::string operation_id, std::shared_ptr<OperationRecord> record)
    : operation_id_(std::move(operation_id)), record_(std::move(record)) {}

bool OperationRecorder::is_complete() const {
    const std::lock_guard lock(record_->mutex);
    return record_->result.has_value();
}

void OperationRecorder::deliver(OperationEvent event) {
    if (event.operation_id.empty()) {
        event.operation_id = operation_id_;
    }
    const bool started = event.kind == protocol::OperationEventKind::OperationStarted;
    {
        const std::lock_guard lock(record_->mutex);
        append_event(*record_, std::move(event));
    }
    record_->changed.notify_all();
    if (started) {
        // Read afresh each time so a test can change it between operations.
        if (const auto delay = parse_event_delay_ms(std::getenv("QVT_PY_TEST_EVENT_DELAY_MS"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(*delay, longest_wait_ms)));
        }
    }
}

OperationResult OperationRecorder::base_result(std::string operation_id, std::string request_id,
                                               protocol::ActionKind action, protocol::AggregateStatus status) const {
    OperationResult result;
    result.operation_id = std::move(operation_id);
    result.request_id = std::move(request_id);
    result.action = action;
    result.aggregate_status = status;
    result.started_at_ms = record_->created_at_ms;
    result.finished_at_ms = wall_clock_ms();
    return result;
}

Registered<void> OperationRecorder::finish(const protocol::ResponseEnvelope& envelope) {
    const protocol::ResponseMeta& meta = envelope.meta;
    if (!meta.operation_id) {
        return std::unexpected(RegistryError{"response is missing operation_id", false});
    }
    OperationResult result = base_result(*meta.operation_id, meta.request_id, meta.action, meta.aggregate_status);
    result.members = envelope.members;
    result.errors = envelope.errors;
    result.attribution = meta.attribution;
    result.transport = meta.transport;
    return complete(*record_, result, std::nullopt);
}

Registered<void> OperationRecorder::finish_merge(const protocol::ResponseEnvelope& envelope,
                                                 protocol::EncodedRecord merge_response) {
    const protocol::ResponseMeta& meta = envelope.meta;
    if (!meta.operation_id || *meta.operation_id != operation_id_) {
        return std::unexpected(RegistryError{"merge response operation_id does not match " + operation_id_, false});
    }
    OperationResult result = base_result(*meta.operation_id, meta.request_id, meta.action, meta.aggregate_status);
    result.members = envelope.members;
    result.errors = envelope.errors;
    result.attribution = meta.attribution;
    result.transport = meta.transport;
    return complete(*record_, result, merge_response);
}

Registered<void> OperationRecorder::finish_model_error(const protocol::RequestMeta& meta, protocol::ActionKind action,
                                                       const model::ModelError& error) {
    OperationResult result = base_result(operation_id_, meta.request_id, action, protocol::AggregateStatus::Failed);
    result.errors.push_back(protocol::QvtError::from(error));
    result.attribution = meta.attribution;
    if (const protocol::ResponseMeta* response_meta = protocol::response_meta_of(error)) {
        result.transport = response_meta->transport;
    }
    return complete(*record_, result, std::nullopt);
}

Registered<void> OperationRecorder::finish_error(const std::string& request_id, protocol::ActionKind action,
                                                 std::string message) {
    OperationResult result = base_result(operation_id_, request_id, action, protocol::AggregateStatus::Failed);
    protocol::QvtError error;
    error.code = model::ErrorCode::InternalError;
    error.message = std::move(message);
    result.errors.push_back(std::move(error));
    return complete(*record_, result, std::nullopt);
}

namespace operations {

OperationRecorder begin(const std::string& operation_id) {
    Store& s = store();
    const std::lock_guard lock(s.mutex);
    auto& slot = s.records[operation_id];
    if (!slot) {
        slot = std::make_shared<OperationRecord>(wall_clock_ms());
    }
    return OperationRecorder(operation_id, slot);
}

Registered<OperationRecorder> begin_exclusive(const std::string& operation_id) {
    Store& s = store();
    const std::lock_guard lock(s.mutex);
    auto [slot, inserted] = s.records.try_emplace(operation_id);
    if (!inserted) {
        return std::unexpected(RegistryError{"operation " + operation_id + " already exists", false});
    }
    slot->second = std::make_shared<OperationRecord>(wall_clock_ms());
    return OperationRecorder(operation_id, slot->second);
}

Registered<std::vector<OperationEvent>> events(const std::string& operation_id) {
    const auto record = QVT_TRY(find(operation_id));
    std::vector<SelectedEvent> selected;
    {
        const std::lock_guard lock(record->mutex);
        selected = QVT_TRY(select_from(*record, std::numeric_limits<std::int64_t>::min(), operation_id));
    }
    return decoded_events(selected, operation_id);
}

Registered<EventsWait> wait_events(const std::string& operation_id, std::int64_t after_sequence,
                                   std::uint64_t timeout_ms, const KeepWaiting& keep_waiting) {
    const auto record = QVT_TRY(find(operation_id));
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, longest_wait_ms));
    std::unique_lock lock(record->mutex);
    for (;;) {
        std::vector<SelectedEvent> selected = QVT_TRY(select_from(*record, after_sequence, operation_id));
        const bool complete = record->result.has_value();
        if (!selected.empty() || complete || Clock::now() >= deadline) {
            lock.unlock();
            return EventsWait{QVT_TRY(decoded_events(selected, operation_id)), complete};
        }
        if (!wait_slice_on(*record, lock, deadline, keep_waiting)) {
            return std::unexpected(interrupted());
        }
    }
}

Registered<OperationResult> result(const std::string& operation_id, const KeepWaiting& keep_waiting) {
    const auto record = QVT_TRY(find(operation_id));
    std::unique_lock lock(record->mutex);
    while (!record->result) {
        if (!wait_slice_on(*record, lock, Clock::time_point::max(), keep_waiting)) {
            return std::unexpected(interrupted());
        }
    }
    const std::optional<Encoded> bytes = completion(*record, 1);
    lock.unlock();
    if (!bytes) {
        return std::unexpected(unreadable(operation_id));
    }
    return decoded<OperationResult>(*bytes, "decode OperationResult", operation_id);
}

Registered<std::optional<OperationResult>> try_result(const std::string& operation_id) {
    const auto record = QVT_TRY(find(operation_id));
    std::optional<Encoded> bytes;
    {
        const std::lock_guard lock(record->mutex);
        if (!record->result) {
            return std::optional<OperationResult>();
        }
        bytes = completion(*record, 1);
    }
    if (!bytes) {
        return std::unexpected(unreadable(operation_id));
    }
    return std::optional<OperationResult>(QVT_TRY(decoded<OperationResult>(*bytes, "decode OperationResult",
                                                                            operation_id)));
}

Registered<protocol::EncodedRecord> merge_response(const std::string& operation_id, const KeepWaiting& keep_waiting) {
    const auto record = QVT_TRY(find(operation_id));
    std::unique_lock lock(record->mutex);
    for (;;) {
        if (record->merge_response) {
            std::optional<Encoded> bytes = completion(*record, 2);
            lock.unlock();
            if (!bytes) {
                return std::unexpected(unreadable(operation_id));
            }
            return decoded_record(*bytes, operation_id);
        }
        if (record->result) {
            return std::unexpected(RegistryError{
                "operation " + operation_id + " completed without a successful merge response", false});
        }
        if (!wait_slice_on(*record, lock, Clock::time_point::max(), keep_waiting)) {
            return std::unexpected(interrupted());
        }
    }
}

}  // namespace operations
}  // namespace qvt::operation
