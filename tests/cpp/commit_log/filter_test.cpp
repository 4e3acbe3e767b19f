// Commit-log filters: the accepted time texts (and the refused ones, with the one message), the
// PCRE2 patterns with their option names, and which commits pass.

#include "commit_log/filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qvt::commit_log {
namespace {

// Runs a test body in a fixed local time zone and restores the old one.
class ZoneGuard {
public:
    // The old value is copied before setenv replaces it. The call to tzset makes the C library
    // read the variable again. The zone belongs to the whole process, so code in other threads
    // would see the change too.
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Tells a variable that was unset from one that was set, and calls tzset again so that later
    // tests do not keep the fixed zone.
    ~ZoneGuard() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the zone a second time, possibly after another guard has set its own.
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    // Empty when TZ was not set at all, in which case the destructor removes the variable.
    std::optional<std::string> saved_;
};

TEST(CommitLogFilterTime, AcceptedFormsGiveEpochSeconds) {
    const ZoneGuard zone("Europe/Berlin");  // UTC+1 in winter, +2 in summer
    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // An offset is subtracted to reach UTC: 10:15:30+02:00 is 7200 seconds before 10:15:30Z, so
    // 1709288130 becomes 1709280930. With -01:30 it is 5400 seconds later, 1709293530, and the
    // fraction .999 is cut off, not rounded up. Texts without an offset are read in the local
    // zone, which is why the guard above is needed.
    const Case cases[] = {
        {"@0", 0},
        {"@-1", -1},
        {"@+42", 42},
        {"@-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"2024-03-01T10:15:30Z", 1709288130},
        {"2024-03-01t10:15:30z", 1709288130},
        {"2024-03-01 10:15:30+00:00", 1709288130},
        {"2024-03-01T10:15:30+02:00", 1709280930},
        {"2024-03-01T10:15:30.999-01:30", 1709293530},
        {"2024-03-01T10:15:30+0200", 1709280930},
        {"20240301T101530+0200", 1709280930},
        {"20240301T101530.5+0200", 1709280930},
        {"2024-03-01", 1709247600},             // midnight local, UTC+1
        {"2024-03-01T10:15", 1709284500},       // local
        {"2024-03-01T10:15:30.5", 1709284530},  // local, fraction dropped
        {"2024-07-01T12:00:00", 1719828000},    // local in summer time, UTC+2
    };
    for (const Case& c : cases) {
        auto parsed = filter::parse_filter_time(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.seconds) << c.text;
    }
}

TEST(CommitLogFilterTime, OtherTextsAreRefusedWithOneMessage) {
    // The last two texts are refused only because of the clock changes in this zone; in a zone
    // without them they would be ordinary times.
    const ZoneGuard zone("Europe/Berlin");
    // The long number is one above the largest 64-bit value, so it must be refused and not
    // wrapped. Spaces at either end are not trimmed, 30 February is not moved into March, and an
    // hour without minutes is not completed.
    for (const char* text : {"@", "@+", "@-", "@1e3", "@9223372036854775808", " @1", "@1 ", "yesterday", "2 weeks ago",
                             "2024-03-01 ", " 2024-03-01", "2024-02-30", "2024-03-01T25:00", "2024-03-01T10", "",
                             // 02:30 does not exist on the day clocks go forward, 02:30 is shown twice
                             // on the day they go back.
                             "2024-03-31T02:30", "2024-10-27T02:30"}) {
        auto parsed = filter::parse_filter_time(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().code(), model::ErrorCode::InvalidRequest);
        // The text is quoted exactly as given, including any outer spaces and the empty text.
        EXPECT_EQ(parsed.error().message(),
                  "invalid log time '" + std::string(text) +
                      "'; expected RFC3339/ISO-8601 (date-only or local offset-less forms allowed) or "
                      "@<epoch-seconds>; git approxidates are not accepted");
    }
}

// Only the number of parents matters, so they all share one id. Author and committer get the same
// time, which means that the since and until cases hold whichever of the two is compared.
CommitLogEntry commit(std::string name, std::string email, std::int64_t time, std::string message,
                      std::size_t parents = 1) {
    CommitLogEntry entry;
    entry.commit = "c";
    entry.author = {std::move(name), std::move(email), time, 0};
    entry.committer = {"C", "c@x", time, 0};
    entry.message = std::move(message);
    entry.parents.assign(parents, "p");
    return entry;
}

TEST(CommitLogFilterPattern, ARefusedPatternNamesItsOptionAndTheEngine) {
    // The group is never closed, so compilation fails. The check covers the option name and the
    // quoted pattern but leaves out the wording of PCRE2 that follows.
    auto compiled = filter::compile("--grep", std::string("a(b"));
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error().code(), model::ErrorCode::InvalidRequest);
    EXPECT_TRUE(compiled.error().message().starts_with("invalid --grep PCRE2 regex 'a(b': "))
        << compiled.error().message();
    auto absent = filter::compile("--author", std::nullopt);
    ASSERT_TRUE(absent.has_value());
    // An option that was not given is a success with a null pattern, which differs both from an
    // error and from an empty pattern, the latter being compiled like any other.
    EXPECT_EQ(*absent, nullptr);
}

TEST(CommitLogFilters, EachFilterRejectsWhatItShould) {
    // The option name serves the error text, so the same helper can also build the message
    // patterns below.
    const auto pattern = [](const char* text) { return *filter::compile("--author", std::string(text)); };
    struct Case {
        const char* what;
        CommitLogFilters filters;
        CommitLogEntry entry;
        bool passes;
    };
    // Each filter object sets a single condition, so a wrong verdict points straight to the filter
    // at fault.
    CommitLogFilters since;
    since.since = 100;
    CommitLogFilters until;
    until.until = 100;
    CommitLogFilters no_merges;
    no_merges.no_merges = true;
    CommitLogFilters jane;
    jane.author = pattern("^Jane");
    CommitLogFilters end_of_email;
    end_of_email.author = pattern("@example\\.org>$");
    CommitLogFilters grep;
    grep.message = pattern("fixes #[0-9]+");
    CommitLogFilters empty;
    empty.message = pattern("");
    // Both time bounds are inclusive: 100 passes either filter, while 99 and 101 fail theirs. A
    // root commit has no parents and is not a merge; two parents make one. Bytes that are not
    // valid UTF-8 neither stop the search nor raise an error, and an empty pattern matches even an
    // empty message.
    const Case cases[] = {
        {"since, equal", since, commit("a", "b", 100, "m"), true},
        {"since, earlier", since, commit("a", "b", 99, "m"), false},
        {"until, equal", until, commit("a", "b", 100, "m"), true},
        {"until, later", until, commit("a", "b", 101, "m"), false},
        {"no merges, one parent", no_merges, commit("a", "b", 1, "m", 1), true},
        {"no merges, root", no_merges, commit("a", "b", 1, "m", 0), true},
        {"no merges, merge", no_merges, commit("a", "b", 1, "m", 2), false},
        {"author, start of name", jane, commit("Jane Roe", "x@y", 1, "m"), true},
        {"author, case-sensitive", jane, commit("jane Roe", "x@y", 1, "m"), false},
        {"author, not at start", jane, commit("Mary Jane", "x@y", 1, "m"), false},
        {"author, anchored email", end_of_email, commit("A", "a@example.org", 1, "m"), true},
        {"author, other email", end_of_email, commit("A", "a@example.org.uk", 1, "m"), false},
        {"message, in the body", grep, commit("A", "a", 1, "subject\n\nthis fixes #12\n"), true},
        {"message, absent", grep, commit("A", "a", 1, "subject\n"), false},
        {"message, raw bytes", grep, commit("A", "a", 1, "\xff\xfe fixes #1"), true},
        {"empty pattern", empty, commit("A", "a", 1, ""), true},
    };
    for (const Case& c : cases) {
        auto verdict = c.filters.allows(c.entry);
        // Checked apart from the verdict, because a failed match attempt is an error and must not
        // be read as a rejection.
        ASSERT_TRUE(verdict.has_value()) << c.what;
        EXPECT_EQ(*verdict == FilterVerdict::Pass, c.passes) << c.what;
    }
}

TEST(CommitLogFilters, APatternThatHitsTheMatchLimitIsAnErrorNotAVerdict) {
    CommitLogFilters filters;
    filters.message = *filter::compile("--grep", std::string("(a+)+$"));
    // The run of 40 letters followed by b makes the pattern backtrack until PCRE2 gives up. The
    // result holds an error text that names the message pattern, so a caller can report which
    // filter could not decide.
    auto verdict = filters.allows(commit("A", "a", 1, std::string(40, 'a') + "b"));
    ASSERT_FALSE(verdict.has_value());
    EXPECT_NE(verdict.error().find("message pattern"), std::string::npos) << verdict.error();
}

}  // namespace
}  // namespace qvt::commit_log
