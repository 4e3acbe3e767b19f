#!/usr/bin/env python3
"""A pull from a remote on this machine against git's fetch and fast-forward, side by side in one run.

    python3 bench/local_pull_compare.py BUILD_DIR [--commits N] [--files F] [--size KIB] [--url file|path]
                                                  [--scale K]

Builds a bare remote and a one-member workspace whose member is a clone of it, then writes N commits of F
new files of KIB KiB of random bytes each to the remote with `git fast-import` (by default 10 commits of 2
files of 1 MiB: 20 MiB to fetch). A copy of the member is the git side's twin. The core's side is one
`pull_head` of the workspace (fetch and fast-forward of the member); git's side is `git fetch origin` and
`git merge --ff-only origin/main` in the twin. Each side runs in a child process of its own, so that its
peak resident memory (of the largest of its processes: the interpreter or git's fetch, `upload-pack`,
`pack-objects`, `index-pack`, as `/usr/bin/time` gives it) is its alone; the core's child reports, beside its peak, the memory the interpreter held with the module
loaded before the call. The remote is named by its `file://` URL (`--url file`) or by its path (`--url
path`). With --scale K, the same is done again with K times the commits, and the growth of each side is
printed against the growth of the data: a side whose cost grows with the data fetched grows about K times.

Both sides must end with the same remote-tracking ref and the same HEAD; the run stops otherwise.
"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
from compare import isolated_scratch, print_machine  # noqa: E402

_MIB = 1024 * 1024


def _git(directory, *args, **kwargs):
    return subprocess.run(["git", "-C", str(directory), *args], check=True, capture_output=True, text=True,
                          **kwargs).stdout


def _add_commits(remote, commits, files, size, first):
    """`commits` new commits on the remote's main, each adding `files` files of `size` random bytes, written by
    fast-import into one pack there, the stream made as it is read."""
    head = subprocess.run(["git", "-C", str(remote), "rev-parse", "-q", "--verify", "refs/heads/main"],
                          capture_output=True, text=True).stdout.strip()
    with subprocess.Popen(["git", "-C", str(remote), "fast-import", "--quiet"], stdin=subprocess.PIPE) as importer:
        mark = 0
        for number in range(first, first + commits):
            paths = []
            for index in range(files):
                mark += 1
                data = os.urandom(size)
                importer.stdin.write(b"blob\nmark :%d\ndata %d\n" % (mark, len(data)))
                importer.stdin.write(data)
                importer.stdin.write(b"\n")
                paths.append((mark, f"c{number:05d}/f{index:03d}.bin"))
            message = b"commit %d" % number
            importer.stdin.write(b"commit refs/heads/main\ncommitter Bench <bench@example.invalid> %d +0000\n"
                                 b"data %d\n%s\n" % (1_700_000_000 + number, len(message), message))
            if head and number == first:
                importer.stdin.write(b"from %s\n" % head.encode())
            importer.stdin.write(b"".join(b"M 100644 :%d %s\n" % (m, p.encode()) for m, p in paths) + b"\n")
        importer.stdin.close()
    if importer.returncode != 0:
        sys.exit("git fast-import failed")
    return _git(remote, "rev-parse", "refs/heads/main").strip()


def _child(side, directory, build_dir):
    """One side, in this child process; prints its wall time and peak memory as JSON."""
    if side == "core":
        sys.path.insert(0, str(pathlib.Path(build_dir) / "python"))
        import _qvt_core  # noqa: F401
        import synthetic_workspace as sw
        import cbor2
        before = _high_water_kib()
        start = time.perf_counter()
        meta = sw.meta("bench_local_pull", None)
        meta[9] = {1: str(directory)}
        answer = _qvt_core.call("pull_head", "PullHeadRequest", "PullHeadResponse",
                                cbor2.dumps({1: meta}, canonical=True))
        wall = time.perf_counter() - start
        cbor2.loads(answer)
    else:
        before = 0
        start = time.perf_counter()
        subprocess.run(["git", "-C", str(directory), "fetch", "-q", "origin"], check=True)
        subprocess.run(["git", "-C", str(directory), "merge", "-q", "--ff-only", "origin/main"], check=True)
        wall = time.perf_counter() - start
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(json.dumps({"wall": wall, "before_kib": before,
                      "cpu": own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime}))


def _high_water_kib():
    """This process's peak resident memory since its start (its image's, not what the parent held)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def _run_side(side, directory, build_dir):
    """One side in a child started by `/usr/bin/time`, whose peak figure is the largest of the child and of
    every process under it (the peak a process started by this large interpreter reports for itself would
    hold this interpreter's)."""
    ran = subprocess.run(["/usr/bin/time", "-f", "peak %M", sys.executable, __file__, "--child", side, str(directory),
                          str(build_dir)], capture_output=True, text=True)
    if ran.returncode != 0:
        sys.exit(f"the {side} side failed: {ran.stderr}{ran.stdout}")
    figures = json.loads(ran.stdout.splitlines()[-1])
    figures["peak_kib"] = int(ran.stderr.strip().splitlines()[-1].split()[1])
    return figures


def _one_round(module, base, commits, files, size, url_kind, build_dir):
    import synthetic_workspace as sw
    remote = base / "remote.git"
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(remote)], check=True)
    _add_commits(remote, 1, 1, 1024, 0)
    url = remote.resolve().as_uri() if url_kind == "file" else str(remote.resolve())

    def template(where, _files):
        directory = where / "template"
        subprocess.run(["git", "clone", "-q", url, str(directory)], check=True)
        return [(directory, _git(directory, "rev-parse", "HEAD").strip())]

    workspace = sw.build(module, base / "bench", 1, 0, templates=template, dirty=False)
    sw.git(workspace.root, "add", "-A")
    sw.git(workspace.root, "commit", "-q", "-m", "workspace")
    member = workspace.member_dirs()[0]
    twin = base / "twin"
    subprocess.run(["cp", "-a", str(member), str(twin)], check=True)
    tip = _add_commits(remote, commits, files, size, 1)
    fetched = sum(p.stat().st_size for p in (remote / "objects").rglob("*") if p.is_file())
    git_side = _run_side("git", twin, build_dir)
    core_side = _run_side("core", workspace.root, build_dir)
    for directory in (member, twin):
        if _git(directory, "rev-parse", "HEAD", "refs/remotes/origin/main").split() != [tip, tip]:
            sys.exit(f"{directory} did not end at the remote's tip {tip}")
    return fetched, core_side, git_side


def _peak(side):
    return side["peak_kib"] / 1024


def _report(label, fetched, core, git):
    print(f"{label}: {fetched / _MIB:.1f} MiB of objects on the remote")
    print(f"  core pull_head              {core['wall']:8.2f} s  cpu {core['cpu']:8.2f} s  peak {_peak(core):8.1f} MiB"
          f"  (the interpreter with the module loaded, before the call: {core['before_kib'] / 1024:.1f} MiB)")
    print(f"  git fetch + merge --ff-only {git['wall']:8.2f} s  cpu {git['cpu']:8.2f} s  peak {_peak(git):8.1f} MiB")
    print(f"  ratio core / git: time {core['wall'] / git['wall']:.2f}, cpu {core['cpu'] / git['cpu']:.2f}, "
          f"peak memory {_peak(core) / _peak(git):.2f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _child(sys.argv[2], pathlib.Path(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--commits", type=int, default=10)
    parser.add_argument("--files", type=int, default=2, help="new files a commit")
    parser.add_argument("--size", type=int, default=1024, help="KiB a file")
    parser.add_argument("--url", choices=("file", "path"), default="file")
    parser.add_argument("--scale", type=int, default=0, help="run again with this many times the commits")
    args = parser.parse_args()
    build_dir = args.build_dir.resolve()
    sys.path.insert(0, str(build_dir / "python"))
    scratch, base = isolated_scratch("qvt-bench-local-pull-")
    import _qvt_core
    print_machine(_qvt_core.__file__)
    with scratch:
        rounds = [args.commits] + ([args.commits * args.scale] if args.scale > 1 else [])
        results = []
        for commits in rounds:
            where = base / f"round{commits}"
            where.mkdir()
            fetched, core, git = _one_round(_qvt_core, where, commits, args.files, args.size * 1024, args.url,
                                            build_dir)
            _report(f"{commits} commits of {args.files} files of {args.size} KiB over a {args.url} URL", fetched,
                    core, git)
            results.append((fetched, core, git))
            shutil.rmtree(where)
        if len(results) == 2:
            (small_data, small_core, small_git), (large_data, large_core, large_git) = results
            print(f"growth from {rounds[0]} to {rounds[1]} commits: data {large_data / small_data:.2f}x, core time "
                  f"{large_core['wall'] / small_core['wall']:.2f}x, git time {large_git['wall'] / small_git['wall']:.2f}x"
                  f", core peak memory {_peak(large_core) / _peak(small_core):.2f}x, git peak memory "
                  f"{_peak(large_git) / _peak(small_git):.2f}x")


if __name__ == "__main__":
    main()
