"""A pytest plugin that records the requests `_qvt_core.call` and `_qvt_core.submit` receive during the Python
tests, as seeds for `fuzz_protocol`: each file is the byte that picks the method's request type, then the
request bytes as the test sent them. Run once from the repository root, on a build of the module:

    PYTHONPATH=fuzz /usr/bin/python3 -m pytest -q -p record_requests --record-requests=fuzz/corpus/protocol tests/python

A request is kept only when its shape is new for its method: the keys it sets, the kind of each value and, in a
list, the shapes of its items, whatever the texts and numbers are (see `shape`). Requests the tests send again and
again under other names or ids add nothing, so the corpus stays small while every test file contributes what it
sends differently; at most `PER_METHOD` of each method are kept. `--dedupe-recorded=DIR` drops the recorded seeds
of DIR whose shape an earlier file of the same method already has (seeds not named `rec_*` are never touched).
"""

import hashlib
import os
import sys

import cbor2

# The position of each method's request type in fuzz_protocol's list of request types.
REQUEST_TYPE = {
    "detach_repo_member": 0, "attach_repo_member": 0, "list_snapshots": 0, "capture": 0, "pull_head": 0,
    "ls": 1, "resolve_forall_targets": 1, "status": 2, "repo_sync": 3, "create_repo": 4, "add_existing_repo": 5,
    "create_workspace": 6, "init_from_sources": 7, "remote_identity": 8, "clone_repo_member": 9, "snapshot": 10,
    "materialize": 11, "clone_workspace": 12, "pull_snapshot": 13, "tag": 14, "branch": 15, "stash": 16,
    "stage": 17, "commit": 18, "push": 19, "diff": 20, "log": 21, "merge": 22, "local_family": 23,
    "clone_local_workspace": 24, "transport_capabilities": 25, "configure_transport_runtime": 26,
}
PER_METHOD = 40


def shape(value):
    """The structure of a decoded plov value without its texts and numbers: map keys with their values' shapes,
    the distinct shapes of a list's items, and the kind of every scalar (an integer's sign counts)."""
    if isinstance(value, dict):
        return ("map", tuple(sorted(((repr(key), shape(item)) for key, item in value.items()), key=repr)))
    if isinstance(value, (list, tuple)):
        return ("list", tuple(sorted({shape(item) for item in value}, key=repr)))
    if isinstance(value, bool):
        return ("bool",)
    if isinstance(value, int):
        return ("int", value < 0)
    if value is None:
        return ("null",)
    if isinstance(value, (bytes, bytearray)):
        return ("bytes", len(value) == 0)
    if isinstance(value, str):
        return ("text", len(value) == 0)
    return (type(value).__name__,)


def seed_shape(data):
    """The shape of a seed file's request (after the type byte); None for bytes that do not decode."""
    try:
        return shape(cbor2.loads(data[1:]))
    except Exception:  # noqa: BLE001  (a seed may be any bytes)
        return None


def recorded_seeds(directory):
    """(method, path) of every recorded seed in DIR, in name order."""
    for name in sorted(os.listdir(directory)):
        if name.startswith("rec_") and name.endswith(".bin"):
            method = name[len("rec_"):-len(".bin")].rpartition("_")[0]
            yield method, os.path.join(directory, name)


def pytest_addoption(parser):
    parser.addoption("--record-requests", metavar="DIR", default=None,
                     help="write each request of a new shape given to _qvt_core.call/submit to DIR")
    parser.addoption("--dedupe-recorded", metavar="DIR", default=None,
                     help="remove the recorded seeds of DIR whose shape an earlier seed of the method has")


def dedupe(directory):
    seen = {}
    for method, path in recorded_seeds(directory):
        with open(path, "rb") as seed:
            form = seed_shape(seed.read())
        if form in seen.setdefault(method, set()):
            os.remove(path)
        else:
            seen[method].add(form)


def pytest_configure(config):
    directory = config.getoption("--dedupe-recorded")
    if directory:
        dedupe(directory)


class _Recorder:
    def __init__(self, directory):
        self.directory = directory
        # What an earlier run left there counts too.
        self.kept = {}
        for method, path in recorded_seeds(directory):
            with open(path, "rb") as seed:
                self.kept.setdefault(method, set()).add(seed_shape(seed.read()))

    def record(self, method, request_bytes):
        kind = REQUEST_TYPE.get(method)
        if kind is None or not isinstance(request_bytes, (bytes, bytearray)):
            return
        data = bytes([kind]) + bytes(request_bytes)
        seen = self.kept.setdefault(method, set())
        form = seed_shape(data)
        if form in seen or len(seen) >= PER_METHOD:
            return
        seen.add(form)
        digest = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(self.directory, f"rec_{method}_{digest}.bin"), "wb") as out:
            out.write(data)

    def wrap(self, function):
        def recorded(method, request_message, response_message, request_bytes, *rest, **named):
            self.record(method, request_bytes)
            return function(method, request_message, response_message, request_bytes, *rest, **named)
        return recorded


def pytest_collection_finish(session):
    directory = session.config.getoption("--record-requests")
    if not directory:
        return
    os.makedirs(directory, exist_ok=True)
    module = sys.modules.get("_qvt_core")
    if module is None:
        raise RuntimeError("--record-requests: the tests did not import _qvt_core")
    recorder = _Recorder(directory)
    module.call = recorder.wrap(module.call)
    module.submit = recorder.wrap(module.submit)
