#!/usr/bin/env python3
"""Reads the #include lines of the C++ sources against the layer order and the
import lines of the web pages for circles; prints each offence and exits 1 on any.

Floors, lowest first: json, domain, records, adapters, config, application,
entry points (the control server and routes, the engine entry, the shell),
programs. A file may include its own floor or a lower one; the engine's entry
points and the shell are one floor and do not include each other. The effects
and the stretch glue stand apart: they include nothing of the engine, and the
engine may include them. Tests, the test support and the benches are left out.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

# (path prefix, floor, wing); the longest matching prefix wins.
FLOORS = [
    ("engine/src/json/", 0, "json"),
    ("engine/src/domain/", 1, "domain"),
    ("engine/src/records/", 2, "records"),
    ("engine/src/adapters/", 3, "adapters"),
    ("engine/src/config/", 4, "config"),
    ("engine/src/application/", 5, "application"),
    ("engine/src/entrypoints/engine/program/", 7, "programs"),
    ("engine/src/entrypoints/", 6, "entrypoints"),
    ("shell/src/", 6, "shell"),
    ("engine/src/bin/", 7, "programs"),
    ("effects/", None, "effects"),
    ("engine/stretch/", None, "stretch"),
]
APART = {"effects", "stretch"}
SKIP = re.compile(r"(^|/)(tests|test_plugins|testing)/|^bench/|^engine/src/testing/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def place(path):
    best = None
    for prefix, floor, wing in FLOORS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, floor, wing)
    return best


def resolve(including, target):
    """The repository path an include names: beside the file, or from an include root."""
    here = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if os.path.exists(os.path.join(ROOT, here)):
        return here
    for root in ("engine/src/", "effects/dsp/src/", "engine/", "shell/src/"):
        candidate = os.path.normpath(root + target)
        if os.path.exists(os.path.join(ROOT, candidate)):
            return candidate
    return None


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", "--", *patterns],
                         cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if line]


def cpp_offences():
    offences = []
    for path in tracked("*.cpp", "*.hpp", "*.h"):
        if SKIP.search(path):
            continue
        source = place(path)
        if source is None:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            resolved = resolve(path, target)
            if resolved is None or SKIP.search(resolved):
                continue
            dest = place(resolved)
            if dest is None or dest[2] == source[2]:
                continue
            _, floor, wing = source
            _, dest_floor, dest_wing = dest
            if wing in APART:
                bad = dest_wing != wing
            elif dest_wing in APART:
                bad = False
            else:
                bad = dest_floor > floor or (dest_floor == floor and {wing, dest_wing} == {"entrypoints", "shell"})
            if bad:
                offences.append(f"{path}: includes {target} ({wing} -> {dest_wing})")
    return offences


UI_IMPORT = re.compile(r'''(?:^|[\s;])(?:import|export)\s[^'"]*?from\s+['"]([^'"]+)['"]|import\s*\(\s*['"]([^'"]+)['"]\s*\)''', re.M)


def ui_resolve(path, spec):
    if spec.startswith("@/"):
        base = os.path.join("ui/src", spec[2:])
    elif spec.startswith("."):
        base = os.path.normpath(os.path.join(os.path.dirname(path), spec))
    else:
        return None
    for candidate in (base, base + ".ts", base + ".vue", os.path.join(base, "index.ts")):
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return os.path.normpath(candidate)
    return None


def ui_offences():
    graph = {}
    for path in tracked("ui/src/*.ts", "ui/src/*.vue"):
        if re.search(r"\.test\.ts$|/tests?/", path):
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        edges = set()
        for groups in UI_IMPORT.findall(text):
            spec = groups[0] or groups[1]
            target = ui_resolve(path, spec)
            if target and target != path:
                edges.add(target)
        graph[path] = sorted(edges)
    # Tarjan's strongly connected components: every component of more than one module is a circle.
    index, low, on_stack, stack, circles = {}, {}, set(), [], []
    counter = [0]
    sys.setrecursionlimit(100000)

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, []):
            if nxt not in graph:
                continue
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                circles.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return [f"import circle: {' <-> '.join(c)}" for c in circles]


def main():
    offences = cpp_offences() + ui_offences()
    for line in offences:
        print(line)
    if offences:
        print(f"{len(offences)} offence(s) against the layer order", file=sys.stderr)
        return 1
    print("layers: every include points down, no import circle in ui/src")
    return 0


if __name__ == "__main__":
    sys.exit(main())
