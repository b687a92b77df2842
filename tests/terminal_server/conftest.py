"""The look-up of the tests' peers (tests/support/peers.py): a run skipped on
purpose ends with 77."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from peers import pytest_sessionfinish  # noqa: E402,F401 (a hook)
