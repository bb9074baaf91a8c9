#!/usr/bin/python3
"""The demo's road walked as a person walks it: the real program in a real
window under Xvfb, driven only by X input events (xdotool: clicks, keys typed
one by one) and read only from what the window shows (the accessibility tree
over AT-SPI, and a picture of the screen after every step). Nothing here calls
into the program.

scripts/demo.sh --walk runs it with the world built and its servers up, on a
display of its own and a D-Bus session bus of its own:

    person_walk.py --world <world folder> --program <quaverly> --artifacts <folder>

Ends 0 when every step passed; prints one line per step.
"""

import argparse
import filecmp
import os
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

# Every wait is for a state, bounded for a loaded machine under sanitizers.
START_TIMEOUT = 90
STEP_TIMEOUT = 60
DOWNLOAD_TIMEOUT = 120

# The roles of a list's or a tree's entries.
ITEMS = ("tree item", "table cell", "list item")


class WalkFailed(Exception):
    pass


def log(text):
    print(text, flush=True)


def pump_events():
    """Delivers the accessibility events that have arrived."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


class Focus:
    """The last accessible that took the keyboard focus. A menu is a popup,
    which Qt leaves out of the application's windows: it is found by the
    item that takes the focus when a person moves into it."""
    last = None

    @staticmethod
    def heard(event):
        if event.detail1:
            Focus.last = event.source


def wait_for(what, probe, timeout=STEP_TIMEOUT, every=0.2):
    """Polls probe() until it gives a true value, which is returned."""
    end = time.monotonic() + timeout
    while True:
        pump_events()
        try:
            value = probe()
        except Exception:  # a widget went while it was read: try again
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise WalkFailed("not within %d s: %s" % (timeout, what))
        time.sleep(every)


def xdo(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


# ---------------------------------------------------------------- the screen

def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def walk(node, depth=0, limit=40):
    """Every accessible below node, the node first."""
    if node is None or depth > limit:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1, limit)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def showing(node):
    try:
        states = node.getState()
        return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)
    except Exception:
        return False


def enabled(node):
    try:
        return node.getState().contains(pyatspi.STATE_ENABLED)
    except Exception:
        return False


def centre(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if box.width <= 0 or box.height <= 0:
        raise WalkFailed("%s \"%s\" has no place on the screen" % (role(node), name(node)))
    return box.x + box.width // 2, box.y + box.height // 2


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return name(node)


class Screen:
    """The program's windows as the accessibility tree shows them."""

    def __init__(self, pid, artifacts):
        self.pid = pid
        self.artifacts = artifacts
        self.app = None

    def application(self):
        if self.app is not None:
            return self.app
        desktop = pyatspi.Registry.getDesktop(0)
        for app in children(desktop):
            try:
                if app.get_process_id() == self.pid:
                    self.app = app
                    return app
            except Exception:
                continue
        return None

    def windows(self):
        app = self.application()
        if app is None:
            return []
        # The application's list of windows is cached and a popup that opens
        # is not always announced: read it afresh.
        try:
            app.clear_cache()
        except Exception:
            pass
        return [w for w in children(app) if showing(w)]

    def find(self, predicate, within=None):
        for top in ([within] if within is not None else self.windows()):
            for node in walk(top):
                if predicate(node):
                    return node
        return None

    def named(self, text, roles=None, within=None):
        return self.find(lambda n: name(n) == text and showing(n) and (roles is None or role(n) in roles), within)

    def main_window(self):
        return self.find(lambda n: role(n) == "frame" and name(n).startswith("Quaverly"))

    # What a person does.
    def click(self, node, button=1):
        x, y = centre(node)
        xdo("mousemove", "--sync", x, y)
        xdo("click", button)

    def shift_click(self, node):
        self.click_with("shift", node)

    def ctrl_click(self, node):
        self.click_with("ctrl", node)

    def click_with(self, key, node):
        x, y = centre(node)
        xdo("mousemove", "--sync", x, y)
        xdo("keydown", key)
        xdo("click", 1)
        xdo("keyup", key)

    def double_click(self, node):
        x, y = centre(node)
        xdo("mousemove", "--sync", x, y)
        xdo("click", "--repeat", 2, "--delay", 80, 1)

    def press(self, *keys):
        xdo("key", "--delay", 60, *keys)

    def type(self, text):
        # One key at a time, as a person types (a character outside the
        # keyboard's map is typed through a key bound to it for the moment).
        xdo("type", "--delay", 150, text)

    def dump(self, path):
        """The windows' accessibility tree as role, name and state, one a line."""
        with open(path, "w", encoding="utf-8") as f:
            app = self.application()
            for top in children(app) if app is not None else []:
                stack = [(top, 0)]
                while stack:
                    node, depth = stack.pop()
                    f.write("%s%s \"%s\"%s\n" % ("  " * depth, role(node), name(node),
                                                  "" if showing(node) else " (hidden)"))
                    if depth < 30:
                        stack.extend((c, depth + 1) for c in reversed(children(node)))

    def shot(self, step):
        path = os.path.join(self.artifacts, step + ".png")
        subprocess.run(["scrot", "-o", path], check=False)
        return path

    def enabled_button(self, caption):
        """The push button of that caption, once it is enabled."""
        def probe():
            button = self.named(caption, ("push button",))
            return button if button is not None and enabled(button) else None
        return wait_for("\"%s\" enabled" % caption, probe)

    # The navigation page's controls.
    def view(self, label):
        return wait_for("the control \"%s\"" % label, lambda: self.named(label))

    def tree_node(self, caption):
        tree = self.view("导航树")
        return self.find(lambda n: name(n) == caption and role(n) in ("tree item", "table cell", "list item")
                         and showing(n), tree)

    def open_tree_node(self, path):
        """Clicks down the tree's captions in path, each shown by the one before."""
        for caption in path:
            node = wait_for("the tree's \"%s\"" % caption, lambda: self.tree_node(caption))
            self.click(node)
        return node

    def rows(self):
        """The list's rows as texts per column (13 columns for songs)."""
        table = self.view("导航列表").queryTable()
        out = []
        for r in range(table.nRows):
            out.append([name(table.getAccessibleAt(r, c)) for c in range(table.nColumns)])
        return out

    def list_captions(self):
        """The first column of the list: a sub-category's whole caption, a song's number."""
        table = self.view("导航列表").queryTable()
        return [name(table.getAccessibleAt(r, 0)) for r in range(table.nRows)]

    def caption_cell(self, caption):
        table = self.view("导航列表").queryTable()
        for r in range(table.nRows):
            if name(table.getAccessibleAt(r, 0)) == caption:
                return table.getAccessibleAt(r, 0)
        return None

    def row_cell(self, song, column=1):
        table = self.view("导航列表").queryTable()
        for r in range(table.nRows):
            if name(table.getAccessibleAt(r, 1)) == song:
                return table.getAccessibleAt(r, column)
        return None

    def search_box(self):
        # A combo box is named by its text: found by its role.
        return wait_for("the search box", lambda: self.find(lambda n: role(n) == "combo box" and showing(n),
                                                            self.main_window()))

    def search_box_text(self):
        box = self.search_box()
        edit = self.find(lambda n: role(n) == "text", box)
        return text_of(edit) if edit is not None else name(box)

    def completion_entries(self):
        lists = [w for w in walk_windows(self) if role(w) == "list" and name(w) == "搜索候选" and showing(w)]
        if not lists:
            return None
        return [name(c) for c in children(lists[0])]


def walk_windows(screen):
    for top in screen.windows():
        yield from walk(top)


# ---------------------------------------------------------------- the walk

class Walk:
    def __init__(self, world, program, artifacts):
        self.world = world
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.songs = {}
        with open(os.path.join(world, "songs.txt"), encoding="utf-8") as f:
            for line in f:
                sid, where, category, song, singer, key, first = line.rstrip("\n").split("\t")
                self.songs[song] = dict(id=sid, where=where, category=category, singer=singer)
        self.program = program
        self.env = dict(os.environ)
        # The accessibility bridge on, whatever the desktop settings say.
        self.env.update(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", QT_QPA_PLATFORM="xcb")
        self.start_program("program.out")
        pyatspi.Registry.registerEventListener(Focus.heard, "object:state-changed:focused")

    def start_program(self, out_name):
        self.out = open(os.path.join(self.artifacts, out_name), "w")
        self.process = subprocess.Popen([self.program], env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        self.screen = Screen(self.process.pid, self.artifacts)

    def run(self):
        steps = [
            ("00-create-library", self.create_library),
            ("01-guide", self.guide),
            ("02-typing-a-search", self.typing),
            ("03-singer-search", self.singer_search),
            ("04-five-downloads", self.five_downloads),
            ("05-play", self.play),
            ("06-export", self.export),
            ("07-context-menu", self.context_menu),
            ("08-backslash-byte-names", self.backslash_byte_names),
            ("08-download-again", self.download_again),
            ("08-start-several-keeps-finished", self.start_several_keeps_finished),
            ("09-quick-search-after-restart", self.quick_search_after_restart),
        ]
        passed = True
        for step, action in steps:
            log("walk step %s ..." % step)
            try:
                if self.process.poll() is not None:
                    raise WalkFailed("the program ended (%d)" % self.process.returncode)
                action()
                result = "passed"
            except WalkFailed as e:
                log("  " + str(e))
                result = "FAILED"
                passed = False
                self.screen.dump(os.path.join(self.artifacts, step + "-tree.txt"))
            log("walk step %s: %s (picture %s)" % (step, result, self.screen.shot(step)))
            if not passed:
                break
        log("walk step 07-close ...")
        closed = self.close()
        log("walk step 07-close: %s" % ("passed" if closed else "FAILED"))
        return passed and closed

    # The program asks about the stand-in drive first: a library on it.
    def create_library(self):
        s = self.screen
        wait_for("the program on the accessibility bus", s.application, START_TIMEOUT)
        dialog = wait_for("the new drive's question",
                          lambda: s.find(lambda n: role(n) == "dialog" and name(n) == "移动音乐库创建向导"),
                          START_TIMEOUT)
        s.shot("00-create-library-asked")
        s.click(wait_for("its button \"创建\"", lambda: s.named("创建", ("push button",), dialog)))
        wait_for("the library on the drive",
                 lambda: os.path.exists(os.path.join(self.world, "usb-stick", "quaverly", "device.desc")))

    def guide(self):
        s = self.screen
        wait_for("the main window", s.main_window, START_TIMEOUT)
        s.open_tree_node(["演示音乐网"])
        wait_for("the site's categories", lambda: s.tree_node("流行金曲") and s.tree_node("民谣小调"), 120)
        # The list shows them too, captions whole; Enter on one opens it.
        wait_for("the site's categories in the list", lambda: {"流行金曲", "民谣小调"} <= set(s.list_captions()))
        s.shot("01-sub-categories")
        s.click(s.caption_cell("民谣小调"))
        s.press("Return")
        wait_for("the sub-category opened by Enter", lambda: "山间小路" in {r[1] for r in s.rows()})
        s.open_tree_node(["流行金曲"])
        wait_for("the category's songs over both pages",
                 lambda: {"月光小夜曲", "雨后彩虹"} <= {r[1] for r in s.rows()})

    def typing(self):
        s = self.screen
        box = s.search_box()
        s.click(box)
        s.press("ctrl+a", "BackSpace")
        s.type("lin")
        wait_for("\"lin\" in the box with its completions open",
                 lambda: s.search_box_text() == "lin" and s.completion_entries())
        entries = s.completion_entries()
        log("  completions: %s" % ", ".join(entries))
        s.shot("02-completions-open")
        # Enter searches the box's text at once, the list open.
        s.press("Return")
        wait_for("the completion list closed", lambda: not s.completion_entries())
        self.search_node("[歌曲]lin")

    def search_node(self, caption):
        """The search's node under "搜索", opened as a person opens it."""
        s = self.screen
        if s.tree_node(caption) is None:
            s.click(wait_for("the tree's \"搜索\"", lambda: s.tree_node("搜索")))
        return wait_for("the search node \"%s\"" % caption, lambda: s.tree_node(caption))

    def singer_search(self):
        s = self.screen
        s.click(s.view("歌手名"))
        box = s.search_box()
        s.click(box)
        # xdotool types a character outside the keyboard's map through a key
        # it binds for the moment; on a loaded machine the window can read
        # that key after it was unbound and miss the character. A person
        # then types the name again.
        for attempt in range(3):
            s.press("ctrl+a", "BackSpace")
            s.type("林小雨")
            try:
                wait_for("\"林小雨\" in the box", lambda: s.search_box_text() == "林小雨", 10)
                break
            except WalkFailed:
                log("  the box shows \"%s\"; typed again" % s.search_box_text())
        else:
            raise WalkFailed("\"林小雨\" not in the box after three tries")
        # Enter, and nothing else: the search's node comes up selected and
        # the list fills with the singer's songs as the site answers.
        if {"月光小夜曲", "海边的风"} <= {r[1] for r in s.rows()}:
            raise WalkFailed("the singer's songs are listed before the search")
        s.press("Return")
        wait_for("the singer's songs listed after Enter",
                 lambda: {"月光小夜曲", "海边的风"} <= {r[1] for r in s.rows()})
        node = s.tree_node("[歌手]林小雨")
        if node is None or not node.getState().contains(pyatspi.STATE_SELECTED):
            raise WalkFailed("the search's node \"[歌手]林小雨\" is not shown selected")
        for r in s.rows():
            if r[1] in ("月光小夜曲", "海边的风") and (r[2] != "林小雨" or r[3] != "来源-Quendal"):
                raise WalkFailed("row %s: singer \"%s\", source \"%s\"" % (r[1], r[2], r[3]))

    def category_songs(self, category):
        return [song for song, v in self.songs.items() if v["where"] == "site" and v["category"] == category]

    def five_downloads(self):
        s = self.screen
        s.open_tree_node(["流行金曲"])
        songs = self.category_songs("流行金曲")
        wait_for("the category's five songs", lambda: set(songs) <= {r[1] for r in s.rows()})
        names = [r[1] for r in s.rows()]
        first, last = min(names.index(x) for x in songs), max(names.index(x) for x in songs)
        s.click(s.row_cell(names[first]))
        s.shift_click(s.row_cell(names[last]))
        start = s.enabled_button("开始")
        s.click(start)
        began = time.monotonic()

        def statuses():
            return {r[1]: r[12] for r in s.rows() if r[1] in songs}

        def all_done():
            st = statuses()
            return all(v == "已完成" for v in st.values()) and len(st) == len(songs)
        try:
            wait_for("all five songs complete", all_done, DOWNLOAD_TIMEOUT, 0.5)
        except WalkFailed:
            log("  statuses: %s" % statuses())
            raise
        log("  five songs complete in %.1f s" % (time.monotonic() - began))
        for song in songs:
            served = os.path.join(self.world, "www", "files", self.songs[song]["id"] + ".mp3")
            local = self.find_copy(os.path.join(self.world, "music"), served)
            if not local:
                raise WalkFailed("no file identical to the site's %s for %s" % (os.path.basename(served), song))
            self.lyric_beside(local, song)

    def lyric_beside(self, song_file, song):
        """The song's lyric, identical to the site's, lies beside the song's
        file under the song's own name (a portable player looks for it so)."""
        served = os.path.join(self.world, "www", "lyrics", self.songs[song]["id"] + ".lrc")
        lyric = os.path.splitext(song_file)[0] + ".lrc"
        try:
            wait_for("the lyric of %s beside it as %s" % (song, os.path.basename(lyric)),
                     lambda: os.path.isfile(lyric) and filecmp.cmp(lyric, served, False))
        except WalkFailed:
            folder = os.path.dirname(song_file)
            log("  lyrics in %s: %s" % (os.path.relpath(folder, self.world),
                                        ", ".join(sorted(f for f in os.listdir(folder) if f.endswith(".lrc")))))
            raise
        log("  %s beside %s" % (os.path.basename(lyric), os.path.relpath(song_file, self.world)))

    @staticmethod
    def find_copy(folder, served):
        size = os.path.getsize(served)
        for root, _, files in os.walk(folder):
            for f in files:
                path = os.path.join(root, f)
                if f.endswith(".mp3") and os.path.getsize(path) == size and filecmp.cmp(path, served, False):
                    return path
        return None

    def play(self):
        s = self.screen
        song = "城市灯火"
        s.click(s.row_cell(song))
        play = s.enabled_button("播放")
        s.click(play)
        wait_for("the song named as playing", lambda: s.find(
            lambda n: role(n) == "label" and song in name(n) and name(n) != song))
        # Its time moves on.
        wait_for("the playing time past 00:00", lambda: s.find(
            lambda n: role(n) == "label" and name(n).startswith("时间：") and not name(n).startswith("时间：00:00")))

    def export(self):
        s = self.screen
        song = "星空下"
        s.click(s.row_cell(song))
        button = s.enabled_button("导出")
        s.click(button)
        served = os.path.join(self.world, "www", "files", self.songs[song]["id"] + ".mp3")
        copy = wait_for("the song's copy on the drive",
                        lambda: self.find_copy(os.path.join(self.world, "usb-stick"), served))
        wait_for("the row showing the song on the drive", lambda: name(s.row_cell(song, 4)) == "已存在")
        self.lyric_beside(copy, song)

    def context_menu(self):
        """A right click on a complete song: what it allows, and 播放 from there."""
        s = self.screen
        song = "雨后彩虹"
        Focus.last = None
        cell = s.row_cell(song)
        x, y = centre(cell)
        s.click(cell, button=3)

        # The menu opens at the pointer: moving onto its first item gives
        # that item the focus.
        def into_menu():
            xdo("mousemove", "--sync", x + 30, y + 12)
            xdo("mousemove", "--sync", x + 32, y + 14)
            pump_events()
            return Focus.last if Focus.last is not None and role(Focus.last) == "menu item" else None
        item = wait_for("a menu item under the pointer", into_menu)
        menu = item.parent
        allowed = {name(c): enabled(c) for c in children(menu) if role(c) == "menu item"}
        log("  menu: %s" % ", ".join("%s%s" % (k, "" if v else " (off)") for k, v in allowed.items()))
        expected = {"开始": True, "暂停": False, "删除": True, "货不对版": True, "导出": True, "播放": True}
        if allowed != expected:
            s.press("Escape")
            raise WalkFailed("the menu offers %s, not %s" % (allowed, expected))
        s.shot("07-context-menu-open")
        s.click([c for c in children(menu) if name(c) == "播放"][0])
        wait_for("the song named as playing", lambda: s.find(
            lambda n: role(n) == "label" and song in name(n) and name(n) != song))

    def backslash_byte_names(self):
        """A song whose title and singer hold 誠 and 淺, whose second GBK byte
        is the byte of "\\": downloaded, shown under its singer in the
        library and copied to the drive, each time identical and named
        "<singer>_<title>.mp3" as any other song."""
        s = self.screen
        song = "誠實的告白"
        singer = self.songs[song]["singer"]
        file_name = "%s_%s.mp3" % (singer, song)
        served = os.path.join(self.world, "www", "files", self.songs[song]["id"] + ".mp3")
        s.open_tree_node([self.songs[song]["category"]])
        wait_for("the song in its category", lambda: song in {r[1] for r in s.rows()})
        s.click(s.row_cell(song))
        s.click(s.enabled_button("开始"))
        wait_for("the song complete", lambda: {r[1]: r[12] for r in s.rows()}.get(song) == "已完成",
                 DOWNLOAD_TIMEOUT, 0.5)
        local = self.find_copy(os.path.join(self.world, "music"), served)
        if local is None or os.path.basename(local) != file_name:
            raise WalkFailed("the downloaded song is %s, not %s" % (local, file_name))
        log("  downloaded as %s" % os.path.relpath(local, self.world))
        self.lyric_beside(local, song)

        self.show_under_singer(song, singer)

        s.click(s.row_cell(song))
        s.click(s.enabled_button("导出"))
        copy = wait_for("the song's copy on the drive",
                        lambda: self.find_copy(os.path.join(self.world, "usb-stick"), served))
        if os.path.basename(copy) != file_name:
            raise WalkFailed("the copy on the drive is %s, not %s" % (copy, file_name))
        log("  copied as %s" % os.path.relpath(copy, self.world))
        wait_for("the row showing the song on the drive", lambda: name(s.row_cell(song, 4)) == "已存在")
        self.lyric_beside(copy, song)

    def download_again(self):
        """The finished song of the step before, downloaded again from the
        navigation page: "开始" asks first ("重新下载提示 - 换一个听听"); agreed
        to, the song is fetched anew (a new file at its name), ends complete
        and is still listed under its singer in the library."""
        s = self.screen
        song = "誠實的告白"
        singer = self.songs[song]["singer"]
        served = os.path.join(self.world, "www", "files", self.songs[song]["id"] + ".mp3")
        local = self.find_copy(os.path.join(self.world, "music"), served)
        if local is None:
            raise WalkFailed("the song's file is not in the library's folder")
        # A file written anew may get the inode number the deleted one had:
        # its change time tells it apart too.
        old = os.stat(local)
        before = (old.st_ino, old.st_ctime_ns)
        s.click(s.row_cell(song))
        s.click(s.enabled_button("开始"))
        box = wait_for("the question whether to download it again", lambda: s.find(
            lambda n: role(n) in ("dialog", "alert") and name(n) == "重新下载提示 - 换一个听听" and showing(n)))
        s.shot("08-download-again-question")
        s.click(wait_for("the question's button \"是\"", lambda: s.find(
            lambda n: role(n) == "push button" and name(n).replace("&", "").startswith(("是", "Yes")), box)))

        def fetched_anew():
            try:
                st = os.stat(local)
                return (st.st_ino, st.st_ctime_ns) != before and filecmp.cmp(local, served, False)
            except OSError:
                return False
        wait_for("the song's file fetched anew", fetched_anew, DOWNLOAD_TIMEOUT, 0.5)
        wait_for("the song complete again", lambda: {r[1]: r[12] for r in s.rows()}.get(song) == "已完成",
                 DOWNLOAD_TIMEOUT, 0.5)
        self.show_under_singer(song, singer, "08-download-again-library")

    def start_several_keeps_finished(self):
        """Several rows with finished songs among them, selected and started
        on each page: one question names how many are finished; answered No
        by a click, those keep their files untouched (same file, same bytes)
        and stay complete. On the navigation page the finished song's whole
        category is started and the other songs download."""
        s = self.screen
        song = "誠實的告白"
        category = self.songs[song]["category"]
        local, before = self.file_state(song)
        s.open_tree_node([category])
        songs = self.category_songs(category)
        wait_for("the category's songs", lambda: set(songs) <= {r[1] for r in s.rows()})
        statuses = {r[1]: r[12] for r in s.rows()}
        others = [x for x in songs if x != song]
        if statuses.get(song) != "已完成" or any(statuses.get(x) == "已完成" for x in others):
            raise WalkFailed("not one finished song among the rows: %s" % statuses)
        names = [r[1] for r in s.rows()]
        s.click(s.row_cell(names[min(names.index(x) for x in songs)]))
        s.shift_click(s.row_cell(names[max(names.index(x) for x in songs)]))
        s.click(s.enabled_button("开始"))
        self.answer_no(1, "08-start-several-question")

        def all_done():
            st = {r[1]: r[12] for r in s.rows()}
            return all(st.get(x) == "已完成" for x in others) and st.get(song) == "已完成"
        try:
            wait_for("the other songs complete", all_done, DOWNLOAD_TIMEOUT, 0.5)
        except WalkFailed:
            log("  statuses: %s" % {r[1]: r[12] for r in s.rows()})
            raise
        if self.file_state(song) != (local, before):
            raise WalkFailed("the finished song's file changed")
        log("  %s kept as %s; %s downloaded" % (song, os.path.relpath(local, self.world), ", ".join(others)))

        # The library page: two finished songs of "我的音乐".
        pair = others[:2]
        kept = {x: self.file_state(x) for x in pair}
        tree = self.library_tree()
        s.click(wait_for("the library's \"我的音乐\"", lambda: s.named("我的音乐", ITEMS, tree)))
        cells = [wait_for("%s listed in 我的音乐" % x, lambda x=x: self.library_cell(x, tree)) for x in pair]
        s.click(cells[0])
        s.ctrl_click(cells[1])
        s.click(s.enabled_button("开始"))
        self.answer_no(2, "08-start-several-library-question")
        for x in pair:
            if self.file_state(x) != kept[x]:
                raise WalkFailed("the file of %s changed" % x)
            if self.library_cell(x, tree) is None:
                raise WalkFailed("%s left 我的音乐" % x)
        log("  %s kept in the library" % ", ".join(pair))
        s.click(wait_for("the tab \"导航区\"", lambda: s.named("导航区", ("page tab",))))
        s.view("导航列表")

    def file_state(self, song):
        """The song's file in the library's folder, and what tells a new
        file or new bytes from the old ones."""
        served = os.path.join(self.world, "www", "files", self.songs[song]["id"] + ".mp3")
        local = self.find_copy(os.path.join(self.world, "music"), served)
        if local is None:
            raise WalkFailed("no file of %s in the library's folder" % song)
        with open(local, "rb") as f:
            data = f.read()
        st = os.stat(local)
        return local, (st.st_ino, st.st_mtime_ns, data)

    def answer_no(self, finished, picture):
        """The one question about the finished songs of a start: it names
        how many; its picture is taken and it is answered "否" by a click."""
        s = self.screen
        box = wait_for("one question about the finished songs", lambda: s.find(
            lambda n: role(n) in ("dialog", "alert") and name(n) == "重新下载提示 - 换一个听听" and showing(n)))
        text = wait_for("the question naming %d finished songs" % finished, lambda: s.find(
            lambda n: role(n) == "label" and "有%d首已下载完成" % finished in name(n), box))
        log("  asked: %s" % name(text).replace("\n", " "))
        s.shot(picture)
        s.click(wait_for("the question's button \"否\"", lambda: s.find(
            lambda n: role(n) == "push button" and name(n).replace("&", "").startswith(("否", "No")), box)))
        # The command ends in the same turn of the window's loop as the box:
        # once the box is gone, what the answer does is done.
        wait_for("the question closed", lambda: not s.find(
            lambda n: role(n) in ("dialog", "alert") and showing(n) and name(n).startswith("重新下载提示")))

    def library_tree(self):
        """The library page shown; its tree, the one that holds the play lists."""
        s = self.screen
        s.click(wait_for("the tab \"管理区\"", lambda: s.named("管理区", ("page tab",))))
        return wait_for("the library's tree", lambda: s.find(
            lambda n: role(n) in ("tree", "tree table") and showing(n) and s.named("我的播放列表", ITEMS, n)))

    def library_cell(self, song, tree):
        """The song's cell in the library's list (the table beside its tree)."""
        s = self.screen
        for table in [n for n in walk_windows(s) if role(n) in ("tree", "tree table", "table")
                      and showing(n) and name(n) != "导航列表"]:
            if table is not tree:
                cell = s.named(song, ITEMS, table)
                if cell is not None:
                    return cell
        return None

    def show_under_singer(self, song, singer, picture="08-backslash-byte-names-library"):
        """The library page: the singer's category under "我的音乐" / "歌手"
        lists the song; then back to the navigation page."""
        s = self.screen
        tree = self.library_tree()
        for caption in ("我的音乐", "歌手"):
            if s.named(singer, ITEMS, tree) is None:
                s.double_click(wait_for("the library's \"%s\"" % caption, lambda: s.named(caption, ITEMS, tree)))
        s.click(wait_for("the singer \"%s\" in the library" % singer, lambda: s.named(singer, ITEMS, tree)))
        wait_for("the song listed under its singer", lambda: self.library_cell(song, tree))
        s.shot(picture)
        s.click(wait_for("the tab \"导航区\"", lambda: s.named("导航区", ("page tab",))))
        s.view("导航列表")

    def quick_search_after_restart(self):
        """After a restart, a song downloaded before it is found by the
        initials of its name in the quick search, opened by a letter typed
        on the main window; chosen there, it shows selected on the library
        page."""
        song, initials = "城市灯火", "csdh"
        if not self.close():
            raise WalkFailed("the program did not close for the restart")
        self.start_program("program-restarted.out")
        s = self.screen
        wait_for("the program on the accessibility bus", s.application, START_TIMEOUT)
        wait_for("the main window", s.main_window, START_TIMEOUT)
        s.click(s.view("导航树"))  # the window takes the keys
        s.type(initials[0])
        popup = wait_for("the quick search open", lambda: s.find(
            lambda n: role(n) == "dialog" and name(n) == "拼音快速搜索" and showing(n)))
        s.type(initials[1:])
        items = ("table cell", "tree item", "list item")
        wait_for("the song among the quick search's rows", lambda: s.named(song, items, popup))
        rows = [name(n) for n in walk(popup) if role(n) in items and name(n)]
        log("  rows for %s: %s" % (initials.upper(), ", ".join(rows)))
        if rows != [song]:
            raise WalkFailed("the quick search lists %s, not the song alone" % rows)
        s.shot("09-quick-search-open")
        s.press("Down", "Return")
        # The page's tree, which holds the play lists, shows.
        wait_for("the library page shown", lambda: s.find(
            lambda n: role(n) in ("tree", "tree table") and showing(n) and s.named("我的播放列表", items, n)))

        def selected_row():
            for table in [n for n in walk_windows(s) if role(n) in ("tree", "tree table", "table")
                          and showing(n) and name(n) != "导航列表"]:
                cell = s.named(song, items, table)
                if cell is not None and cell.getState().contains(pyatspi.STATE_SELECTED):
                    return cell
            return None
        wait_for("the song's row selected on the library page", selected_row)

    def close(self):
        try:
            if self.process.poll() is None:
                s = self.screen
                window = s.main_window()
                if window is not None:
                    s.click(window)  # the window takes the keys
                    exit_button = s.named("退出(X)", ("push button",)) or s.named("退出(&X)", ("push button",))
                    if exit_button is not None:
                        s.click(exit_button)
                    else:
                        s.press("alt+F4")
            code = self.process.wait(timeout=60)
            if code != 0:
                log("  the program ended with %d" % code)
            return code == 0
        except Exception as e:
            log("  the program did not close: %s" % e)
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
            return False
        finally:
            self.out.close()


def run_walk(walk_class, label):
    """Runs a walk of this script's arguments (demo.sh's --walk-script):
    0 when it passed."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--world", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    ok = walk_class(os.path.abspath(args.world), args.program, os.path.abspath(args.artifacts)).run()
    log("%s: %s" % (label, "passed" if ok else "FAILED"))
    return 0 if ok else 1


def main():
    return run_walk(Walk, "walk")


if __name__ == "__main__":
    sys.exit(main())
