#include "support/fault_sweep.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>

#include "support/syscall_fault.hpp"

namespace qvt::test {
namespace {

std::string_view operation_of(std::string_view call) { return call.substr(0, call.find(' ')); }

// Whether `call` puts a rewritten record of the merge journal in place: the rename of its
// "<merge id>.yaml.<pid>.<sequence>.v1.tmp" onto the record (its two numbers in fixed-width hex).
// A stop just before one is a stop between the record's old and new text, where a rewrite made in
// more than one step shows.
bool journal_record_write(std::string_view call) {
    const std::string_view operation = operation_of(call);
    if (operation != "rename" && operation != "rename_at") return false;
    const std::string_view rest = call.substr(std::min(call.size(), operation.size() + 1));
    const std::string_view from = rest.substr(0, rest.find(' '));
    return from.ends_with(".v1.tmp");
}

std::shared_ptr<FaultFileSystem> service(const SweepScenario& scenario) {
    auto fs = FaultFileSystem::create();
    // A sweep stops processes, never the machine: see `skip_flushes`.
    fs->skip_flushes(true);
    if (scenario.configure) {
        scenario.configure(*fs);
    }
    return fs;
}

// The undisturbed calls of the sweep running on this thread, for `write_position`, and what the
// sample takes of them; a sweep runs its visits on the thread that called it, and a scenario that
// sweeps inside its own run sees its own calls until it returns.
thread_local const std::vector<std::string>* running_sweep_calls = nullptr;
thread_local const SweepCallsInView::Sample* running_sample = nullptr;

void prepare(const SweepScenario& scenario) {
    if (scenario.prepare) {
        scenario.prepare();
    }
}

// The disturbed run, in this process: the k-th mutating call fails.
void fail_at(const SweepScenario& scenario, FaultPoint& point) {
    auto fs = service(scenario);
    fs->fail_mutation(point.k, filesystem::IoError::from_os(refused_errno(point.kind)));
    point.pid = ::getpid();
    point.succeeded = scenario.run(*fs);
    EXPECT_EQ(fs->faults_injected(), 1u) << "the disturbed run never reached its call " << point.k;
    // Up to the fault the disturbed run must make the same calls, or k means nothing.
    const std::vector<std::string> seen = fs->mutations();
    for (std::size_t i = 0; i < point.k && i < seen.size(); ++i) {
        EXPECT_EQ(operation_of(seen[i]), operation_of(point.undisturbed[i])) << "call " << i + 1 << " differs";
    }
}

// The disturbed run in a child that ends at the k-th mutating call.
void crash_at(const SweepScenario& scenario, FaultPoint& point) {
    point.succeeded = false;
    const std::optional<int> status = status_of_child(
        [&] {
            auto fs = service(scenario);
            switch (point.kind) {
                case FaultKind::CrashAfter: fs->crash_after_mutation(point.k); break;
                case FaultKind::HalfWrite: fs->half_write_at_mutation(point.k); break;
                default: fs->crash_at_mutation(point.k); break;
            }
            return scenario.run(*fs) ? 0 : 1;
        },
        point.pid);
    if (!status) return;
    if (WIFSIGNALED(*status)) {
        ADD_FAILURE() << "the child died of signal " << WTERMSIG(*status);
    } else if (WEXITSTATUS(*status) != FaultFileSystem::crash_exit_status) {
        ADD_FAILURE() << "the child ended with status " << WEXITSTATUS(*status) << " before its call " << point.k;
    }
}

SyscallFaultAction action_of(FaultKind kind) {
    switch (kind) {
        case FaultKind::Crash: return SyscallFaultAction::KillBefore;
        case FaultKind::CrashAfter: return SyscallFaultAction::KillAfter;
        case FaultKind::NoSpace: return SyscallFaultAction::Enospc;
        case FaultKind::ReadOnly: return SyscallFaultAction::Erofs;
        default: return SyscallFaultAction::Eio;
    }
}

// Says how a sweep went, however it ends: a sweep of system calls its figures, printed and recorded
// as the properties "system_call_…" of the running test; a sweep with `left_state` how many re-runs
// it left out.
class SweepReport {
public:
    SweepReport(const SweepScenario& scenario, const SweepChecks& checks, const SweepFigures& figures)
        : system_calls_(scenario.system_calls), reused_(static_cast<bool>(checks.left_state)), figures_(figures) {}
    ~SweepReport() {
        if (system_calls_) {
            const std::size_t through = figures_.points - figures_.rerun_refused - figures_.refused_with_way;
            std::printf("[ sweep    ] %zu system-call fault points of %zu calls (%zu not reached): %zu re-runs went "
                        "through, %zu refused as the state asks, %zu refused with a way that was followed, %zu "
                        "points failing\n",
                        figures_.points, figures_.total, figures_.unreached, through, figures_.rerun_refused,
                        figures_.refused_with_way, figures_.failing);
            ::testing::Test::RecordProperty("system_call_fault_points", static_cast<int>(figures_.points));
            ::testing::Test::RecordProperty("system_calls", static_cast<int>(figures_.total));
            ::testing::Test::RecordProperty("system_call_not_reached", static_cast<int>(figures_.unreached));
            ::testing::Test::RecordProperty("system_call_refused_as_asked", static_cast<int>(figures_.rerun_refused));
            ::testing::Test::RecordProperty("system_call_refused_with_way",
                                            static_cast<int>(figures_.refused_with_way));
            ::testing::Test::RecordProperty("system_call_failing", static_cast<int>(figures_.failing));
        }
        if (reused_) {
            std::printf("[ sweep    ] %zu fault points, %zu re-runs reused the verdict on an identical left state\n",
                        figures_.points, figures_.reused);
            ::testing::Test::RecordProperty("fault_points", static_cast<int>(figures_.points));
            ::testing::Test::RecordProperty("recoveries_reused", static_cast<int>(figures_.reused));
        }
        std::fflush(stdout);
    }
    SweepReport(const SweepReport&) = delete;
    SweepReport& operator=(const SweepReport&) = delete;

private:
    bool system_calls_;
    bool reused_;
    const SweepFigures& figures_;
};

}  // namespace

std::optional<int> status_of_child(const std::function<int()>& body, pid_t& child) {
    std::fflush(nullptr);
    child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed: errno " << errno;
        return std::nullopt;
    }
    if (child == 0) ::_exit(body());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed: errno " << errno;
            return std::nullopt;
        }
    }
    return status;
}

std::optional<std::size_t> FaultPoint::first(std::string_view operation) const {
    for (std::size_t i = 0; i < undisturbed.size(); ++i) {
        if (operation_of(undisturbed[i]) == operation) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> FaultPoint::last(std::string_view operation) const {
    for (std::size_t i = undisturbed.size(); i > 0; --i) {
        if (operation_of(undisturbed[i - 1]) == operation) {
            return i;
        }
    }
    return std::nullopt;
}

bool FaultPoint::after_last_member_move() const {
    std::size_t last_move = 0;
    for (std::size_t i = 0; i < undisturbed.size(); ++i) {
        // A system call moves a member where it writes inside one.
        const bool moves = system_call || undisturbed[i].starts_with("git.");
        if (moves && undisturbed[i].find("/libs/") != std::string::npos) {
            last_move = i + 1;
        }
    }
    return k > last_move;
}

std::string describe(const FaultPoint& point) {
    std::string kind;
    switch (point.kind) {
        case FaultKind::IoError: kind = "I/O error"; break;
        case FaultKind::Crash: kind = "crash"; break;
        case FaultKind::CrashAfter: kind = "crash after"; break;
        case FaultKind::HalfWrite: kind = "half write"; break;
        case FaultKind::NoSpace: kind = "no space (ENOSPC)"; break;
        case FaultKind::ReadOnly: kind = "read-only disk (EROFS)"; break;
    }
    return kind + (point.system_call ? " at mutating system call " : " at mutating call ") + std::to_string(point.k) + " of " + std::to_string(point.total) + ": " +
           point.call();
}

namespace {

// Arms the injector for the call the point names: the undisturbed run's call k, found again in the
// disturbed run by its shape and its place among the calls of that shape. Counted by its place
// among all calls, it would move where libgit2's number of writes follows how its input arrived
// (a fetched pack), and a full disk would then refuse a lock file's removal where no disk does.
void arm_for(const FaultPoint& point) { arm_syscall_fault_at_logged(point.undisturbed, point.k, action_of(point.kind)); }

}  // namespace

bool disturb_system_call(const std::function<bool()>& run, FaultPoint& point) {
    if (refused_errno(point.kind) != 0) {
        arm_for(point);
        point.pid = ::getpid();
        point.succeeded = run();
        const bool reached = syscall_fault_fired();
        disarm_syscall_fault();
        return reached;
    }
    point.succeeded = false;
    const std::optional<int> status = status_of_child(
        [&] {
            arm_for(point);
            return run() ? 0 : 1;
        },
        point.pid);
    if (!status) return false;
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) return true;
    if (WIFSIGNALED(*status)) ADD_FAILURE() << "the child died of signal " << WTERMSIG(*status);
    return false;
}

std::optional<std::vector<std::string>> system_calls_of(const std::function<bool()>& run) {
    if (!syscall_fault_loaded()) {
        ADD_FAILURE() << "a sweep of system calls in a process without the injector preloaded";
        return std::nullopt;
    }
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("qvt-sweep-system-calls-" + std::to_string(::getpid()) + ".log");
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    arm_syscall_fault(0, SyscallFaultAction::Eio, log);
    const bool succeeded = run();
    const std::size_t counted = syscall_fault_count();
    disarm_syscall_fault();
    std::vector<std::string> calls = read_syscall_log(log);
    std::filesystem::remove(log, ignored);
    EXPECT_TRUE(succeeded) << "the undisturbed run failed";
    EXPECT_EQ(counted, calls.size()) << "the injector's count and its log differ";
    EXPECT_GT(calls.size(), 0u) << "the run makes no mutating system call";
    if (!succeeded || counted != calls.size()) return std::nullopt;
    return calls;
}

bool is_system_write_call(std::string_view call) {
    const std::string_view operation = operation_of(call);
    return operation != "unlink" && operation != "unlinkat" && operation != "rmdir" && operation != "remove";
}

bool system_call_visit(FaultKind kind, std::size_t k, const std::vector<std::string>& calls) {
    const std::size_t total = calls.size();
    if (k == 0 || k > total || kind == FaultKind::HalfWrite) return false;
    const bool write = is_system_write_call(calls.at(k - 1));
    if ((kind == FaultKind::NoSpace || kind == FaultKind::ReadOnly) && !write) return false;
    if (!sweeps_sampled()) return kind != FaultKind::CrashAfter || k == total;
    FaultKind chosen = FaultKind::IoError;
    if (k == std::max<std::size_t>(1, total / 4)) {
        chosen = FaultKind::CrashAfter;
    } else if (k == std::max<std::size_t>(1, total / 2)) {
        chosen = !write ? FaultKind::IoError : k % 2 == 0 ? FaultKind::NoSpace : FaultKind::ReadOnly;
    } else if (k == std::max<std::size_t>(1, 3 * total / 4)) {
        chosen = FaultKind::Crash;
    } else {
        return false;
    }
    return kind == chosen;
}

bool system_call_visit_in_view(FaultKind kind, std::size_t k, std::size_t total) {
    if (running_sweep_calls == nullptr || running_sweep_calls->size() != total) {
        ADD_FAILURE() << "a visit of system calls with no sweep's calls in view";
        return false;
    }
    return system_call_visit(kind, k, *running_sweep_calls);
}

bool is_write_call(std::string_view call) {
    static constexpr std::array<std::string_view, 13> writes = {
        "create_directory_at", "create_file_at", "create_private_file_at", "open_file_for_write_at",
        "open_lock_file_at",   "write_at",       "set_len",                "sync_file",
        "sync_directory",      "sync_directory_at", "rename",              "rename_at",
        "worktree_written",
    };
    return std::ranges::find(writes, operation_of(call)) != writes.end();
}

int refused_errno(FaultKind kind) {
    switch (kind) {
        case FaultKind::IoError: return EIO;
        case FaultKind::NoSpace: return ENOSPC;
        case FaultKind::ReadOnly: return EROFS;
        default: return 0;
    }
}

bool sweeps_sampled() {
    const char* depth = std::getenv("QVT_SWEEP");
    if (depth == nullptr || *depth == '\0') return true;
    if (std::string_view(depth) == "every") return false;
    // A misspelt depth must not pass for the sample: the run would look deep and be shallow.
    std::fprintf(stderr, "QVT_SWEEP=%s: the sweep depth is \"every\" (every call) or unset (the sample)\n", depth);
    std::fflush(stderr);
    std::_Exit(2);
}

bool default_visit(FaultKind kind, std::size_t k, std::size_t total) {
    return !sweeps_sampled() || sparse_sample(kind, k, total);
}

std::string call_shape(const std::vector<std::string>& calls, std::size_t k) {
    if (k == 0 || k > calls.size()) return {};
    std::size_t at = k - 1;
    std::string shape;
    if (operation_of(calls[at]) == "write_at") {
        shape = "write_at after ";
        while (at > 0 && operation_of(calls[at]) == "write_at") --at;
        if (operation_of(calls[at]) == "write_at") return shape;
    }
    std::string_view rest = calls[at];
    bool first_word = true;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(' '), rest.size());
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
        if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos && word.size() > 1) {
            word.remove_prefix(slash + 1);
        }
        if (!first_word) shape += ' ';
        first_word = false;
        for (std::size_t i = 0; i < word.size();) {
            std::size_t j = i;
            bool digit = false;
            while (j < word.size() && std::isalnum(static_cast<unsigned char>(word[j]))) {
                digit = digit || std::isdigit(static_cast<unsigned char>(word[j]));
                ++j;
            }
            if (j == i) {
                shape += word[i++];
                continue;
            }
            shape += digit ? std::string_view("#") : word.substr(i, j - i);
            i = j;
        }
    }
    return shape;
}

struct SweepCallsInView::Sample {
    std::vector<bool> first_of_operation;  // by position from 0
    std::vector<bool> record_write;
    std::vector<bool> first_write_of_shape;
    std::vector<std::size_t> write_index;  // from 1 for a write, 0 for any other call
    std::size_t writes = 0;
};

SweepCallsInView::SweepCallsInView(const std::vector<std::string>& calls)
    : outer_calls_(running_sweep_calls), outer_sample_(running_sample) {
    auto sample = std::make_unique<Sample>();
    std::set<std::string, std::less<>> operations;
    std::set<std::string> write_shapes;
    for (std::size_t k = 1; k <= calls.size(); ++k) {
        const std::string_view operation = operation_of(calls[k - 1]);
        sample->first_of_operation.push_back(operations.emplace(operation).second);
        sample->record_write.push_back(journal_record_write(calls[k - 1]));
        const bool write = operation == "write_at";
        sample->first_write_of_shape.push_back(write && write_shapes.insert(call_shape(calls, k)).second);
        sample->write_index.push_back(write ? ++sample->writes : 0);
    }
    sample_ = std::move(sample);
    running_sweep_calls = &calls;
    running_sample = sample_.get();
}

SweepCallsInView::~SweepCallsInView() {
    running_sweep_calls = outer_calls_;
    running_sample = outer_sample_;
}

bool sparse_sample(FaultKind kind, std::size_t k, std::size_t total) {
    if (k == 1 || k == total) return true;
    const SweepCallsInView::Sample* sample = running_sample;
    if (sample == nullptr || total != sample->write_index.size()) {
        return k % 10 == 0;
    }
    const std::size_t write = sample->write_index[k - 1];
    if (kind == FaultKind::HalfWrite && write != 0) {
        return sample->first_write_of_shape[k - 1] || write == 1 || write == sample->writes;
    }
    return sample->first_of_operation[k - 1] || sample->record_write[k - 1] || k % 40 == 0;
}

bool every_call(FaultKind, std::size_t, std::size_t) { return true; }

bool no_call(FaultKind, std::size_t, std::size_t) { return false; }

namespace {

// Whether this process has cores enough for the parts of a sweep to run side by side: counted as
// `nproc` counts them, from its affinity.
bool parts_run_side_by_side() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return true;
    return CPU_COUNT(&cores) >= 4;
}

}  // namespace

std::optional<SweepPart> part_at_chosen_depth(const SweepPart& part) {
    if (!sweeps_sampled() || parts_run_side_by_side()) return part;
    if (part.index == 0) return SweepPart{0, 1};
    return std::nullopt;
}

bool sample_runs_in_first_part(const SweepPart& part) { return !part_at_chosen_depth(part); }

std::size_t costed_part(const std::vector<std::size_t>& costs, std::size_t k, std::size_t count) {
    std::size_t whole = 0;
    std::size_t visited = 0;
    for (const std::size_t cost : costs) {
        whole += cost;
        if (cost > 0) ++visited;
    }
    if (count <= 1) return 0;
    if (whole == 0) return (k - 1) * count / costs.size();
    // A call belongs to the part where the middle of its cost falls: the middles rise with k, so the
    // parts are consecutive runs, and each holds near its share of the whole. Where one call
    // outweighs a share the middles pass over a part, or leave the last parts nothing, and such a
    // part's test would pay its set-up for nothing: with at least a visited call a part, each
    // visited call goes at most one part past the one before it, and no later than leaves the calls
    // after it a part each.
    std::size_t before = 0;
    std::size_t seen = 0;  // the visited calls before call i + 1
    std::size_t part = 0;  // the part of the last visited one
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t cost = costs.at(i);
        const std::size_t middle = std::min(count - 1, (2 * before + cost) * count / (2 * whole));
        if (cost == 0) {
            if (i + 1 == k) return middle;
            continue;
        }
        if (visited < count) {
            part = middle;
        } else if (seen == 0) {
            part = 0;
        } else {
            const std::size_t left = visited - seen;  // this call and those after it
            const std::size_t due = left >= count ? 0 : count - left;
            part = std::min(part + 1, std::max({middle, part, due}));
        }
        before += cost;
        ++seen;
    }
    return part;
}

SweepVisit balanced_part(const SweepPart& part, SweepVisit whole, CallCost cost) {
    return [part, whole = std::move(whole), cost = std::move(cost)](FaultKind kind, std::size_t k, std::size_t total) {
        if (!whole(kind, k, total)) return false;
        if (part.count <= 1) return true;
        std::vector<std::size_t> costs(total, 0);
        for (std::size_t j = 1; j <= total; ++j) {
            // A torn write disturbs only a write, a refused write only a filesystem write: the sweep
            // visits nothing else for them.
            const bool known = running_sweep_calls != nullptr && j <= running_sweep_calls->size();
            bool tearable = true;
            if (known && kind == FaultKind::HalfWrite) {
                tearable = operation_of((*running_sweep_calls)[j - 1]) == "write_at";
            } else if (known && (kind == FaultKind::NoSpace || kind == FaultKind::ReadOnly)) {
                tearable = is_write_call((*running_sweep_calls)[j - 1]);
            }
            if (tearable && whole(kind, j, total)) costs[j - 1] = std::max<std::size_t>(1, cost(j, total));
        }
        return costed_part(costs, k, part.count) == part.index;
    };
}

SweepVisit balanced_part(const SweepPart& part, SweepVisit whole, std::size_t fixed) {
    return balanced_part(part, std::move(whole), [fixed](std::size_t k, std::size_t) { return fixed + k; });
}

std::vector<SweepPart> sweep_parts(std::size_t count) {
    std::vector<SweepPart> parts;
    for (std::size_t index = 0; index < count; ++index) {
        parts.push_back(SweepPart{index, count});
    }
    return parts;
}

std::string part_name(const SweepPart& part) {
    return std::to_string(part.index + 1) + "of" + std::to_string(part.count);
}

void PrintTo(const SweepPart& part, std::ostream* out) { *out << "part " << part_name(part); }

std::optional<WritePosition> write_position(std::size_t k) {
    if (running_sweep_calls == nullptr || k == 0 || k > running_sweep_calls->size() ||
        operation_of((*running_sweep_calls)[k - 1]) != "write_at") {
        return std::nullopt;
    }
    WritePosition position;
    for (std::size_t i = 0; i < running_sweep_calls->size(); ++i) {
        if (operation_of((*running_sweep_calls)[i]) != "write_at") continue;
        ++position.count;
        if (i < k) position.index = position.count;
    }
    return position;
}

SweepVisit sampled_part(const SweepPart& part, SweepVisit whole) {
    const std::optional<SweepPart> split = part_at_chosen_depth(part);
    if (!split) return no_call;
    // Nothing is known of what a call costs here: the parts hold near-equal numbers of the calls.
    return balanced_part(*split, std::move(whole), [](std::size_t, std::size_t) { return std::size_t{1}; });
}

std::size_t sweep(const SweepScenario& scenario, const SweepChecks& checks, const SweepVisit& chosen_visit) {
    SweepFigures figures;
    return sweep(scenario, checks, chosen_visit, figures);
}

std::size_t sweep(const SweepScenario& scenario, const SweepChecks& checks, const SweepVisit& chosen_visit,
                  SweepFigures& figures) {
    figures = {};
    const SweepReport report(scenario, checks, figures);
    const SweepVisit visit = chosen_visit ? chosen_visit : SweepVisit(default_visit);
    prepare(scenario);
    FaultPoint base;
    base.system_call = scenario.system_calls;
    if (scenario.system_calls) {
        std::optional<std::vector<std::string>> calls = system_calls_of([&] {
            auto counting = service(scenario);
            return scenario.run(*counting);
        });
        if (!calls) return 0;
        base.undisturbed = std::move(*calls);
    } else {
        auto counting = service(scenario);
        const bool succeeded = scenario.run(*counting);
        EXPECT_TRUE(succeeded) << "the undisturbed run failed";
        if (!succeeded) {
            return 0;
        }
        base.undisturbed = counting->mutations();
    }
    base.total = base.undisturbed.size();
    figures.total = base.total;
    EXPECT_GT(base.total, 0u) << "the scenario makes no mutating call";
    const SweepCallsInView running(base.undisturbed);
    std::set<std::string> judged;  // the left states whose re-run was made, as `left_state` writes them

    for (const FaultKind kind : scenario.kinds) {
        for (std::size_t k = 1; k <= base.total; ++k) {
            const std::string& call = base.undisturbed[k - 1];
            if (kind == FaultKind::HalfWrite && (scenario.system_calls || operation_of(call) != "write_at")) {
                continue;
            }
            const bool refused_write = kind == FaultKind::NoSpace || kind == FaultKind::ReadOnly;
            if (refused_write && !(scenario.system_calls ? is_system_write_call(call) : is_write_call(call))) continue;
            if (!visit(kind, k, base.total)) continue;
            FaultPoint point = base;
            point.kind = kind;
            point.k = k;
            SCOPED_TRACE(describe(point));
            prepare(scenario);
            if (scenario.system_calls) {
                const bool reached = disturb_system_call(
                    [&] {
                        auto fs = service(scenario);
                        return scenario.run(*fs);
                    },
                    point);
                if (!reached) {
                    std::printf("[ sweep    ] the disturbed run never reached %s\n", describe(point).c_str());
                    ++figures.unreached;
                    continue;
                }
            } else if (refused_errno(kind) != 0) {
                fail_at(scenario, point);
            } else {
                crash_at(scenario, point);
            }
            ++figures.points;
            const int failures_before = failed_checks();
            // Counts the point as failing once its checks are all made, however they end.
            const auto judged_point = [&] {
                if (failed_checks() != failures_before) ++figures.failing;
            };
            if (checks.after_fault) {
                checks.after_fault(point);
            }
            std::optional<std::string> left;
            if (checks.left_state && !::testing::Test::HasFatalFailure()) {
                left = checks.left_state(point);
                if (left && judged.contains(*left)) {
                    ++figures.reused;
                    judged_point();
                    continue;
                }
            }
            // A sweep of system calls goes on past a failing point (each starts from the state
            // put back), so that its figures count every point that fails.
            const auto stop = [&] { return ::testing::Test::HasFatalFailure() && !scenario.system_calls; };
            std::optional<SweepRecovery> recovery;
            if (scenario.system_calls) recovery.emplace();
            if (checks.judge) {
                checks.judge(point);
                if (left) judged.insert(std::move(*left));
                if (ways_followed() > 0) ++figures.refused_with_way;
                judged_point();
                if (stop()) return base.total;
                continue;
            }
            auto plain = service(scenario);
            const bool refuses = checks.rerun_refuses && checks.rerun_refuses(point);
            if (refuses) ++figures.rerun_refused;
            EXPECT_EQ(scenario.run(*plain), !refuses)
                << (refuses ? "the re-run after the fault was meant to refuse" : "the re-run after the fault failed");
            if (checks.after_rerun) {
                checks.after_rerun(point);
            }
            if (left) judged.insert(std::move(*left));
            if (ways_followed() > 0 && !refuses) ++figures.refused_with_way;
            judged_point();
            if (stop()) {
                return base.total;
            }
        }
    }
    return base.total;
}

namespace {
thread_local bool recovering = false;
thread_local std::size_t recovery_ways = 0;
}  // namespace

SweepRecovery::SweepRecovery(bool open) : outer_(recovering), outer_ways_(recovery_ways) {
    recovering = open;
    recovery_ways = 0;
}

SweepRecovery::~SweepRecovery() {
    recovering = outer_;
    recovery_ways += outer_ways_;
}

bool sweep_recovering() { return recovering; }

void note_way_followed() {
    if (recovering) ++recovery_ways;
}

std::size_t ways_followed() { return recovery_ways; }

int failed_checks() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return 0;
    const ::testing::TestResult* result = info->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).failed()) ++failed;
    }
    return failed;
}

}  // namespace qvt::test
