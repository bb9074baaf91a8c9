#!/usr/bin/env python3
"""Fails when the program's folders include each other round a cycle.

Each folder under quaverly/ is a library that reaches only what it links, and
static libraries in a cycle link twice over and hide who depends on whom. An
edge A -> B is an #include "quaverly/B/..." in a file of folder A.

  folder_cycles.py <quaverly source folder> [--probe A:B ...]

--probe adds an edge, to show that the check finds the cycle it makes.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]quaverly/([A-Za-z0-9_]+)/', re.M)


def folder_graph(root):
    graph = {}
    for folder in sorted(os.listdir(root)):
        top = os.path.join(root, folder)
        if not os.path.isdir(top) or os.path.islink(top):
            continue
        edges = graph.setdefault(folder, {})
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(('.h', '.hpp', '.cpp')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for m in INCLUDE.finditer(f.read()):
                        if m.group(1) != folder:
                            edges.setdefault(m.group(1), os.path.relpath(path, root))
    return graph


def find_cycle(graph):
    """A list of folders round one cycle, or None (iterative DFS)."""
    state = {}
    for start in sorted(graph):
        if state.get(start):
            continue
        path = [start]
        stack = [iter(sorted(graph.get(start, {})))]
        state[start] = 1
        while stack:
            nxt = next(stack[-1], None)
            if nxt is None:
                state[path.pop()] = 2
                stack.pop()
                continue
            s = state.get(nxt)
            if s == 1:
                return path[path.index(nxt):] + [nxt]
            if s is None:
                state[nxt] = 1
                path.append(nxt)
                stack.append(iter(sorted(graph.get(nxt, {}))))
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    graph = folder_graph(argv[1])
    args = argv[2:]
    while args:
        if args[0] != '--probe' or len(args) < 2 or ':' not in args[1]:
            print('folder_cycles.py: bad arguments', file=sys.stderr)
            return 2
        a, b = args[1].split(':', 1)
        graph.setdefault(a, {})[b] = '(probe)'
        args = args[2:]
    cycle = find_cycle(graph)
    if cycle is None:
        print('no cycle between %d folders' % len(graph))
        return 0
    print('cycle: ' + ' -> '.join(cycle))
    for a, b in zip(cycle, cycle[1:]):
        print('  %s -> %s (%s)' % (a, b, graph[a][b]))
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
