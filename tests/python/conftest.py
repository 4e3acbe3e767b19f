"""Loads the freshly built `_qvt_core` (and its test-only companion) for the boundary tests."""

import os
import pathlib
import sys

_BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"

for variable, default in (
    ("QVT_CORE_MODULE_DIR", _BUILD / "python"),
    ("QVT_CORE_TEST_MODULE_DIR", _BUILD / "python-testing"),
):
    directory = os.environ.get(variable) or str(default)
    if directory not in sys.path:
        sys.path.insert(0, directory)
