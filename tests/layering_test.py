#!/usr/bin/env python3
"""Checks the include structure of src/ against the layer order of the architecture.

Fails on:
  - an include that runs up the layer order (platform < api, circuit_breaker, downloader < app <
    main), or a file under src/ that belongs to no layer;
  - a quoted include in src/ that names no file of src/ (the compiler would look elsewhere, and
    so the checks below could not see the edge);
  - a header under a `detail/` folder included from outside the folder that holds `detail/`
    (its owner), in src/, tests/ and bench/; the module named after the owner folder (http.cpp
    for http/detail/) counts as inside it;
  - a cycle between modules (a module is a header with its source), over every include of
    headers and sources.

Includes are resolved as the compiler does: a quoted name first beside the including file, then
at the include root src/; an angled name only at src/ (else it is a system header).

Usage: layering_test.py SOURCE_DIR    checks the project at SOURCE_DIR
       layering_test.py --self-test   checks that each kind of fault is caught, on small trees
"""

import contextlib
import io
import os
import re
import sys
import tempfile

LAYERS = {
    "platform": 0,
    "version.hpp.in": 0,
    "api": 1,
    "circuit_breaker": 1,
    "downloader": 1,
    "app": 2,
    "main.cpp": 3,
}
LAYER_NAMES = {0: "platform", 1: "api/circuit_breaker/downloader", 2: "app", 3: "main"}
# Headers the build generates from a template under src/.
GENERATED = {"version.hpp": "version.hpp.in"}
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc", ".ipp", ".inc")
# Test files that must reach a private header, with the header they reach.
TEST_DETAIL_ALLOWED = set()

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def source_files(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) or name in GENERATED.values():
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield number, m.group(1) == '"', m.group(2)


def resolve(src, includer_abs, quoted, name):
    """The included file as a path relative to src, or None when it is not under src."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(includer_abs), name))
    candidates.append(os.path.join(src, name))
    for c in candidates:
        c = os.path.normpath(c)
        if os.path.isfile(c):
            rel = os.path.relpath(c, src)
            if not rel.startswith(".." + os.sep):
                return rel
            return None
    if name in GENERATED:
        return GENERATED[name]
    return None


def layer_of(rel):
    return LAYERS.get(rel.split(os.sep)[0])


def module_of(rel):
    base, ext = os.path.splitext(rel)
    return base if ext in SOURCE_SUFFIXES else rel


def detail_owner(rel):
    parts = rel.split(os.sep)
    if "detail" in parts[:-1]:
        return os.sep.join(parts[: parts.index("detail")])
    return None


def may_include_detail(includer_rel, owner):
    """includer_rel is relative to src; owner is the folder that holds detail/."""
    return includer_rel.startswith(owner + os.sep) or module_of(includer_rel) == owner


def strongly_connected(graph):
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        # Iterative Tarjan: the include graph may be deep.
        work = [(root, iter(sorted(graph[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def one_cycle(graph, component):
    """A shortest cycle through the first module of the component."""
    members = set(component)
    start = component[0]
    previous = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for child in sorted(graph[node]):
            if child == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if child in members and child not in previous:
                previous[child] = node
                queue.append(child)
    return component + [start]


def check(project):
    src = os.path.join(project, "src")
    problems = []
    graph = {}
    edge_files = {}

    for rel in source_files(src):
        layer = layer_of(rel)
        module = module_of(rel)
        graph.setdefault(module, set())
        if layer is None:
            problems.append(f"src/{rel}: belongs to no layer (add its folder to LAYERS)")
        for line, quoted, name in includes_of(os.path.join(src, rel)):
            target = resolve(src, os.path.join(src, rel), quoted, name)
            where = f"src/{rel}:{line}: #include {name}"
            if target is None:
                if quoted:
                    problems.append(f"{where}: names no file under src/")
                continue
            target_layer = layer_of(target)
            if layer is not None and target_layer is not None and target_layer > layer:
                problems.append(
                    f"{where}: {LAYER_NAMES[layer]} may not include "
                    f"{LAYER_NAMES[target_layer]} (the layer order runs the other way)"
                )
            owner = detail_owner(target)
            if owner is not None and not may_include_detail(rel, owner):
                problems.append(f"{where}: private to src/{owner}/")
            target_module = module_of(target)
            if target_module != module:
                graph[module].add(target_module)
                graph.setdefault(target_module, set())
                edge_files.setdefault((module, target_module), f"src/{rel}")

    for top in ("tests", "bench"):
        root = os.path.join(project, top)
        if not os.path.isdir(root):
            continue
        for rel in source_files(root):
            for line, quoted, name in includes_of(os.path.join(root, rel)):
                target = resolve(src, os.path.join(root, rel), quoted, name)
                if target is None:
                    continue
                owner = detail_owner(target)
                user = f"{top}/{rel}"
                if owner is not None and (user, target) not in TEST_DETAIL_ALLOWED:
                    problems.append(f"{user}:{line}: #include {name}: private to src/{owner}/")

    cycles = strongly_connected(graph)
    for component in cycles:
        path = one_cycle(graph, component)
        steps = " -> ".join(
            f"{a} -> {b} ({edge_files[(a, b)]})" if i == 0 else f"{b} ({edge_files[(a, b)]})"
            for i, (a, b) in enumerate(zip(path, path[1:]))
        )
        problems.append(f"module cycle among {', '.join(component)}: {steps}")

    for p in problems:
        print(p)
    print(f"{len(graph)} modules, {len(cycles)} module cycles, {len(problems)} problems")
    return not problems


def self_test():
    """Each bad tree must fail with its message; the good one must pass."""

    def tree(root, files):
        for rel, text in files.items():
            path = os.path.join(root, rel if rel.startswith("tests/") else os.path.join("src", rel))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)

    good = {
        "platform/a.hpp": "#pragma once\n",
        "platform/a.cpp": '#include "platform/a.hpp"\n#include "platform/detail/p.hpp"\n',
        "platform/detail/p.hpp": "#pragma once\n",
        "platform/h.cpp": '#include "platform/h/detail/t.hpp"\n',
        "platform/h/detail/t.hpp": "#pragma once\n",
        "downloader/d.hpp": '#include "platform/a.hpp"\n#include <vector>\n',
        "app/x.cpp": '#include "downloader/d.hpp"\n#include "version.hpp"\n',
        "main.cpp": '#include "app/x.hpp"\n',
        "app/x.hpp": "#pragma once\n",
    }
    up, private, cycle = "may not include", "private to", "module cycle"
    cases = [
        ("good tree", None, {}),
        ("include up the layers", up, {"platform/a.cpp": '#include "app/x.hpp"\n'}),
        ("relative include up", up, {"downloader/d.cpp": '#include "../app/x.hpp"\n'}),
        ("angled include up", up, {"api/c.cpp": "#include <app/x.hpp>\n"}),
        ("detail from elsewhere", private, {"app/y.cpp": '#include "platform/detail/p.hpp"\n'}),
        ("detail from beside", private, {"platform/g.cpp": '#include "platform/h/detail/t.hpp"\n'}),
        ("detail from a test", private, {"tests/t.cpp": '#include "platform/detail/p.hpp"\n'}),
        ("unknown include", "names no file", {"api/c.cpp": '#include "api/missing.hpp"\n'}),
        ("folder without layer", "belongs to no layer", {"extra/e.hpp": "#pragma once\n"}),
        (
            "cycle through a source",
            cycle,
            {
                "downloader/d.cpp": '#include "downloader/e.hpp"\n',
                "downloader/e.hpp": "#pragma once\n",
                "downloader/e.cpp": '#include "downloader/d.hpp"\n',
            },
        ),
        ("cycle through a detail", cycle, {"platform/detail/p.hpp": '#include "platform/a.hpp"\n'}),
    ]
    failures = 0
    for label, expected, changes in cases:
        out = io.StringIO()
        with tempfile.TemporaryDirectory(prefix="layering_") as root:
            tree(root, {**good, **changes})
            with contextlib.redirect_stdout(out):
                ok = check(root)
        caught = ok if expected is None else (not ok and expected in out.getvalue())
        print(f"{'ok  ' if caught else 'FAIL'} {label}")
        if not caught:
            failures += 1
            print(out.getvalue())
    return failures == 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return 0 if self_test() else 1
    if len(argv) != 2 or not os.path.isdir(os.path.join(argv[1], "src")):
        print(__doc__)
        return 2
    return 0 if check(argv[1]) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
