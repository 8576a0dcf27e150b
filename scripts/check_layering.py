#!/usr/bin/env python3
"""Checks the module dependency rules that README.md states, on every #include and
every thread start of the C++ modules. Each rule below carries the README line it
enforces: a line changed in the README, or a rule added there, fails the check until
this file follows.

    scripts/check_layering.py [checkout]    # exit status 1 and one line per fault
"""

import os
import re
import sys
from dataclasses import dataclass
from typing import Callable, Optional

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".ipp")
README_SECTION = "### Module dependency rules"


@dataclass(frozen=True)
class Include:
    path: str            # the including file, relative to the checkout
    line: int
    name: str            # as written between the brackets or quotes
    module: str          # module of the including file
    in_tests: bool       # the including file sits in a tests/ folder
    owner: Optional[str]  # module whose header it is; None for other libraries
    test_support: bool   # a header of another module's tests/ folder


@dataclass(frozen=True)
class Rule:
    readme: str
    fault: Callable[[Include], bool]


def is_std_header(name: str) -> bool:
    return "/" not in name and "." not in name


def runtime_may_include(i: Include) -> bool:
    if i.owner is not None:
        return i.owner == "runtime"
    n = i.name
    return (is_std_header(n) or n.startswith(("boost/asio", "boost/system/"))
            or (i.in_tests and n.startswith(("gtest/", "gmock/"))))


INCLUDE_RULES = [
    Rule("- `core` depends on nothing of `localserver`.",
         lambda i: i.module == "core" and i.owner not in (None, "core")),
    Rule("- `localserver/runtime` depends only on Asio.",
         lambda i: i.module == "runtime" and not runtime_may_include(i)),
    Rule("- `db`, `scanner` and `cloud` never include `manager` or `http`; the `manager` never includes Beast.",
         lambda i: (i.module in ("db", "scanner", "cloud") and i.owner in ("manager", "http"))
         or (i.module == "manager" and i.name.startswith("boost/beast"))),
    Rule("- The `manager` knows of `cloud` only its reports and errors (`kovira/cloud/messages.hpp`).",
         lambda i: i.module == "manager" and i.owner == "cloud"
         and i.name != "kovira/cloud/messages.hpp"),
    Rule("- Only `localserver/app` (the assembly, `kovira_app`, and the program `kovira-server`) and\n"
         "  `desktop` know every library; `desktop` knows only `app` and `core`.",
         lambda i: (i.owner == "app" and i.module not in ("app", "desktop"))
         or (i.owner == "desktop" and i.module != "desktop")
         or (i.module == "desktop" and not i.test_support
             and i.owner not in (None, "core", "app", "desktop"))),
]

THREAD_README = "- No `std::thread` (nor `std::jthread`, `std::async`) outside `runtime`, `scanner` and the desktop's main."
THREAD_START = re.compile(r"\bstd::(?:thread|jthread)\b(?!\s*::)|\bstd::async\b|\bpthread_create\b|\bboost::thread\b")


def may_start_threads(module: str, path: str) -> bool:
    return module in ("runtime", "scanner") or path == "desktop/src/main.cpp"


INCLUDE_LINE = re.compile(r'^[ \t]*(#)[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)
# Comments and literals, so that neither a comment nor a text mentioning a thread
# counts. An apostrophe after a digit separates digits (1'000).
NOISE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                   r"|(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])+'", re.S)


def module_of(path: str) -> Optional[str]:
    parts = path.split("/")
    if parts[0] in ("core", "desktop"):
        return parts[0]
    if parts[0] == "localserver" and len(parts) > 2:
        return parts[1]
    return None


def in_tests(path: str) -> bool:
    return "tests" in path.split("/")[:-1]


def header_owners(sources: list) -> dict:
    """The first member after kovira/ of every module header, with its module."""
    owners = {}
    for path in sources:
        parts = path.split("/")
        if "kovira" not in parts[:-1]:
            continue
        at = parts.index("kovira")
        if parts[at - 1] in ("include", "support"):
            owners[parts[at + 1]] = (module_of(path), in_tests(path))
    return owners


def blank_noise(text: str) -> str:
    """The text with its comments and literals blanked, line breaks kept."""
    return NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def list_sources(root: str) -> list:
    out = []
    for top in ("core", "localserver", "desktop"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "build"))
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    out.append(os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/"))
    return out


def readme_rules(root: str) -> list:
    """The bullet lines of the README's section on the rules, continuations joined."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    at = text.find(README_SECTION)
    if at < 0:
        return []
    section = text[at + len(README_SECTION):]
    end = re.search(r"^#", section, re.M)
    section = section[:end.start()] if end else section
    bullets = []
    for line in section.splitlines():
        if line.startswith("- "):
            bullets.append(line)
        elif line.startswith("  ") and bullets:
            bullets[-1] += "\n" + line
    return bullets


def check(root: str) -> list:
    faults = []
    stated = readme_rules(root)
    known = [r.readme for r in INCLUDE_RULES] + [THREAD_README]
    for line in known:
        if line not in stated:
            faults.append(f"README.md: no longer states the rule this check enforces: {line!r}")
    for line in stated:
        if line not in known:
            faults.append(f"README.md: states a rule that nothing checks: {line!r}")

    sources = list_sources(root)
    owners = header_owners(sources)
    source_set = set(sources)
    by_module = {}
    for p in sources:
        by_module.setdefault(module_of(p), []).append(p)
    for path in sources:
        module = module_of(path)
        if module is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code = blank_noise(text)
        tests = in_tests(path)
        for m in INCLUDE_LINE.finditer(text):
            # An include inside a comment is no include.
            if code[m.start(1)] == " ":
                continue
            name = m.group(3)
            line = text.count("\n", 0, m.start()) + 1
            owner, support = None, False
            local = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
            if m.group(2) == '"' and local in source_set:
                owner, support = module_of(local), in_tests(local) and module_of(local) != module
            elif m.group(2) == '"' and any(p.endswith("/" + name) for p in by_module[module]):
                owner = module
            elif name.startswith("kovira/"):
                first = name.split("/")[1]
                if first in owners:
                    owner, support = owners[first]
                    support = support and owner != module
            inc = Include(path, line, name, module, tests, owner, support)
            for rule in INCLUDE_RULES:
                if rule.fault(inc):
                    faults.append(f"{path}:{line}: includes {name}, against the rule {rule.readme!r}")
        if tests or may_start_threads(module, path):
            continue
        for m in THREAD_START.finditer(code):
            line = code.count("\n", 0, m.start()) + 1
            faults.append(f"{path}:{line}: starts a thread ({m.group(0)}), against the rule {THREAD_README!r}")
    return faults


def main(argv: list) -> int:
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
