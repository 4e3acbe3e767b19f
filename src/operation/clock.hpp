#pragma once

// Wall-clock time and generated identifiers, as the operation runtime and the merge engine use
// them. `Clock` and `IdProvider` are compile-time bounds of generic code, not run-time objects.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qvt::operation {

// Milliseconds since the UNIX epoch: 0 before the epoch, saturating at the largest int64.
[[nodiscard]] std::int64_t wall_clock_ms();

template <typename C>
concept Clock = requires(C& clock) {
    { clock.now_ms() } -> std::same_as<std::int64_t>;
};

struct SystemClock {
    [[nodiscard]] std::int64_t now_ms() const { return wall_clock_ms(); }
};

// The request's clock as a services bundle holds it and hands it on: the one function the
// composition root chose (the wall clock, or a test's fixed one), milliseconds since the epoch.
// It has no default, so a struct that holds one cannot quietly fall back to the system clock: who
// makes the struct must say where its time comes from.
class RequestClock {
public:
    using Source = std::int64_t (*)();

    // Implicit, so that a bundle is given its clock as `services.now_ms = &fixed_clock_ms`.
    constexpr RequestClock(Source source) : source_(source) {}
    RequestClock(std::nullptr_t) = delete;

    [[nodiscard]] std::int64_t operator()() const { return source_(); }

private:
    Source source_;
};

struct GeneratedId {
    std::string text;

    [[nodiscard]] const std::string& display() const { return text; }
    friend bool operator==(const GeneratedId&, const GeneratedId&) = default;
};

template <typename P>
concept IdProvider = requires(P& provider, std::string_view prefix) {
    { provider.next_id(prefix) } -> std::same_as<GeneratedId>;
};

// Where one operation's generated identifiers come from, as a run-time object a services bundle
// hands out: counted identifiers, and the random bytes of identifiers minted from them (family,
// allocation and transfer ids, UUIDs), so that a test can fix or fail both.
class IdSource {
public:
    virtual ~IdSource() = default;
    [[nodiscard]] virtual GeneratedId next_id(std::string_view prefix) = 0;
    // Fills all of `bytes` or fails with an errno value.
    [[nodiscard]] virtual std::expected<void, int> fill_random(std::span<std::uint8_t> bytes) = 0;
};

// Identifiers scoped to one operation: "{prefix}_{scope}_{counter}", the scope being the
// operation identifier with every character outside [A-Za-z0-9._-] replaced by one '_' and the
// counter counted from 1 and padded to at least four digits.
class OperationScopedIds final : public IdSource {
public:
    explicit OperationScopedIds(std::string_view operation_id);

    [[nodiscard]] GeneratedId next_id(std::string_view prefix) override;
    // The kernel's random source.
    [[nodiscard]] std::expected<void, int> fill_random(std::span<std::uint8_t> bytes) override;
    [[nodiscard]] const std::string& scope() const { return scope_; }

private:
    std::string scope_;
    std::uint64_t counter_ = 0;
};

// The source of an operation's identifiers a request gets unless a test passes its own.
[[nodiscard]] std::unique_ptr<IdSource> operation_scoped_ids(std::string_view operation_id);

}  // namespace qvt::operation
