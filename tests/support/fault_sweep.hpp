#pragma once

// Crash and fault sweeps: proof that an operation leaves a state its next run recovers from,
// whichever of its mutating filesystem calls (see fs_fault.hpp) goes wrong. A scenario that also
// works through Git builds the fault Git backend (git_fault.hpp) over the service it is given:
// its mutating Git calls then join the same count, and every fault below reaches them too (a Git
// call fails with a `ModelError` where a filesystem call fails with EIO).
//
// `sweep` runs the scenario once undisturbed to learn its N mutating calls, then for each k in
// 1..N, from the starting state each time:
// - IoError: the k-th mutating call fails with EIO; the scenario goes on as it does with errors;
// - Crash: in a forked child the process ends with `_exit` at the k-th mutating call, before it
//   is made, as if killed there (the page cache survives: this is a process crash, not a power
//   loss);
// - CrashAfter: the same, right after the k-th call returned;
// - HalfWrite: the same, after the k-th call wrote only the first half of its bytes; run only at
//   the k whose call is a `write_at` (nothing else can be half made);
// - NoSpace / ReadOnly: the k-th mutating call fails with ENOSPC (a full disk) or EROFS (a disk
//   mounted read-only under the run), as IoError does with EIO; run only at the k whose call is a
//   write of the filesystem's (`is_write_call`): a Git call is refused as a whole, by IoError;
// (the scenario's `kinds` choose which of these run; IoError and Crash unless it says otherwise)
// then `after_fault` looks at what is left, the scenario runs again with no fault and must
// succeed (or refuse, where `rerun_refuses` says so), and `after_rerun` looks at the result.
// The child runs only the scenario and `_exit`s, so a sweep is safe in a multi-threaded test
// binary as long as the scenario itself starts no threads. Checks run in the test's process and may use any gtest assertion; failures carry the
// fault point in their trace.
//
//   test::sweep({.prepare = [&] { write_file(target, "old"); },
//                .run = [&](const filesystem::FileSystem& fs) {
//                    return write_atomic_in(fs, target, "new").has_value();
//                }},
//               {.after_fault = [&](const test::FaultPoint& p) { ... },
//                .after_rerun = [&](const test::FaultPoint&) { EXPECT_EQ(read_file(target), "new"); }});

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filesystem/filesystem.hpp"
#include "support/fs_fault.hpp"

namespace qvt::test {

enum class FaultKind { IoError, Crash, CrashAfter, HalfWrite, NoSpace, ReadOnly };

// Whether a recorded mutating call puts bytes or names on the disk (a file created, opened for
// writing, written, cut, flushed or renamed, a directory made, a file a checkout wrote): the calls
// a full or read-only disk refuses. Removals and advisory locks free or take nothing there.
[[nodiscard]] bool is_write_call(std::string_view call);
// The errno a refused call of this kind answers: EIO, ENOSPC or EROFS; 0 for a stop.
[[nodiscard]] int refused_errno(FaultKind kind);
// Whether a system call of the injector's log ("<call> <path> [<more>]") puts bytes or a name on
// the disk: every counted call but a removal, as `is_write_call` has it for the services' calls.
[[nodiscard]] bool is_system_write_call(std::string_view call);

struct FaultPoint {
    FaultKind kind = FaultKind::IoError;
    std::size_t k = 0;  // the disturbed mutating call, from 1
    std::size_t total = 0;  // mutating calls of an undisturbed run
    // The undisturbed run's mutating calls as `FaultFileSystem::mutations` gives them. Names
    // that carry a process id or a counter differ from run to run; the operations do not.
    std::vector<std::string> undisturbed;
    pid_t pid = 0;  // the process that ran the disturbed scenario: the child for a crash
    bool succeeded = false;  // what the disturbed run reported; false for a stopped process
    // The calls counted are the process's mutating system calls, whoever made them (see
    // syscall_fault.hpp), each as "<call> <path> [<more>]", not the services' calls.
    bool system_call = false;

    // The undisturbed run's k-th call.
    [[nodiscard]] const std::string& call() const { return undisturbed.at(k - 1); }
    // Position (from 1) of the first call of `operation` in the undisturbed run; nothing when
    // there is none.
    [[nodiscard]] std::optional<std::size_t> first(std::string_view operation) const;
    [[nodiscard]] std::optional<std::size_t> last(std::string_view operation) const;
    // Whether the disturbed call comes after the last Git call in a member under `libs/` (the
    // workspace's documents written once every member moved): a command that moves members keeps the
    // lock with them, so a lock it could not write there is written by the next run.
    [[nodiscard]] bool after_last_member_move() const;
    // Whether the undisturbed run's call at `position` was made (and succeeded) before the fault:
    // calls after the disturbed one are, for a stop, never made and, for an error, made only
    // by whatever recovery the code attempts. After CrashAfter the k-th call itself was made.
    [[nodiscard]] bool done_before_fault(std::optional<std::size_t> position) const {
        return position && (*position < k || (kind == FaultKind::CrashAfter && *position == k));
    }
};

std::string describe(const FaultPoint& point);

// Runs `body` in a forked child (`child` its id), which ends with `_exit` and the status `body`
// returns unless something ends it first, and waits for it: its wait status, or nothing, the
// failure added, where it could not be started or waited for. The child runs only `body`: safe in
// a multi-threaded test binary where `body` starts no threads.
[[nodiscard]] std::optional<int> status_of_child(const std::function<int()>& body, pid_t& child);

struct SweepScenario {
    // Brings the disk to the starting state; runs before every attempt. May be empty.
    std::function<void()> prepare;
    // Applied to every service the sweep makes before the scenario uses it (a write cap, say).
    // May be empty.
    std::function<void(FaultFileSystem&)> configure;
    // The operation under test through the given service; true when it reports success. The
    // service is the sweep's fault service, so that a companion (the fault Git backend) can
    // share its count; a run that needs only a `FileSystem` takes it as one.
    std::function<bool(const FaultFileSystem&)> run;
    // The faults to sweep, each over every k.
    std::vector<FaultKind> kinds = {FaultKind::IoError, FaultKind::Crash};
    // The calls counted and disturbed are the process's mutating system calls, whoever makes them
    // (libgit2's writes of objects, indexes, references and work-tree files among them), through
    // the injector of syscall_fault.hpp, which the process must have preloaded; the service `run`
    // is given then disturbs nothing. A stop is a SIGKILL, before the call or right after it; a
    // refused call fails with EIO, and a write (`is_system_write_call`) with ENOSPC or EROFS too;
    // no write is torn. libgit2 decides some writes on what it finds (a racily clean index entry,
    // a loose object already there), so a disturbed run may end before its call k: that point is
    // reported as not reached and left out.
    bool system_calls = false;
};

struct SweepChecks {
    // The state the fault or the crash left behind. May be empty.
    std::function<void(const FaultPoint&)> after_fault;
    // The state after the plain re-run, which the sweep has already seen succeed (or, where
    // `rerun_refuses` says so, fail). May be empty.
    std::function<void(const FaultPoint&)> after_rerun;
    // The fault points after which the plain re-run must refuse rather than succeed: a state the
    // next run cannot finish and must say so about; `after_rerun` then checks the refusal and
    // that nothing was lost. Empty: every re-run must succeed.
    std::function<bool(const FaultPoint&)> rerun_refuses = {};
    // What the fault left, as the re-run will see it: a text equal for two left states exactly when
    // the re-run cannot tell them apart (names that carry the stopped process's id written alike,
    // say); nothing for a state that must be judged however often it recurs. A left state equal to
    // one already judged in this sweep takes that verdict: its re-run and `after_rerun` are not
    // made again (`after_fault` still sees every state). Give it only where the re-run starts from
    // nothing but the disk: fresh services in the checking process, no memory of the attempt but
    // what `after_fault` read from the disk. Empty: every state is re-run.
    std::function<std::optional<std::string>(const FaultPoint&)> left_state = {};
    // When given, takes the place of the plain re-run and `after_rerun`: what the fault left is
    // followed as the check says (the same command again in fresh services, the way a refusal
    // names, ...), the check judging the result itself.
    std::function<void(const FaultPoint&)> judge = {};
};

// Runs the whole sweep and returns N, the mutating calls of an undisturbed run. Fails the
// current test when the undisturbed run or a re-run fails, when a disturbed run does not reach
// its k-th call (the scenario is not deterministic), or when a crashed child ends otherwise.
// `visit` chooses which k of the N calls are disturbed by a kind of fault (k from 1); when empty,
// the depth the environment chose (`default_visit`), so that a new sweep does not multiply the
// everyday suite's time by its length.
using SweepVisit = std::function<bool(FaultKind kind, std::size_t k, std::size_t total)>;
std::size_t sweep(const SweepScenario& scenario, const SweepChecks& checks, const SweepVisit& visit = {});

// How a sweep went, for a sweep given `left_state`: the fault points disturbed, and how many of
// them left a state already judged, whose re-run was not made again. Printed to the test's output
// and recorded as the properties "fault_points" and "recoveries_reused" of the running test.
// A sweep of system calls counts besides: the calls of the undisturbed run, the points a disturbed
// run never reached, the points whose re-run refused as `rerun_refuses` asked, those whose recovery
// followed a way a refusal named (`SweepRecovery`; the others went through: completed or gave back,
// as the scenario's checks judge), and the points whose checks failed; printed and recorded too
// (as "system_call_…").
struct SweepFigures {
    std::size_t points = 0;
    std::size_t reused = 0;
    std::size_t total = 0;
    std::size_t unreached = 0;
    std::size_t rerun_refused = 0;
    std::size_t refused_with_way = 0;  // points whose recovery followed a way a refusal named
    std::size_t failing = 0;
};
std::size_t sweep(const SweepScenario& scenario, const SweepChecks& checks, const SweepVisit& visit,
                  SweepFigures& figures);

// The recovery of a fault of a sweep of system calls: the re-run and `after_rerun`, or `judge`, of
// `sweep` (and of any sweep of its own that opens one). A stop inside a Git call leaves Git's lock
// files, as a stopped `git` does, which only the user may remove (nothing tells them from the files
// of a Git process at work); in a recovery, a command whose refusal names such files and the way
// that removes them is followed as written (see `note_way_followed`) by the scenario's own helpers.
// A recovery opened with `recovering` false is a pause of the one around it: a command run there
// to see how it answers (a probe) is not led along the way it names.
class SweepRecovery {
public:
    explicit SweepRecovery(bool recovering = true);
    ~SweepRecovery();
    SweepRecovery(const SweepRecovery&) = delete;
    SweepRecovery& operator=(const SweepRecovery&) = delete;

private:
    bool outer_;
    std::size_t outer_ways_;
};
// Whether a recovery is open on this thread.
[[nodiscard]] bool sweep_recovering();
// A way a refusal named, followed in the open recovery; and how many were since it opened.
void note_way_followed();
[[nodiscard]] std::size_t ways_followed();

// The failed checks of the running test so far: a sweep's points compare it before and after.
[[nodiscard]] int failed_checks();

// A visit of every call in every build: for the few sweeps whose point is which calls they see.
bool every_call(FaultKind kind, std::size_t k, std::size_t total);

// The undisturbed `run` with every mutating system call of this process counted (the injector of
// syscall_fault.hpp, which the process must have preloaded): its calls as the injector logs them,
// or nothing, the failure added, where it failed.
[[nodiscard]] std::optional<std::vector<std::string>> system_calls_of(const std::function<bool()>& run);
// `run` disturbed at its system call `point.k` as `point.kind` says (see `SweepScenario::
// system_calls`): refused in this process, or stopped in a child killed there; `point.pid` and
// `point.succeeded` set. Whether the run reached its call k.
[[nodiscard]] bool disturb_system_call(const std::function<bool()>& run, FaultPoint& point);

// The visit of a sweep of a command's system calls (`calls`, the undisturbed run's). Sampled (unset
// `QVT_SWEEP`): three calls, at a quarter, a half and three quarters of the run, where libgit2's
// writes lie as well as the core's (the first and the last call, where nothing or everything is
// done, are the deep tier's): a stop right after the first, a refused write at the second (a full
// disk or a read-only one as the call's place is even or odd, EIO where the call writes nothing),
// a stop before the third. At every call (`QVT_SWEEP=every`): a stop before each call and EIO at
// each, ENOSPC and EROFS at each write, and a stop right after the last (right after any other,
// the process has left the disk as a stop before the next call leaves it: nothing it does in
// between is counted, so nothing in between writes).
[[nodiscard]] bool system_call_visit(FaultKind kind, std::size_t k, const std::vector<std::string>& calls);
// The same over the calls of the sweep running on this thread (`SweepCallsInView`), as a visit.
bool system_call_visit_in_view(FaultKind kind, std::size_t k, std::size_t total);

// A long sweep split in parts that CTest runs side by side. Each part is a test case of its own (a
// gtest parameter, see `sweep_parts`), hence a CTest test of its own, which makes the set-up and
// the undisturbed run again. Part `index` (from 0) of `count` disturbs one run of consecutive k
// among the calls the whole sweep visits at the chosen depth (every call, or the sample), so that
// the parts of one sweep together disturb each of those calls once, and the parts of a sampled
// sweep each take a share of the sample as the parts of a sweep at every call take a share of
// every call (but on few cores: `part_at_chosen_depth`). The runs are cut at near-equal estimated
// cost, given what disturbing call k of `total` costs (`CallCost`): a part ends where its share of
// the cost does. When the whole sweep visits at least `count` calls of a kind of fault, each part
// disturbs at least one of them.
struct SweepPart {
    std::size_t index = 0;
    std::size_t count = 1;
};
using CallCost = std::function<std::size_t(std::size_t k, std::size_t total)>;
// The part of call k among `count`, given each call's cost (0 for a call not visited): the
// consecutive runs above.
[[nodiscard]] std::size_t costed_part(const std::vector<std::size_t>& costs, std::size_t k, std::size_t count);
// The visit of one part: what `whole` visits, narrowed to the part, the cost of each visited call
// `cost` (at least 1), and for a torn write counted over the writes alone.
[[nodiscard]] SweepVisit balanced_part(const SweepPart& part, SweepVisit whole, CallCost cost);
// The same where disturbing call k costs about `fixed + k`: what every point pays whatever its k
// (the state put back, the checks, the re-run) and the disturbed run up to its call k, in units of
// one call's share of a run; so equal runs of k cost more the later they lie.
[[nodiscard]] SweepVisit balanced_part(const SweepPart& part, SweepVisit whole, std::size_t fixed);
// The split of a sweep's calls at the depth the environment chose: the part itself, except for a
// sampled sweep on fewer than four cores (as the process's affinity counts them), where the parts
// cannot run side by side and each would pay its set-up and undisturbed run again for a few calls:
// there the first part takes the whole sample (part 0 of 1) and a later part nothing, its test
// ending at once (`sample_runs_in_first_part`). The parts stay the same tests everywhere, so that
// the list CTest holds depends on neither. The visits below (`sampled_part`) and each sweep's own
// narrowing of its calls to a part go through it.
[[nodiscard]] std::optional<SweepPart> part_at_chosen_depth(const SweepPart& part);
// Whether a part's test has nothing to disturb because the sample of its sweep runs in the first
// part: the test then ends with `GTEST_SKIP() << sample_in_first_part` before its set-up.
[[nodiscard]] bool sample_runs_in_first_part(const SweepPart& part);
inline constexpr const char* sample_in_first_part =
    "on fewer than four cores the sample of this sweep runs in its first part";
// A visit of no call: a part's share when the chosen depth leaves it nothing.
bool no_call(FaultKind kind, std::size_t k, std::size_t total);
// Parts 0..count-1 of one sweep, for `::testing::ValuesIn`.
[[nodiscard]] std::vector<SweepPart> sweep_parts(std::size_t count);
// "1of3", "2of3", ...: a part's name in a test name.
[[nodiscard]] std::string part_name(const SweepPart& part);
void PrintTo(const SweepPart& part, std::ostream* out);

// The depth of a sweep, chosen when the tests run, not when they are built: `QVT_SWEEP=every`
// disturbs every call of every sweep (the every-call tier); unset, the fixed sample
// (`sparse_sample`) that the everyday suite and the sanitizer build run. Any other value ends the
// process with a message rather than pass for either.
// The visit of a sweep by default: every call or the sample, as the environment chose.
bool default_visit(FaultKind kind, std::size_t k, std::size_t total);
// Whether the sweeps sample (`default_visit` is `sparse_sample`), for a visit that must leave
// its own thinning of calls to the sample there.
[[nodiscard]] bool sweeps_sampled();

// The everyday sample, whatever the environment chose (for its own tests). The everyday suite and
// the sanitizer build are there to catch a fault in the code a sweep drives quickly, not to prove
// again at every call what the every-call tier proves; under the sanitizers each disturbed run
// costs several times as much again.
// So a disturbed run must reach each kind of call's failure and stop at least once, wherever the
// run makes it: the sample takes the first call of each operation ("rename", "git.commit", ...),
// the first and the last call, every record write of the merge journal (the rename of a record's
// ".v1.tmp" temporary onto it: a rewrite made in two steps shows only at a stop between them), and
// every fortieth call, so that the middle of a long run is stopped in too. A stride alone (every tenth, as before) cost more on the long merge sweeps and missed
// operations the run makes once (the abort of a member's merge, the directory of the archive).
// Sampling each distinct call text instead (`call_shape`) was counted too: a preserve run of 231
// calls has 28 shapes, a clean merge's run of 414 has 85, a stash push's of 31 has 11: more
// points than the stride, at seconds each. Torn writes: the first write of each shape (each kind of file written,
// whose torn bytes its own reader meets), and the first and the last write; every write was torn
// before. The same calls on every run. Outside a sweep's view of its calls (see
// `SweepCallsInView`), where nothing is known of them: the first, the last and every tenth call.
bool sparse_sample(FaultKind kind, std::size_t k, std::size_t total);

// What tells two written files apart, as `sparse_sample` uses it for torn writes. Each word of
// the call is cut to its last path component, and each run of letters and digits that holds a
// digit becomes "#": "create_file_at rec.yaml.tmp-4711" and "create_file_at rec.yaml.tmp-4712" are one shape,
// "git.commit /w/libs/tm" and "git.commit /w/libs/tn" two (one per member: its own repository).
// A `write_at` names no file: it takes the shape of the last call before it that was not a write
// (the open or create of the file it writes), so `calls` and the position (from 1) are given.
[[nodiscard]] std::string call_shape(const std::vector<std::string>& calls, std::size_t k);

// Puts an undisturbed run's calls in view of the visits made on this thread while it lives
// (`write_position`, `sparse_sample`): `sweep` does so for its own; a sweep loop of its own that
// asks those visits does so too.
class SweepCallsInView {
public:
    explicit SweepCallsInView(const std::vector<std::string>& calls);
    ~SweepCallsInView();
    SweepCallsInView(const SweepCallsInView&) = delete;
    SweepCallsInView& operator=(const SweepCallsInView&) = delete;

    struct Sample;  // which calls the sample takes, worked out once per view

private:
    const std::vector<std::string>* outer_calls_;
    const Sample* outer_sample_;
    std::unique_ptr<const Sample> sample_;
};

// The visit of one part of a long sweep: what the whole sweep visits (by default the chosen depth,
// `default_visit`), narrowed to the part as that depth splits it (`part_at_chosen_depth`), its
// calls counted alike, so that the parts together visit what the whole sweep would.
[[nodiscard]] SweepVisit sampled_part(const SweepPart& part, SweepVisit whole = default_visit);

// Where the undisturbed run's k-th call stands among its writes (`write_at`, the only calls a torn
// write can disturb): the index from 1 and the count of them. Answered for the sweep running now
// on this thread, so that a visit can sample torn writes over their own sequence rather than over
// every call; nothing outside a sweep, for a k out of range or for a call that is not a write.
struct WritePosition {
    std::size_t index = 0;
    std::size_t count = 0;
};
[[nodiscard]] std::optional<WritePosition> write_position(std::size_t k);

}  // namespace qvt::test
