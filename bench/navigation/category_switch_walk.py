#!/usr/bin/python3
"""A big category of the demo site filled and shown in the real program, as
a person clicks it, with the window probe answering how long the window's
thread made them wait. Run by scripts/demo.sh with the big category added:

    QV_BIG_SONGS=10000 scripts/demo.sh --build build-release \\
        --world-hook bench/navigation/big_category_world.py \\
        --walk-script bench/navigation/category_switch_walk.py

QV_BIG_MODE=shown (default) fills "大类" while it is shown; hidden clicks a
small category right after it, so that it fills while another is shown.
Then QV_BIG_SWITCHES (default 10) times: a small category, then "大类" again.
Prints the seconds the fill took (until the program made the last song's
node, read from its log; shown, until the list has every row too) and the
longest wait of the window at each switch (the probe's longest round trip
from the click until the list shows every row); the probe's own files go to
the artefacts folder. With QV_BIG_PERF=fill or switches, perf records the
program during that step (<artefacts>/fill.perf or switches.perf).
"""

import glob
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "demo"))
import person_walk as pw  # noqa: E402

PROBE = os.environ.get("QV_WINDOW_PROBE", "/work/shared/tools/window-probe")
BIG = "大类"
SMALL = "民谣小调"
SMALL_SONG = "山间小路"


class NodeCount:
    """Song nodes the program made, counted from its log's lines (rotated
    files included), each file read on from where the last count stopped."""

    def __init__(self, home):
        self.pattern = os.path.join(home, "DGEngineDebug.log*")
        self.mark = "(Node:大歌".encode("gbk")
        self.files = {}  # inode: [offset, count]

    def __call__(self):
        total = 0
        for path in glob.glob(self.pattern):
            try:
                with open(path, "rb") as f:
                    inode = os.fstat(f.fileno()).st_ino
                    entry = self.files.setdefault(inode, [0, 0])
                    f.seek(entry[0])
                    data = f.read()
            except OSError:
                continue
            end = data.rfind(b"\n") + 1
            entry[1] += sum(1 for line in data[:end].split(b"\n")
                            if self.mark in line and b"OnNodeCreated" in line)
            entry[0] += end
        return sum(count for _, count in self.files.values())


class SwitchWalk(pw.Walk):
    def __init__(self, world, program, artifacts):
        super().__init__(world, program, artifacts)
        self.songs_wanted = int(os.environ.get("QV_BIG_SONGS", "10000"))
        self.mode = os.environ.get("QV_BIG_MODE", "shown")
        self.switches = int(os.environ.get("QV_BIG_SWITCHES", "10"))
        self.probe_dir = os.path.join(artifacts, "probe")
        self.results = []

    def say(self, text):
        pw.log(text)
        self.results.append(text)

    # The tree and the list found once: a search of the windows reads every
    # accessible it passes, the list's thousands of cells among them.
    def tree_node(self, caption):
        return self.screen.find(lambda n: pw.name(n) == caption and pw.role(n) in pw.ITEMS, self.tree)

    def row_count(self):
        return self.list.queryTable().nRows

    def song_names(self):
        table = self.list.queryTable()
        return {pw.name(table.getAccessibleAt(r, 1)) for r in range(table.nRows)}

    def probe_rows(self):
        rows = []
        with open(os.path.join(self.probe_dir, "probe.tsv")) as f:
            t0 = None
            for line in f:
                if line.startswith("# t0_epoch"):
                    t0 = float(line.split()[-1])
                    continue
                start, ms, ok = line.rstrip("\n").split("\t")
                rows.append((t0 + float(start), float(ms)))
        return rows

    def longest_wait(self, since, until):
        waits = [ms for start, ms in self.probe_rows() if since - 0.05 <= start <= until]
        return max(waits) if waits else 0.0

    def waits_text(self, since, until):
        """The probe's round trips in a span: median, 99th percentile, longest."""
        waits = sorted(ms for start, ms in self.probe_rows() if since - 0.05 <= start <= until)
        if not waits:
            return "no round trips"
        at = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))]
        return "waits p50 %.0f, p99 %.0f, longest %.0f ms (%d round trips)" % (
            at(0.5), at(0.99), waits[-1], len(waits))

    def perf(self, name):
        """perf recording the program while a step runs, when QV_BIG_PERF names the step."""
        if os.environ.get("QV_BIG_PERF") != name:
            return None
        return subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "400",
                                 "-o", os.path.join(self.artifacts, name + ".perf"),
                                 "-p", str(self.process.pid)])

    @staticmethod
    def perf_end(perf):
        if perf is not None:
            perf.send_signal(2)
            perf.wait(timeout=120)

    def run(self):
        s = self.screen
        ok = True
        probe = None
        try:
            self.create_library()
            pw.wait_for("the main window", s.main_window, pw.START_TIMEOUT)
            os.makedirs(self.probe_dir, exist_ok=True)
            probe = subprocess.Popen(["/usr/bin/python3", os.path.join(PROBE, "probe.py"),
                                      str(self.process.pid), self.probe_dir, "30"])
            pw.wait_for("the probe's first round trip",
                        lambda: os.path.exists(os.path.join(self.probe_dir, "probe.tsv"))
                        and len(self.probe_rows()) > 3, 60)
            self.tree = s.view("导航树")
            self.list = s.view("导航列表")
            s.click(pw.wait_for("the site in the tree", lambda: self.tree_node("演示音乐网")))
            pw.wait_for("the big category in the tree", lambda: self.tree_node(BIG) and self.tree_node(SMALL), 120)
            nodes = NodeCount(os.path.join(self.world, "home"))
            base = nodes()
            perf = self.perf("fill")
            start = time.time()
            s.click(self.tree_node(BIG))
            if self.mode == "hidden":
                s.click(self.tree_node(SMALL))
            pw.wait_for("every song's node", lambda: nodes() - base >= self.songs_wanted, 1800, 0.5)
            made = time.time()
            if self.mode == "shown":
                pw.wait_for("every row shown", lambda: self.row_count() == self.songs_wanted, 600, 0.5)
            filled = time.time()
            self.perf_end(perf)
            self.say("fill %s: %d songs, nodes made in %.1f s, listed in %.1f s, %s"
                     % (self.mode, self.songs_wanted, made - start, filled - start,
                        self.waits_text(start, filled)))
            waits = []
            perf = self.perf("switches")
            for k in range(self.switches):
                s.click(self.tree_node(SMALL))
                # Its few rows, before their texts are read: a list of
                # thousands read cell by cell takes minutes.
                pw.wait_for("the small category's songs",
                            lambda: self.row_count() < 100 and SMALL_SONG in self.song_names(), 120, 0.1)
                time.sleep(0.5)
                t = time.time()
                s.click(self.tree_node(BIG))
                pw.wait_for("every row shown again", lambda: self.row_count() == self.songs_wanted, 120, 0.05)
                shown = time.time()
                time.sleep(0.5)
                waits.append(self.longest_wait(t, shown + 0.3))
                self.say("switch %d: rows shown after %.0f ms, longest wait %.0f ms"
                         % (k + 1, (shown - t) * 1000, waits[-1]))
            self.perf_end(perf)
            if waits:
                waits.sort()
                self.say("switches: longest waits min %.0f, median %.0f, max %.0f ms"
                         % (waits[0], waits[len(waits) // 2], waits[-1]))
        except pw.WalkFailed as e:
            self.say("FAILED: %s" % e)
            ok = False
            s.shot("category-switch-failed")
        finally:
            open(os.path.join(self.probe_dir, "stop"), "w").close()
            if probe is not None:
                probe.wait(timeout=30)
        closed = self.close()
        with open(os.path.join(self.artifacts, "results.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(self.results) + "\n")
        return ok and closed


def main():
    return pw.run_walk(SwitchWalk, "category switch walk")


if __name__ == "__main__":
    sys.exit(main())
