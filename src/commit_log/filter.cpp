/*
 * Parses the time bounds and regular expressions of a log request and tests commits against them.
 * parse_filter_time tries the accepted layouts in turn; the textual ones are read by a Scanner
 * into a Civil, range-checked, and turned into epoch seconds. CompiledPattern owns a PCRE2 program
 * and its match context, and the filters call its found_in for each message or author they test.
 * CommitLogFilters runs admits, which needs only a time and a parent count, before the costlier
 * pattern searches in allows.
 */
#include "commit_log/filter.hpp"

#ifndef PCRE2_CODE_UNIT_WIDTH
// Must be set before pcre2.h is included, because it selects the byte-wise functions behind the
// plain names used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

namespace qvt::commit_log {

namespace {

using model::ErrorCode;

pcre2_code* code_of(void* code) {
    return static_cast<pcre2_code*>(code);
}

std::string engine_error_text(int code) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
    // A negative length means PCRE2 gave no usable text, so the bare number is shown, as in "error
    // 77".
    if (length < 0) {
        return "error " + std::to_string(code);
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// ---- time texts ----------------------------------------------------------------------------------

std::unexpected<model::ModelError> invalid_time(std::string_view text) {
    return model::fail(ErrorCode::InvalidRequest,
                       "invalid log time '" + std::string(text) +
                           "'; expected RFC3339/ISO-8601 (date-only or local offset-less forms allowed) or "
                           "@<epoch-seconds>; git approxidates are not accepted");
}

// A cursor over the text; every reader consumes only on success.
struct Scanner {
    std::string_view text;
    // Never exceeds text.size(), so the subtraction in digits cannot wrap around.
    std::size_t at = 0;

    [[nodiscard]] bool done() const { return at == text.size(); }
    bool literal(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Reads exactly count digits and leaves value alone on failure. Callers ask for 2 or 4, so the
    // result is at most 9999 and cannot overflow.
    bool digits(std::size_t count, int& value) {
        if (text.size() - at < count) {
            return false;
        }
        int result = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const char c = text[at + index];
            if (c < '0' || c > '9') {
                return false;
            }
            result = result * 10 + (c - '0');
        }
        at += count;
        value = result;
        return true;
    }
    // An optional "." and at least one digit; the fraction is dropped.
    bool fraction() {
        // Finding no "." is a success that consumes nothing. A "." with no digit after it fails,
        // so "12:00:00." is refused.
        if (at >= text.size() || text[at] != '.') {
            return true;
        }
        std::size_t next = at + 1;
        while (next < text.size() && text[next] >= '0' && text[next] <= '9') {
            ++next;
        }
        if (next == at + 1) {
            return false;
        }
        at = next;
        return true;
    }
};

// Holds the numbers as read, possibly out of range until valid_civil has passed them. Parts the
// text omits stay 0, which makes a date-only form mean midnight.
struct Civil {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month is checked first because it indexes the table. Second 60 is let through for leap
// seconds and folded to 59 on conversion.
bool valid_civil(const Civil& c) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (c.month < 1 || c.month > 12 || c.day < 1) {
        return false;
    }
    const int limit = days[static_cast<std::size_t>(c.month - 1)] + (c.month == 2 && leap(c.year) ? 1 : 0);
    return c.day <= limit && c.hour <= 23 && c.minute <= 59 && c.second <= 60;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too: January of year 0 gives y = -1 and era -1, which keeps
    // yoe in 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: 1 March gives 2 / 5 = 0, and 1 April gives (153 + 2) / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and the last term moves day 0 to 1970-01-01. That date
    // has era 4, yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t utc_seconds(const Civil& c) {
    // A leap second counts as the last second of its minute.
    const int second = c.second == 60 ? 59 : c.second;
    return days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) * 86400 +
           c.hour * 3600 + c.minute * 60 + second;
}

// With dashes reads "2024-05-01", without them "20240501". Only the digits are checked here;
// ranges are left to valid_civil.
bool date(Scanner& s, Civil& c, bool dashes) {
    return s.digits(4, c.year) && (!dashes || s.literal('-')) && s.digits(2, c.month) && (!dashes || s.literal('-')) &&
           s.digits(2, c.day);
}

bool time_of_day(Scanner& s, Civil& c, bool colons, bool seconds_optional) {
    if (!s.digits(2, c.hour) || (colons && !s.literal(':')) || !s.digits(2, c.minute)) {
        return false;
    }
    // Seconds may be left out only if the text ends right after the minutes, as in "12:30".
    if (seconds_optional && s.done()) {
        return true;
    }
    return (!colons || s.literal(':')) && s.digits(2, c.second) && s.fraction();
}

// "+hh:mm" or "+hhmm" (also "Z" when allowed), in seconds east of UTC.
bool offset(Scanner& s, int& seconds, bool allow_z, bool colon_required) {
    if (allow_z && (s.literal('Z') || s.literal('z'))) {
        seconds = 0;
        return true;
    }
    int sign = 0;
    if (s.literal('+')) {
        sign = 1;
    } else if (s.literal('-')) {
        sign = -1;
    } else {
        return false;
    }
    int hours = 0;
    int minutes = 0;
    if (!s.digits(2, hours)) {
        return false;
    }
    // The colon is consumed when present, so both "+0200" and "+02:00" pass unless the colon is
    // required.
    const bool colon = s.literal(':');
    if (colon_required && !colon) {
        return false;
    }
    if (!s.digits(2, minutes) || hours > 23 || minutes > 59) {
        return false;
    }
    // The sign covers the minutes too: "-05:30" gives -(18000 + 1800) = -19800.
    seconds = sign * (hours * 3600 + minutes * 60);
    return true;
}

// The dashes flag also decides whether the time has colons, so extended and compact styles cannot
// be mixed. The rfc3339 flag admits "t" or a space as separator and "Z" as offset, but then
// insists on the colon in a numeric offset.
std::optional<std::int64_t> with_offset(std::string_view text, bool dashes, bool rfc3339) {
    Scanner s{text};
    Civil c;
    int offset_seconds = 0;
    if (!date(s, c, dashes)) {
        return std::nullopt;
    }
    const bool separator = s.literal('T') || (rfc3339 && (s.literal('t') || s.literal(' ')));
    // The offset is mandatory and must end the text, so trailing characters are refused.
    // valid_civil comes last, once the fields are filled.
    if (!separator || !time_of_day(s, c, dashes, false) || !offset(s, offset_seconds, rfc3339, rfc3339) || !s.done() ||
        !valid_civil(c)) {
        return std::nullopt;
    }
    // The offset is east of UTC, so it is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
    return utc_seconds(c) - offset_seconds;
}

// A wall-clock time of the process's time zone; refused when the zone skips it or shows it twice.
std::optional<std::int64_t> local_seconds(const Civil& c) {
    std::optional<std::int64_t> found;
    // The time is converted once as standard and once as daylight time, and a result counts only
    // if it converts back to the same wall clock. A skipped time survives neither attempt; a
    // repeated one survives both with different values.
    for (const int dst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second == 60 ? 59 : c.second;
        tm.tm_isdst = dst;
        const std::time_t value = std::mktime(&tm);
        std::tm back{};
        // -1 is also a real time, one second before the epoch, so it is not taken as failure by
        // itself; the comparison below settles it.
        if (value == static_cast<std::time_t>(-1) && tm.tm_year != c.year - 1900) {
            continue;
        }
        if (localtime_r(&value, &back) == nullptr) {
            continue;
        }
        // mktime shifts times that do not exist instead of failing, so a changed field shows that
        // the zone has no such time under this setting.
        const bool same = back.tm_year == c.year - 1900 && back.tm_mon == c.month - 1 && back.tm_mday == c.day &&
                          back.tm_hour == c.hour && back.tm_min == c.minute &&
                          back.tm_sec == (c.second == 60 ? 59 : c.second);
        if (!same) {
            continue;
        }
        if (found && *found != static_cast<std::int64_t>(value)) {
            return std::nullopt;  // ambiguous
        }
        found = static_cast<std::int64_t>(value);
    }
    return found;
}

// The date-only attempt has its own Scanner, because the second attempt must read the text again
// from the start. Only an uppercase "T" separates date and time here, and the seconds are
// optional.
std::optional<std::int64_t> local_form(std::string_view text) {
    {
        Scanner s{text};
        Civil c;
        if (date(s, c, true) && s.done() && valid_civil(c)) {
            return local_seconds(c);
        }
    }
    Scanner s{text};
    Civil c;
    if (!date(s, c, true) || !s.literal('T') || !time_of_day(s, c, true, true) || !s.done() || !valid_civil(c)) {
        return std::nullopt;
    }
    return local_seconds(c);
}

}  // namespace

// ---- patterns --------------------------------------------------------------------------------------

CompiledPattern::~CompiledPattern() {
    pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
    pcre2_code_free(code_of(code_));
}

// The length is passed along, so the pattern needs no terminating NUL. No options are set, so
// matching is case-sensitive and works on bytes, which suits messages that need not be UTF-8.
model::Result<std::shared_ptr<const CompiledPattern>> CompiledPattern::compile(std::string_view option,
                                                                               std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error_code,
                                     &error_offset, nullptr);
    if (code == nullptr) {
        return model::fail(ErrorCode::InvalidRequest, "invalid " + std::string(option) + " PCRE2 regex '" +
                                                          std::string(pattern) + "': " + engine_error_text(error_code));
    }
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (context == nullptr) {
        // No CompiledPattern owns the code yet, so it has to be freed by hand on this path.
        pcre2_code_free(code);
        return model::fail(ErrorCode::InternalError, "out of memory compiling " + std::string(option) + " pattern");
    }
    // Caps the backtracking of a single match. A pattern that hits the cap makes found_in return
    // an error, not a plain "not found".
    pcre2_set_match_limit(context, pattern_match_limit);
    return std::shared_ptr<const CompiledPattern>(new CompiledPattern(code, context));
}

// Searches anywhere in the subject. The match data is created for each call, so calls on a shared
// pattern do not write to common state.
std::expected<bool, std::string> CompiledPattern::found_in(std::string_view subject) const {
    struct MatchData {
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~MatchData() { pcre2_match_data_free(data); }
    } resources;
    if (resources.data == nullptr) {
        return std::unexpected(std::string("out of memory"));
    }
    const int result = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                   resources.data, static_cast<pcre2_match_context*>(context_));
    // Zero counts as a match too: PCRE2 returns it when the pattern has more groups than the
    // single pair of offsets reserved above can hold.
    if (result >= 0) {
        return true;
    }
    if (result == PCRE2_ERROR_NOMATCH) {
        return false;
    }
    return std::unexpected(engine_error_text(result));
}

// Both bounds are inclusive: with since at 100, a commit at 100 passes and one at 99 does not. A
// merge is a commit with two or more parents.
bool CommitLogFilters::admits(std::int64_t committer_time, std::size_t parent_count) const {
    return !(since && committer_time < *since) && !(until && committer_time > *until) &&
           !(no_merges && parent_count > 1);
}

// All set filters must hold, and an unset pattern is skipped. A matching error is returned as an
// error, so a commit is not silently dropped because the engine gave up.
std::expected<FilterVerdict, std::string> CommitLogFilters::allows(const CommitLogEntry& entry) const {
    if (!admits(entry.committer.time, entry.parents.size())) {
        return FilterVerdict::Reject;
    }
    if (message) {
        auto found = message->found_in(entry.message);
        if (!found) {
            return std::unexpected("message pattern could not be matched: " + found.error());
        }
        if (!*found) {
            return FilterVerdict::Reject;
        }
    }
    if (author) {
        std::string subject;
        // The extra 3 covers " <" and ">", so the subject "Name <email>" is built in one
        // allocation.
        subject.reserve(entry.author.name.size() + entry.author.email.size() + 3);
        subject.append(entry.author.name).append(" <").append(entry.author.email).append(">");
        auto found = author->found_in(subject);
        if (!found) {
            return std::unexpected("author pattern could not be matched: " + found.error());
        }
        if (!*found) {
            return FilterVerdict::Reject;
        }
    }
    return FilterVerdict::Pass;
}

namespace filter {

model::Result<std::int64_t> parse_filter_time(std::string_view text) {
    if (text.starts_with('@')) {
        std::string_view digits = text.substr(1);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        // The emptiness test is needed because all_of is true for no characters, so "@" and "@-"
        // would pass. A second sign, as in "@+-5", fails the digit test.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return invalid_time(text);
        }
        // Parsed with its sign so that the smallest value is in range.
        const std::string signed_text = (negative ? "-" : "") + std::string(digits);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
        // Digits alone can still be too large for 64 bits; from_chars reports that, and the text
        // is refused instead of wrapping.
        if (error != std::errc() || end != signed_text.data() + signed_text.size()) {
            return invalid_time(text);
        }
        return value;
    }
    if (auto value = with_offset(text, true, true)) {
        return *value;
    }
    if (auto value = with_offset(text, true, false)) {
        return *value;
    }
    // The compact form, such as "20240501T120000+0200"; it needs a numeric offset and does not
    // take "Z".
    if (auto value = with_offset(text, false, false)) {
        return *value;
    }
    if (auto value = local_form(text)) {
        return *value;
    }
    return invalid_time(text);
}

model::Result<std::shared_ptr<const CompiledPattern>> compile(std::string_view option,
                                                              const std::optional<std::string>& pattern) {
    // No pattern is a success with a null pointer, which allows reads as no filter. An empty
    // pattern is different: it compiles and matches every subject.
    if (!pattern) {
        return std::shared_ptr<const CompiledPattern>();
    }
    return CompiledPattern::compile(option, *pattern);
}

}  // namespace filter

}  // namespace qvt::commit_log
