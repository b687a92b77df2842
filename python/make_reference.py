#!/usr/bin/env python3
"""Writes the reference of the Python package zyltorm as Markdown, from its
docstrings and signatures:

    python3 python/make_reference.py build/doc/python.md

(CMake builds it so, as the target python_reference.) Fails, naming them,
when a public name has no docstring: the reference is the docstrings.
"""
import argparse
import enum
import importlib
import inspect
import re
import sys
from pathlib import Path
from types import ModuleType
from typing import Any, Iterator, List, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))

# The modules whose public names make the package's interface, in reading order.
MODULES = ["zyltorm", "zyltorm.aio", "zyltorm.gateway", "zyltorm.simulator", "zyltorm.testing"]


def public_names(module: ModuleType) -> List[str]:
    names = getattr(module, "__all__", None)
    if names is None:
        names = [name for name, value in vars(module).items()
                 if not name.startswith("_") and getattr(value, "__module__", None) == module.__name__]
    return [name for name in names if not inspect.ismodule(getattr(module, name)) and not name.startswith("__")]


def members(cls: type) -> Iterator[Tuple[str, Any]]:
    """The public methods and properties a class defines itself."""
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in ("__enter__", "__aenter__"):
            continue
        if isinstance(value, (property, staticmethod, classmethod)) or inspect.isfunction(value):
            yield name, value


def signature(value: Any) -> str:
    """The signature as a reader writes it: names without the package's
    inner modules, None for NoneType, no '-> None' of a constructor."""
    try:
        text = str(inspect.signature(value))
    except (TypeError, ValueError):
        return ""
    text = re.sub(r"ForwardRef\('([^']*)'\)", r"\1", text)
    text = re.sub(r"\bzyltorm\.(?:_?[a-z]+\.)+(?=[A-Z])", "", text)
    text = text.replace("NoneType", "None")
    return text[:-len(" -> None")] if inspect.isclass(value) and text.endswith(" -> None") else text


def documented(name: str, value: Any, missing: List[str]) -> str:
    text = inspect.getdoc(value) if not isinstance(value, property) else inspect.cleandoc(value.__doc__ or "")
    if not text or (inspect.isclass(value) and value.__doc__ is None):
        missing.append(name)
        return ""
    return text


def class_section(qualified: str, cls: type, missing: List[str]) -> List[str]:
    lines = ["### class `%s%s`" % (qualified, signature(cls) if not issubclass(cls, enum.Enum) else ""), "",
             documented(qualified, cls, missing), ""]
    if issubclass(cls, enum.Enum):
        lines += ["Members: " + ", ".join("`%s` (`%r`)" % (m.name, m.value) for m in cls), ""]
    for name, value in members(cls):
        target = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
        if isinstance(value, property):
            text = documented(qualified + "." + name, value, missing)
            lines += ["- property `%s`: %s" % (name, text.replace("\n", "\n  ")), ""]
            continue
        shown = signature(target).replace("(self, ", "(").replace("(self)", "()")
        kind = "async " if inspect.iscoroutinefunction(target) else ""
        text = documented(qualified + "." + name, target, missing) if name not in ("__enter__", "__aenter__") \
            else "A context manager: closes on leaving the block."
        lines += ["- %s`%s%s`: %s" % (kind, name, shown, text.replace("\n", "\n  ")), ""]
    return lines


def module_section(module: ModuleType, missing: List[str]) -> List[str]:
    lines = ["## `%s`" % module.__name__, "", documented(module.__name__, module, missing), ""]
    if module.__name__ == "zyltorm":
        lines += ["`zyltorm.__version__`: the project's version, `%s`." % getattr(module, "__version__"), ""]
    for name in public_names(module):
        value = getattr(module, name)
        qualified = "%s.%s" % (module.__name__, name)
        home = getattr(value, "__module__", module.__name__)
        if module.__name__ != "zyltorm" and home != module.__name__ and home in MODULES:
            lines += ["### `%s`" % qualified, "", "The same as `%s.%s`." % (home, name), ""]
        elif inspect.isclass(value):
            lines += class_section(qualified, value, missing)
        elif callable(value):
            kind = "async " if inspect.iscoroutinefunction(value) else ""
            lines += ["### %sfunction `%s%s`" % (kind, qualified, signature(value)), "",
                      documented(qualified, value, missing), ""]
    return lines


def reference() -> Tuple[str, List[str]]:
    missing: List[str] = []
    lines = ["# zyltorm: reference of the Python package", "",
             "Generated from the docstrings by python/make_reference.py; the guide is the project's "
             "docs/python.md.", ""]
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as absent:
            # The pytest plugin needs pytest, which a packager's machine may lack.
            print("make_reference: %s left out: %s" % (name, absent), file=sys.stderr)
            lines += ["## `%s`" % name, "", "Left out here: %s when this page was written." % absent, ""]
            continue
        lines += module_section(module, missing)
    return "\n".join(lines).rstrip("\n") + "\n", missing


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path, help="the Markdown file to write")
    arguments = parser.parse_args()
    text, missing = reference()
    if missing:
        print("make_reference: public names without a docstring: " + ", ".join(missing), file=sys.stderr)
        return 1
    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    arguments.output.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
