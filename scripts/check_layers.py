#!/usr/bin/env python3
"""Fails when the include lines of src/ break the layer order.

Each folder may include only the folders listed for it below (its own included), a
folder never includes the system headers refused to it (the portable core stays free
of ZeroMQ and of headers only Linux has), and a private header is included only by
the module it belongs to.
A module is a header with its sources (foo.h, foo.cpp, foo_*.cpp share the stem
of the header they implement); two modules that include each other, directly or
through others, form a circle, which is refused too.
Usage: check_layers.py [source root]  (default: the repository's src/)
"""
import os
import re
import sys

# Bottom to top. The key's folder may include the listed folders and itself.
ALLOWED = {
    "base": [],
    "Tandril2/common": ["base"],
    "Tandril2/unix": ["base", "Tandril2/common"],
    "Tandril2/share": ["base", "Tandril2/common"],
    "Tandril2/objects": ["base", "Tandril2/common", "Tandril2/share"],
    "store": ["base", "Tandril2/common"],
    "server_client": ["base", "Tandril2/common"],
    "recovery": ["base", "Tandril2/common", "Tandril2/unix"],
    "updater": ["base", "Tandril2/common", "Tandril2/unix", "Tandril2/share", "Tandril2/objects",
                "store", "server_client", "recovery"],
    "app": ["base", "Tandril2/common", "Tandril2/unix", "Tandril2/share", "Tandril2/objects",
            "store", "server_client", "recovery", "updater"],
}

# System headers a folder may not include: a header named, or any header under a
# directory named with its trailing slash.
REFUSED_SYSTEM = {
    "Tandril2/common": ["zmq.h", "czmq.h", "linux/", "sys/prctl.h", "sys/eventfd.h",
                        "sys/epoll.h", "sys/inotify.h", "sys/signalfd.h", "sys/timerfd.h"],
}

# Private headers and the only module that may include them.
PRIVATE = {
    "Tandril2/common/vLinkManagerInternal.h": "Tandril2/common/vLink",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]')


def refused_system(folder, target):
    """True when the folder may not include that system header."""
    for refused in REFUSED_SYSTEM.get(folder, ()):
        if target == refused or (refused.endswith("/") and target.startswith(refused)):
            return True
    return False


def folder_of(path):
    """The layer folder of a path relative to src/, or None."""
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def module_of(path, headers):
    """foo.cpp and foo_part.cpp belong to foo.h when it exists."""
    stem = os.path.splitext(path)[0]
    while True:
        if stem + ".h" in headers:
            return stem
        if "_" not in os.path.basename(stem):
            return os.path.splitext(path)[0]
        stem = stem.rsplit("_", 1)[0]


def circles(graph):
    """Strongly connected components with more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    files = []
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith((".h", ".hpp", ".c", ".cpp")):
                files.append(os.path.relpath(os.path.join(directory, name), root))
    headers = {f for f in files if f.endswith(".h")}
    errors = []
    graph = {}
    for path in sorted(files):
        folder = folder_of(path)
        if folder is None:
            errors.append(f"{path}: in no layer; add its folder to scripts/check_layers.py")
            continue
        source = module_of(path, headers)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = SYSTEM_INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if not os.path.exists(os.path.join(root, target)):
                    # a system or third-party header
                    if refused_system(folder, target):
                        errors.append(f"{path}:{number}: {folder}/ may not include <{target}>")
                    continue
                other = folder_of(target)
                if other != folder and other not in ALLOWED[folder]:
                    errors.append(f"{path}:{number}: {folder}/ may not include {target}")
                module = module_of(target, headers)
                if target in PRIVATE and source != PRIVATE[target] and module != source:
                    errors.append(f"{path}:{number}: {target} is private to {PRIVATE[target]}")
                if module != source:
                    graph.setdefault(source, set()).add(module)
    for component in circles(graph):
        errors.append("include circle: " + " -> ".join(component))
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
