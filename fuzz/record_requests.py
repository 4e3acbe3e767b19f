"""A pytest plugin that records the requests `_qvt_core.call` and `_qvt_core.submit` receive during the Python
tests, as seeds for `fuzz_protocol`: each file is the byte that picks the method's request type, then the
request bytes as the test sent them. Run once from the repository root, on a build of the module:

    PYTHONPATH=fuzz /usr/bin/python3 -m pytest -q -p record_requests --record-requests=fuzz/corpus/protocol tests/python

Identical requests are kept once, and at most `PER_METHOD` of each method, so the corpus stays small.
"""

import hashlib
import os
import sys

# The position of each method's request type in fuzz_protocol's list of request types.
REQUEST_TYPE = {
    "detach_repo_member": 0, "attach_repo_member": 0, "list_snapshots": 0, "capture": 0, "pull_head": 0,
    "ls": 1, "resolve_forall_targets": 1, "status": 2, "repo_sync": 3, "create_repo": 4, "add_existing_repo": 5,
    "create_workspace": 6, "init_from_sources": 7, "remote_identity": 8, "clone_repo_member": 9, "snapshot": 10,
    "materialize": 11, "clone_workspace": 12, "pull_snapshot": 13, "tag": 14, "branch": 15, "stash": 16,
    "stage": 17, "commit": 18, "push": 19, "diff": 20, "log": 21, "merge": 22, "local_family": 23,
    "clone_local_workspace": 24, "transport_capabilities": 25, "configure_transport_runtime": 26,
}
PER_METHOD = 10


def pytest_addoption(parser):
    parser.addoption("--record-requests", metavar="DIR", default=None,
                     help="write each distinct request given to _qvt_core.call/submit to DIR")


class _Recorder:
    def __init__(self, directory):
        self.directory = directory
        # What an earlier run left there counts too.
        self.kept = {}
        for name in os.listdir(directory):
            if name.startswith("rec_") and name.endswith(".bin"):
                method, _, digest = name[len("rec_"):-len(".bin")].rpartition("_")
                self.kept.setdefault(method, set()).add(digest)

    def record(self, method, request_bytes):
        kind = REQUEST_TYPE.get(method)
        if kind is None or not isinstance(request_bytes, (bytes, bytearray)):
            return
        data = bytes([kind]) + bytes(request_bytes)
        digest = hashlib.sha1(data).hexdigest()[:16]
        seen = self.kept.setdefault(method, set())
        if digest in seen or len(seen) >= PER_METHOD:
            return
        seen.add(digest)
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
