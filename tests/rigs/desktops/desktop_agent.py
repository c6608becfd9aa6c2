#!/usr/bin/python3
"""One desktop of the two-desktop test, run inside its network namespace: a GUI rig (Xvfb, a
session bus, the test's tray watcher) with quillet-gui in it, driven as a user would through
the tray's D-Bus menu, the window's accessibility tree, xclip and xdotool.

    desktop_agent.py QUILLET_GUI WORK_DIR

Reads one JSON request a line on standard input ({"cmd": NAME, ...}) and answers each with one
JSON line: {"ok": VALUE} or {"error": TEXT}. "ready" comes first, once the tray is registered.
"""
import json
import os
import re
import subprocess
import sys
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "program"))
import program  # noqa: E402
from program import rigmod, ui  # noqa: E402

GUI, WORK = sys.argv[1], sys.argv[2]
# A pairing code as the window ("123 456") and the tray ("123456") show it.
CODE = re.compile(r"\b\d{3} ?\d{3}\b")


def masked(value):
    """value with every pairing code blanked: answers end up in failure messages."""
    return json.loads(CODE.sub("### ###", json.dumps(value, ensure_ascii=False)))
CONFIG = os.path.join(WORK, "config")
TEMP = os.path.join(WORK, "tmp")


class Desktop:
    def __init__(self):
        os.makedirs(CONFIG)
        os.makedirs(TEMP)
        self.rig = rigmod.Rig(base=WORK).start()
        ui.attach(self.rig)
        # The namespace has its own system bus and avahi-daemon: discovery is real here.
        self.gui = program.start(self.rig, "gui", CONFIG, args=(), extra_env={"TMPDIR": TEMP},
                                 hide_system_bus=False)
        self.item = ui.wait_item(timeout=20)
        self.app = program.app_of(self.gui.pid, timeout=20)
        self.icons = None

    # -- tray ------------------------------------------------------------------------------
    def menu(self):
        """The visible menu rows as [label path, enabled]."""
        _, root = ui.menu_layout(self.item)
        return [[list(r["path"]), r["enabled"]] for r in ui.menu_rows(root)
                if r["visible"] and r["type"] != "separator"]

    def click(self, path):
        _, root = ui.menu_layout(self.item)
        ui.menu_click(self.item, ui.menu_id_by_path(root, *path))
        return True

    def icon(self):
        return ui.item_props(self.item)["IconName"]

    def watch_icons(self):
        """Collects every icon name the tray shows until `icons_seen`."""
        self.icons = {"names": [], "stop": threading.Event()}
        watch = self.icons

        def poll():
            while not watch["stop"].is_set():
                name = self.icon()
                if not watch["names"] or watch["names"][-1] != name:
                    watch["names"].append(name)
                watch["stop"].wait(0.02)
        watch["thread"] = threading.Thread(target=poll, daemon=True)
        watch["thread"].start()
        return True

    def icons_seen(self):
        self.icons["stop"].set()
        self.icons["thread"].join()
        return self.icons["names"]

    # -- window ----------------------------------------------------------------------------
    def windows(self):
        return [list(w) for w in ui.showing_windows(self.app)]

    def frame(self, title):
        """The shown window with this title; read afresh, as the title follows the view."""
        def look():
            self.app.clearCache()
            for i in range(self.app.childCount):
                w = self.app.getChildAtIndex(i)
                if w is not None:
                    w.clearCache()
                    if w.name == title and w.getState().contains(ui.pyatspi.STATE_SHOWING):
                        return w
        try:
            return ui.wait_until(look, 15, what=f"window {title!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}; shown: {self.windows()}") from None

    def press(self, title, button):
        ui.act(ui.find_one(self.frame(title), "push button", button), "click")
        return True

    def labels(self, title):
        return [ui.text(a) for a in ui.find_all(self.frame(title), "label", showing=True)]

    def code(self, title):
        """The six digits of the pairing code the window shows, once it shows one."""
        def shown():
            for label in self.labels(title):
                if re.fullmatch(r"\d{3} \d{3}", label):
                    return label.replace(" ", "")
        return ui.wait_until(shown, 15, what="a pairing code")

    def texts(self):
        """For a failure message: the shown windows' labels and entries, and the program's
        last lines."""
        out = []
        for i in range(self.app.childCount):
            w = self.app.getChildAtIndex(i)
            if w is not None and ui.showing(w):
                out.append([w.name] + [ui.text(a) for a in ui.find_all(w, showing=True)
                                       if a.getRoleName() in ("label", "text")])
        return {"windows": out, "log": self.log()[-2000:]}

    def devices(self, title):
        combos = ui.find_all(self.frame(title), "combo box", showing=True)
        return ui.combo_items(combos[0]) if combos else []

    def type_code(self, title, code):
        frame = self.frame(title)
        entry = ui.entry_by_placeholder(frame, "6 digits")
        # No window manager: give the window the X input focus as one would.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.gui.pid)],
                               env=os.environ, capture_output=True, text=True, timeout=10)
        ui.xdotool("windowfocus", "--sync", found.stdout.split()[0])
        entry.queryComponent().grabFocus()
        ui.wait_until(lambda: ui.state(entry, ui.pyatspi.STATE_FOCUSED), what="code entry focus")
        ui.xdotool("type", "--delay", "20", code)
        return True

    def alert(self):
        alert = ui.find_one(self.app, "alert", showing=True, timeout=15)
        return {"texts": [ui.text(a) for a in ui.find_all(alert, "label", showing=True)],
                "buttons": [b.name for b in ui.find_all(alert, "push button", showing=True)]}

    def answer(self, button):
        alert = ui.find_one(self.app, "alert", showing=True, timeout=15)
        ui.act(ui.find_one(alert, "push button", button), "click")
        return True

    def screenshot(self, path):
        return ui.screenshot(path)

    # -- clipboard -------------------------------------------------------------------------
    def xclip_in(self, target, data):
        # xclip forks and keeps serving the selection in the background.
        subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i"], env=self.rig.env,
                       input=data.encode(), check=True, timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return True

    def xclip_out(self, target):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                              env=self.rig.env, capture_output=True, timeout=10)
        return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None

    def display(self):
        return self.rig.env["DISPLAY"]

    def devices_json(self):
        """devices.json without the keys: this computer's id and its peers' ids and names."""
        with open(os.path.join(CONFIG, "devices.json")) as f:
            document = json.load(f)
        return {"id": document["id"],
                "peers": [{"id": p["id"], "name": p["name"]} for p in document["peers"]]}

    def quit(self):
        self.click(["Quit"])
        return self.gui.wait(20)

    def log(self):
        return program.read_log(self.rig, "gui")

    def stop(self):
        self.rig.stop()
        return True


def main():
    try:
        desktop = Desktop()
    except Exception:
        print(json.dumps({"error": traceback.format_exc()}), flush=True)
        return
    print(json.dumps({"ok": "ready"}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        cmd = request.pop("cmd")
        try:
            value = getattr(desktop, cmd)(**request)
            reply = {"ok": value if cmd == "code" else masked(value)}
        except Exception:
            reply = {"error": masked(traceback.format_exc())}
        print(json.dumps(reply), flush=True)
        if cmd == "stop":
            break
    desktop.stop()


if __name__ == "__main__":
    main()
