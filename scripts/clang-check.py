#!/usr/bin/env python3
"""clang-check.py BUILD [-j N]: compiles, with -fsyntax-only, every translation
unit of BUILD's compile_commands.json whose object file the build has not made,
so that a clang tree built only in part (the fuzz targets) still tells whether
the rest (the program's windows, the tests, the benchmarks) compiles with clang.
Run after the build, and after the Qt targets' generated headers exist (it
builds the tree's *_autogen targets itself). Ends non-zero when any unit fails,
printing its errors."""
import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    # moc and uic outputs are included by the sources that are checked here.
    targets = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"],
                             capture_output=True, text=True, check=True).stdout
    autogen = sorted({line.split(":")[0] for line in targets.splitlines()
                      if line.split(":")[0].endswith("_autogen")})
    if autogen:
        subprocess.run(["ninja", "-C", build, *autogen], check=True,
                       stdout=subprocess.DEVNULL)

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen, jobs = set(), []
    for e in entries:
        argv = shlex.split(e["command"])
        if "-o" not in argv:
            continue
        i = argv.index("-o")
        obj = os.path.join(e["directory"], argv[i + 1])
        if os.path.exists(obj):
            continue
        del argv[i:i + 2]
        # A source compiled into several targets (the tests' shared helpers) is
        # checked once.
        if e["file"] in seen:
            continue
        seen.add(e["file"])
        jobs.append((e["file"], e["directory"], argv + ["-fsyntax-only"]))

    def check(job):
        name, cwd, argv = job
        r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
        return name, r.returncode, r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        for name, rc, err in pool.map(check, jobs):
            if rc != 0:
                failed += 1
                sys.stdout.write(f"clang: {name} does not compile\n{err}\n")
    print(f"clang-check: {len(jobs)} units checked, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
