// What hostile documents may cost the readers: alias expansion is bounded in nodes and in bytes,
// anchors do not copy a tree once per nesting level, and running out of memory is an error value.
// Memory is measured in a forked child, whose peak RSS the parent reads when it reaps it, less
// what the child held from the start: the runner's own pages, which grow with every test it ran
// before in the same process.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "yaml/document.hpp"
#include "yaml/reader.hpp"
#include "yaml/strict.hpp"

namespace qvt::yaml {
namespace {

// `id: &a xxx…` then a flow sequence of `aliases` aliases of it: a few hundred kilobytes that a
// reader copying the anchored node per alias turns into gigabytes.
std::string alias_bomb(std::size_t scalar_bytes, std::size_t aliases) {
    std::string text = "id: &a " + std::string(scalar_bytes, 'x') + "\nmembers: [";
    for (std::size_t i = 0; i < aliases; ++i) {
        text += i == 0 ? "*a" : ", *a";
    }
    return text + "]\n";
}

struct ChildRun {
    int exit_code = -1;  // -1 when the child ended by a signal
    int signal = 0;
    long max_rss_kib = 0;  // the child's peak resident size above the runner's at the fork
    double seconds = 0.0;
};

// AddressSanitizer reserves terabytes of address space and cannot live under an address-space
// limit; the limited runs are left to the ordinary build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

// Runs `body` in a forked child that exits with its return value (91 for an exception); with
// `headroom`, the child's address space is first limited to what it already maps plus that many
// bytes.
long resident_kib() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

ChildRun run_in_child(const std::function<int()>& body, std::optional<std::size_t> headroom = std::nullopt) {
    std::fflush(nullptr);
    const long runner_kib = resident_kib();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (headroom) {
            std::size_t pages = 0;
            if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%zu", &pages) != 1) {
                    pages = 0;
                }
                std::fclose(statm);
            }
            const auto mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const rlimit limit{mapped + *headroom, mapped + *headroom};
            if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
                ::_exit(90);
            }
        }
        // Whatever happens, the child never returns into the test runner.
        int code = 91;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    ChildRun run;
    if (pid < 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.max_rss_kib = usage.ru_maxrss - runner_kib;
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

constexpr long rss_bound_kib = 64 * 1024;

TEST(YamlBounds, LongAnchoredScalarRepeatedByAliasesIsRefusedQuicklyInLittleMemory) {
    // 280 KB: 200,000 characters aliased 20,000 times, 4 GB if each alias copied the text.
    const std::string bomb = alias_bomb(200'000, 20'000);
    const auto refused = parse_document(bomb);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("repetition limit exceeded at line 2 column ")) << refused.error();

    const ChildRun run = run_in_child([&bomb] {
        const auto node = parse_document(bomb);
        return !node && node.error().starts_with("repetition limit exceeded") ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal;
    EXPECT_LT(run.max_rss_kib, rss_bound_kib);
    EXPECT_LT(run.seconds, 10.0);
    std::printf("alias bomb: peak RSS %ld KiB, %.3f s\n", run.max_rss_kib, run.seconds);

    // 880 KB under a tight address-space limit: refused by the bound, never an abort.
    if (address_sanitizer) {
        return;
    }
    const std::string larger = alias_bomb(800'000, 20'000);
    const ChildRun limited = run_in_child(
        [&larger] {
            const auto node = parse_document(larger);
            return !node && node.error().starts_with("repetition limit exceeded") ? 0 : 1;
        },
        std::size_t{256} << 20);
    EXPECT_EQ(limited.exit_code, 0) << "signal " << limited.signal;
}

TEST(YamlBounds, ByteBoundCountsTextAndAllowsWhatRecordsNeed) {
    const std::string megabyte(1 << 20, 'y');
    // Seven copies of a 1 MiB text fit; the texts are one storage, not seven.
    const auto fits = parse_document("a: &t " + megabyte + "\nb: [*t, *t, *t, *t, *t, *t, *t]\n");
    ASSERT_TRUE(fits) << fits.error();
    const Node& copies = fits->entries[1].second;
    ASSERT_EQ(copies.items.size(), 7u);
    EXPECT_EQ(copies.items[6].text, megabyte);
    EXPECT_EQ(copies.items[0].text.data(), fits->entries[0].second.text.data());
    EXPECT_EQ(copies.items[6].text.data(), fits->entries[0].second.text.data());

    const auto over = parse_document("a: &t " + megabyte + "\nb: [*t, *t, *t, *t, *t, *t, *t, *t, *t]\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "repetition limit exceeded at line 2 column 37");

    // Tags are text the readers see too.
    const std::string long_tag = "!" + std::string(3 << 20, 't');
    EXPECT_TRUE(parse_document("a: &t " + long_tag + " x\nb: [*t, *t]\n"));
    EXPECT_EQ(parse_document("a: &t " + long_tag + " x\nb: [*t, *t, *t]\n").error().substr(0, 25),
              "repetition limit exceeded");

    // A hand-edited manifest that repeats a remote for a thousand members is far inside.
    std::string manifest = "remote: &r {name: origin, url: 'https://example.com/a/very/long/path/to/repo.git', "
                           "fetch: true, push: true}\nmembers:\n";
    for (int i = 0; i < 1000; ++i) {
        manifest += "- {id: mem_" + std::to_string(i) + ", remotes: [*r]}\n";
    }
    const auto repeated = parse_document(manifest);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->entries[1].second.items[999].entries[1].second.items[0].entries[0].second.text, "origin");
}

TEST(YamlBounds, NestedAnchorsDoNotCopyTheTreeOncePerLevel) {
    // An anchor at each of 200 levels around 50,000 items: a copy per anchor would be ten million
    // nodes, gigabytes, without a single alias.
    std::string nested;
    for (int level = 0; level < 200; ++level) {
        nested += "&l" + std::to_string(level) + " [";
    }
    for (int i = 0; i < 50'000; ++i) {
        nested += i == 0 ? "x" : ", x";
    }
    nested += std::string(200, ']') + "\n";
    const ChildRun run = run_in_child([&nested] {
        const auto node = parse_document(nested);
        return !node && node.error().starts_with("repetition limit exceeded") ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0) << "signal " << run.signal;
    EXPECT_LT(run.max_rss_kib, rss_bound_kib);
    std::printf("nested anchors: peak RSS %ld KiB, %.3f s\n", run.max_rss_kib, run.seconds);

    // A few anchors on small nodes cost next to nothing.
    const auto small = parse_document("a: &x [1, &y {b: &z 2}]\nc: [*x, *y, *z]\n");
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->entries[1].second.items[2].text, "2");
}

// A document that needs far more memory than the child may map, without any alias.
std::string long_sequence(std::string_view head, std::size_t items) {
    std::string text(head);
    for (std::size_t i = 0; i < items; ++i) {
        text += "- x\n";
    }
    return text;
}

TEST(YamlBounds, RunningOutOfMemoryIsAnErrorValue) {
    if (address_sanitizer) {
        GTEST_SKIP() << "needs an address-space limit, which AddressSanitizer cannot run under";
    }
    const std::string big = long_sequence("", 1'500'000);
    const std::string big_mapping = long_sequence("k:\n", 1'500'000);
    constexpr std::size_t headroom = std::size_t{48} << 20;

    const ChildRun document = run_in_child(
        [&big] {
            const auto node = parse_document(big);
            return !node && node.error() == "out of memory" ? 0 : 1;
        },
        headroom);
    EXPECT_EQ(document.exit_code, 0) << "signal " << document.signal;

    const ChildRun strict = run_in_child(
        [&big_mapping] {
            const auto value = parse_strict_yaml(big_mapping);
            return !value && value.error().detail == "out of memory" ? 0 : 1;
        },
        headroom);
    EXPECT_EQ(strict.exit_code, 0) << "signal " << strict.signal;

    // The readers that call back catch what the callbacks run into.
    const ChildRun reader = run_in_child(
        [] {
            const auto node = parse_document("[a, b]\n");
            if (!node) {
                return 2;
            }
            std::vector<std::string> kept;
            const auto status = read_sequence(*node, "", [&kept](const Node&, const std::string&) -> ReadStatus {
                for (;;) {
                    kept.emplace_back(std::size_t{1} << 20, 'z');
                }
            });
            return !status && status.error().message == "out of memory" ? 0 : 1;
        },
        headroom);
    EXPECT_EQ(reader.exit_code, 0) << "signal " << reader.signal;

    // The writer's output grows inside libyaml's callback, where an exception must not pass.
    Node root = Node::sequence();
    for (int i = 0; i < 64; ++i) {
        root.push(Node::string(std::string(1 << 20, 'w')));
    }
    const ChildRun writer = run_in_child(
        [&root] {
            const auto text = emit_document(root);
            return !text && text.error() == "out of memory" ? 0 : 1;
        },
        std::size_t{16} << 20);
    EXPECT_EQ(writer.exit_code, 0) << "signal " << writer.signal;
}

}  // namespace
}  // namespace qvt::yaml
