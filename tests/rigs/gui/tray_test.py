#!/usr/bin/python3
"""The tray as a desktop panel sees it: the real indicator on a private session bus with the
test's own StatusNotifierWatcher, its menu read and clicked through com.canonical.dbusmenu.

    /usr/bin/python3 tray_test.py PATH/TO/tray-probe [unittest arguments]

The probe shows each JSON state written to its pipe and prints "EV applied N" after it, and
"EV command TEXT" for each command a menu activation posted.
"""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rig as rigmod  # noqa: E402
import ui  # noqa: E402

PROBE = None
DESK = "ab00000000000000000000000000000f"
LAPTOP = "0123456789abcdef0123456789ABCDEF"
SEP = "---"


class Probe:
    """One tray-probe inside a rig, fed states through a named pipe."""

    def __init__(self, rig, extra_env=None):
        self.fifo = os.path.join(rig.dir, "states")
        os.mkfifo(self.fifo)
        self.proc = rig.spawn([PROBE, self.fifo], "probe", extra_env)
        self.log = ui.EventLog(rig.log_path("probe"))
        self.count = 0
        self.pipe = None

    def ready(self):
        self.log.expect("ready", timeout=15)
        self.pipe = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        return self

    def show(self, **state):
        self.count += 1
        os.write(self.pipe, (json.dumps(state) + "\n").encode())
        self.log.expect("applied", str(self.count))

    def close(self):
        if self.pipe is not None:
            os.close(self.pipe)


def menu_tree(node):
    """The visible menu as nested lists: SEP, (label, enabled) or (label, enabled, [children])."""
    out = []
    for child in node["children"]:
        props = child["props"]
        if not props.get("visible", True):
            continue
        if props.get("type") == "separator":
            out.append(SEP)
            continue
        entry = (props.get("label", ""), props.get("enabled", True))
        if child["children"]:
            entry += (menu_tree(child),)
        out.append(entry)
    return out


class TrayRig(unittest.TestCase):
    watcher = True

    def setUp(self):
        self.rig = rigmod.Rig(watcher=self.watcher).start()
        self.addCleanup(self.rig.stop)
        ui.attach(self.rig)

    def start_probe(self, extra_env=None):
        probe = Probe(self.rig, extra_env)
        self.addCleanup(probe.close)
        return probe.ready()

    def item(self):
        """The registered item, or a failure that shows what the probe and the bus said."""
        try:
            return ui.wait_item(10)
        except AssertionError as error:
            logs = {name: open(self.rig.log_path(name), errors="replace").read()
                    for name in ("probe", "watcher", "dbus") if os.path.exists(self.rig.log_path(name))}
            raise AssertionError(f"{error}; logs: {logs}") from None

    def wait_menu(self, item, expected):
        """The menu as exported, once it equals `expected` (exports follow GTK on idle)."""
        last = []

        def look():
            last[:] = [menu_tree(ui.menu_layout(item)[1])]
            return last[0] == expected
        try:
            ui.wait_until(look, 5, what="the menu")
        except AssertionError:
            self.assertEqual(last[0], expected)

    def click(self, item, *labels):
        _, root = ui.menu_layout(item)  # ids change at every rebuild: read them afresh
        ui.menu_click(item, ui.menu_id_by_path(root, *labels))


BASE_EN = [("Add Device…", True), SEP, ("Settings…", True), ("Check for Updates…", True),
           ("Quit", True)]


class Indicator(TrayRig):
    def test_item_properties(self):
        self.start_probe()
        item = self.item()
        props = ui.item_props(item)
        self.assertEqual(props["Id"], "quillet")
        self.assertEqual(props["Title"], "Quillet")
        self.assertEqual(props["IconName"], "quillet-symbolic")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["Category"], "ApplicationStatus")
        root = os.path.join(self.rig.env["XDG_CACHE_HOME"], "quillet/icons")
        self.assertEqual(props["IconThemePath"], root)
        status = os.path.join(root, "hicolor/scalable/status")
        self.assertEqual(len(os.listdir(status)), 12)
        self.assertTrue(os.path.isfile(os.path.join(root, "hicolor/index.theme")))

    def test_animation_runs_while_sending_and_rests_after(self):
        probe = self.start_probe()
        item = self.item()
        probe.show(sending=True)
        seen = []

        def frames_turn():
            name = ui.item_props(item)["IconName"]
            if not seen or seen[-1] != name:
                seen.append(name)
            return "quillet-transfer-3-symbolic" in seen
        ui.wait_until(frames_turn, 5, interval=0.01, what="three frames")
        turned = [n for n in seen if n != "quillet-symbolic"]
        self.assertEqual(turned[:3], ["quillet-transfer-%d-symbolic" % i for i in (1, 2, 3)])
        probe.show(sending=False)
        ui.wait_until(lambda: ui.item_props(item)["IconName"] == "quillet-symbolic", 5,
                      what="the resting icon")


class Menu(TrayRig):
    def test_menus_for_states(self):
        probe = self.start_probe()
        item = self.item()
        cases = [
            ("no peers", {}, [("Not paired", False), SEP] + BASE_EN),
            ("two peers", {"peers": [["Desk", DESK, True], ["Laptop", LAPTOP, False]]},
             [("Connected 1 / 2", False), SEP,
              ("Desk · Online", True, [("Remove Device…", True)]),
              ("Laptop · Offline", True, [("Remove Device…", True)]), SEP] + BASE_EN),
            ("own code", {"view": "own-code", "code": "042917", "seconds": 65},
             [("Not paired", False), ("042917 · refreshes in 01:05", True), SEP,
              ("Add Device…", True), ("Stop pairing", True), SEP, ("Settings…", True),
              ("Check for Updates…", True), ("Quit", True)]),
            ("own code without a code", {"view": "own-code", "pairing_error": "Wrong code"},
             [("Not paired", False), ("Pairing code unavailable", True),
              ("Wrong code", False), SEP, ("Add Device…", True), ("Stop pairing", True), SEP,
              ("Settings…", True), ("Check for Updates…", True), ("Quit", True)]),
            ("three texts", {"pairing_error": "E1", "sync_message": "S2", "notice": "N3"},
             [("Not paired", False), ("E1", False), ("S2", False), ("N3", False), SEP]
             + BASE_EN),
            ("check running", {"checking": True},
             [("Not paired", False), SEP, ("Add Device…", True), SEP, ("Settings…", True),
              ("Checking for Updates…", False), ("Quit", True)]),
            ("chinese", {"locale": "zh", "view": "own-code", "code": "042917", "seconds": 120,
                         "peers": [["Desk", DESK, True]], "checking": True},
             [("已连接 1 / 1", False), ("042917 · 02:00 后更新", True), SEP,
              ("Desk · 在线", True, [("移除设备…", True)]), SEP,
              ("添加设备…", True), ("停止配对", True), SEP, ("设置…", True),
              ("正在检查更新…", False), ("退出", True)]),
            ("back to english", {}, [("Not paired", False), SEP] + BASE_EN),
        ]
        for what, state, expected in cases:
            with self.subTest(what):
                probe.show(**state)
                self.wait_menu(item, expected)

    def test_clicks_post_commands(self):
        probe = self.start_probe()
        item = self.item()
        probe.show(view="own-code", code="042917", seconds=30,
                   peers=[["Desk", DESK, True], ["Laptop", LAPTOP, False]])
        self.wait_menu(item, [("Connected 1 / 2", False), ("042917 · refreshes in 00:30", True),
                              SEP, ("Desk · Online", True, [("Remove Device…", True)]),
                              ("Laptop · Offline", True, [("Remove Device…", True)]), SEP,
                              ("Add Device…", True), ("Stop pairing", True), SEP,
                              ("Settings…", True), ("Check for Updates…", True), ("Quit", True)])
        cases = [
            (("042917 · refreshes in 00:30",), "show-pairing"),
            (("Add Device…",), "show-pairing"),
            (("Stop pairing",), "cancel-pairing"),
            (("Settings…",), "show-settings"),
            (("Check for Updates…",), "check-updates"),
            (("Desk · Online", "Remove Device…"), "remove-device " + DESK),
            (("Laptop · Offline", "Remove Device…"), "remove-device " + LAPTOP.lower()),
            (("Quit",), "quit"),
        ]
        for labels, command in cases:
            with self.subTest(labels):
                self.click(item, *labels)
                probe.log.expect("command", command)
        # A rebuild re-appends the same remove items: their clicks still carry the right id.
        probe.show(peers=[["Laptop", LAPTOP, True]])
        self.wait_menu(item, [("Connected 1 / 1", False), SEP,
                              ("Laptop · Online", True, [("Remove Device…", True)]), SEP]
                       + BASE_EN)
        self.click(item, "Laptop · Online", "Remove Device…")
        probe.log.expect("command", "remove-device " + LAPTOP.lower())
        # A disabled item posts nothing, even when a panel sends it a click.
        probe.show(checking=True)
        self.click(item, "Checking for Updates…")
        self.click(item, "Quit")
        self.assertEqual(probe.log.expect("command"), "quit")


    def test_only_a_rebuild_re_appends_items(self):
        # dbusmenu gives re-appended items new ids and a new revision; a text pass keeps both.
        probe = self.start_probe()
        item = self.item()
        own_code = {"view": "own-code", "code": "042917", "peers": [["Desk", DESK, False]]}
        probe.show(seconds=65, **own_code)
        self.wait_menu(item, [("Connected 0 / 1", False), ("042917 · refreshes in 01:05", True),
                              SEP, ("Desk · Offline", True, [("Remove Device…", True)]), SEP,
                              ("Add Device…", True), ("Stop pairing", True), SEP,
                              ("Settings…", True), ("Check for Updates…", True), ("Quit", True)])
        revision, root = ui.menu_layout(item)
        ids = [row["id"] for row in ui.menu_rows(root)]
        probe.show(seconds=64, **own_code)
        self.wait_menu(item, [("Connected 0 / 1", False), ("042917 · refreshes in 01:04", True),
                              SEP, ("Desk · Offline", True, [("Remove Device…", True)]), SEP,
                              ("Add Device…", True), ("Stop pairing", True), SEP,
                              ("Settings…", True), ("Check for Updates…", True), ("Quit", True)])
        again, root = ui.menu_layout(item)
        self.assertEqual((again, [row["id"] for row in ui.menu_rows(root)]), (revision, ids))
        probe.show(seconds=64, view="own-code", code="042917", peers=[["Desk", DESK, True]])
        self.wait_menu(item, [("Connected 1 / 1", False), ("042917 · refreshes in 01:04", True),
                              SEP, ("Desk · Online", True, [("Remove Device…", True)]), SEP,
                              ("Add Device…", True), ("Stop pairing", True), SEP,
                              ("Settings…", True), ("Check for Updates…", True), ("Quit", True)])
        self.assertNotEqual(ui.menu_layout(item)[0], revision)


class NoWatcher(TrayRig):
    watcher = False

    def test_program_keeps_running_without_a_watcher(self):
        probe = self.start_probe()
        probe.show(peers=[["Desk", DESK, False]])
        self.assertIsNone(probe.proc.poll())
        # A watcher that appears later gets the item.
        self.rig.start_watcher()
        item = self.item()
        self.assertEqual(ui.item_props(item)["Id"], "quillet")


class Failures(TrayRig):
    def test_cache_directory_that_cannot_be_created(self):
        blocker = os.path.join(self.rig.dir, "not-a-directory")
        open(blocker, "w").close()
        probe = Probe(self.rig, {"XDG_CACHE_HOME": blocker})
        self.addCleanup(probe.close)
        self.assertEqual(probe.proc.wait(15), 1)
        with open(self.rig.log_path("probe"), encoding="utf-8") as f:
            first_line = f.readline()
        self.assertEqual(first_line, "Quillet: Could not create the tray icon cache directory: "
                                     "Not a directory (os error 20)\n")


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
