#!/usr/bin/python3
"""quillet-gui as a whole: its outputs, its start-up failures and quitting from the tray.

    QUILLET_GUI=PATH/TO/quillet-gui /usr/bin/python3 program_rig_test.py -v CLASS
"""
import os
import re
import tempfile
import unittest

import program
from program import rigmod, ui

LOCK_TEXT = "Quillet is already using these settings. Quit the other process first."
# The byte 0xff, passed on to the program as it is.
NOT_UTF8 = b"\xff".decode("utf-8", "surrogateescape")


class Output(unittest.TestCase):
    """Runs that end before any window: no rig needed."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quillet-gui-")
        self.config = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def test_version_and_help_print_and_exit_0(self):
        cases = [(["--version"], "quillet 1.3.7\n"), (["-V", "--bogus"], "quillet 1.3.7\n"),
                 (["--help"],
                  "quillet-gui [--language LOCALE] [--listen IP:PORT] [--connect IP:PORT]\n"),
                 (["--language", "zh", "-h"],
                  "quillet-gui [--language LOCALE] [--listen IP:端口] [--connect IP:端口]\n"),
                 (["-V", NOT_UTF8], "quillet 1.3.7\n")]
        for args, out in cases:
            with self.subTest(args=args):
                done = program.run_plain(args, program.plain_env(self.config))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, out, ""))

    def test_start_up_failures_write_one_line_and_exit_1(self):
        session = ("Quillet: Desktop requires a graphical session. "
                   "Run quillet for command-line sync.\n")
        cases = [
            ("no display", [], {}, session),
            ("empty DISPLAY", [], {"DISPLAY": ""}, session),
            ("empty WAYLAND_DISPLAY", [], {"WAYLAND_DISPLAY": ""}, session),
            ("both empty", [], {"DISPLAY": "", "WAYLAND_DISPLAY": ""}, session),
            ("unreachable display", [], {"DISPLAY": ":9999"}, session),
            ("bad listen address", ["--listen", "localhost:5000"], {},
             "Quillet: invalid socket address syntax\n"),
            ("unknown argument before the version", ["--bogus", "--version"], {},
             "Quillet: Unknown argument: --bogus\n"),
            ("argument that is not UTF-8", ["--listen" + NOT_UTF8], {},
             "Quillet: Unknown argument: --listen\ufffd\n"),
            ("argument that is not UTF-8, in the chosen language", ["--language", "zh", NOT_UTF8],
             {}, "Quillet: 未知参数：\ufffd\n"),
        ]
        for name, args, extra, err in cases:
            with self.subTest(name):
                done = program.run_plain(args, program.plain_env(self.config, **extra))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", err))

    def test_damaged_settings_fail_even_the_version(self):
        with open(os.path.join(self.config, "desktop.json"), "w") as f:
            f.write("{damaged")
        done = program.run_plain(["--version"], program.plain_env(self.config))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertTrue(done.stderr.startswith("Quillet: Could not read settings: "), done.stderr)


class RigCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = rigmod.Rig().start()
        cls.addClassCleanup(cls.rig.stop)
        ui.attach(cls.rig)

    def config_dir(self, name):
        path = os.path.join(self.rig.dir, name)
        os.makedirs(path)
        return path


class NoSessionBus(RigCase):
    def test_the_program_runs_on_without_a_session_bus(self):
        config = self.config_dir("no-bus")
        nowhere = "unix:path=" + os.path.join(self.rig.dir, "no-bus-here")
        gui = program.start(self.rig, "gui", config,
                            extra_env={"DBUS_SESSION_BUS_ADDRESS": nowhere})
        ui.wait_until(lambda: program.lock_held(config), 15, what="the core's lock")
        # The indicator's fallback: the system-tray icon's window, waiting for a tray to embed it.
        ui.wait_until(lambda: program.x_windows_named(self.rig, "Quillet"), 10,
                      what="the system-tray icon's window")
        self.assertIsNone(gui.poll(), "the program runs on")
        lines = [line for line in program.read_log(self.rig, "gui").splitlines()
                 if line.startswith("No session bus")]
        self.assertEqual(lines, ["No session bus, the tray icon falls back to the system tray: "
                                 "Could not connect: No such file or directory"])
        self.assertNotIn("Quillet: ", program.read_log(self.rig, "gui"))


class Window(RigCase):
    """The window as the tray opens it, on a fresh computer whose core invites at start."""

    def start_settled(self, name, extra_env=None):
        """The program, once its first status (the code and the notice that mDNS is missing
        here) has reached the tray, so that the window does not change height while watched."""
        gui = program.start(self.rig, name, self.config_dir(name), extra_env=extra_env)
        self.addCleanup(self.rig.terminate, name)  # its tray item leaves with it
        item = ui.wait_item(timeout=15)

        def settled():
            rows = [row["path"] for row in ui.menu_rows(ui.menu_layout(item)[1])]
            return any(path[0].startswith("Device discovery is unavailable") for path in rows)
        ui.wait_until(settled, 15, what="the first status in the tray")
        return gui, item, program.app_of(gui.pid)

    def click(self, item, *labels):
        _, root = ui.menu_layout(item)  # ids change at every rebuild: read them afresh
        ui.menu_click(item, ui.menu_id_by_path(root, *labels))

    def expect_centred(self, win, before):
        """The window, resized away from the size `before` of the previous view, stands in the
        middle of the 1024x768 screen (to the pixel); returns its size. The title changes with
        the view before the size does: the old size alone proves nothing."""
        seen = []

        def centred():
            e = win.queryComponent().getExtents(ui.pyatspi.DESKTOP_COORDS)
            seen[:] = [(e.x, e.y, e.width, e.height)]
            return ((e.width, e.height) != before and abs(2 * e.x + e.width - 1024) <= 1
                    and abs(2 * e.y + e.height - 768) <= 1)
        try:
            ui.wait_until(centred, 5, what="a centred window")
        except AssertionError:
            self.fail(f"window at {seen} (x, y, width, height) is not centred on 1024x768 "
                      f"in a size other than {before}")
        return seen[0][2:]

    def test_every_presentation_centres_the_window(self):
        # Each step shows a view of another height than the one before.
        _, item, app = self.start_settled("centre")
        own_code = "This Computer’s Pairing Code"
        steps = [(("Add Device…",), own_code), (("Settings…",), "Settings"),
                 (("Add Device…",), own_code), ("Escape", None), (("Settings…",), "Settings")]
        size = None
        for step, title in steps:
            with self.subTest(step=step):
                if title is None:
                    ui.xdotool("key", "Escape")
                    ui.wait_until(lambda: not ui.showing_windows(app), what="the window hidden")
                    continue
                self.click(item, *step)
                size = self.expect_centred(ui.window(app, title, timeout=10), size)

    def test_own_code_opens_with_the_focus_on_close_and_the_code_unselected(self):
        _, item, app = self.start_settled("focus")
        self.click(item, "Add Device…")
        win = ui.window(app, "This Computer’s Pairing Code", timeout=10)
        close = ui.find_one(win, "push button", "Close")
        ui.wait_until(lambda: ui.state(close, ui.pyatspi.STATE_FOCUSED), what="Close focused")
        code = ui.find_one(win, "label", pred=lambda a: re.fullmatch(r"\d{3} \d{3}", a.name))
        self.assertEqual(code.queryText().getNSelections(), 0, "nothing of the code is selected")
        self.assertTrue(code.queryText().addSelection(0, 7), "the code can still be selected")
        self.assertEqual(code.queryText().getNSelections(), 1)
        ui.xdotool("key", "Return")  # the default button
        ui.wait_until(lambda: not ui.showing_windows(app), what="the window hidden")

    def test_a_failed_launch_at_login_change_turns_the_switch_back_before_the_dialog(self):
        # A relative APPIMAGE cannot go into the autostart entry: turning it on fails.
        _, item, app = self.start_settled("autostart", {"APPIMAGE": "Quillet.AppImage"})
        self.click(item, "Settings…")
        switch = ui.labelled(ui.window(app, "Settings", timeout=10), "toggle button",
                             "Launch at login")
        self.assertFalse(ui.checked(switch))
        ui.act(switch, "toggle")
        alert = ui.find_one(app, "alert", showing=True, timeout=10)
        self.assertEqual([ui.text(label) for label in ui.find_all(alert, "label", showing=True)],
                         ["Could Not Save Settings",
                          "Could not update launch-at-login settings: Could not determine a "
                          "usable application or settings path"])
        # Behind the dialog the view is rebuilt with the switch off again.
        behind = ui.labelled(ui.window(app, "Settings"), "toggle button", "Launch at login")
        self.assertFalse(ui.checked(behind), "the switch reads off while the dialog is up")
        ui.act(ui.find_one(alert, "push button", "Close"), "click")
        ui.wait_until(lambda: not ui.find_all(app, "alert", showing=True), what="dialog closed")
        self.assertFalse(ui.checked(ui.labelled(ui.window(app, "Settings"), "toggle button",
                                                "Launch at login")))


class SecondInstance(RigCase):
    def test_second_instance_on_the_same_settings_shows_the_lock_error(self):
        config = self.config_dir("shared")
        first = program.start(self.rig, "first", config)
        ui.wait_until(lambda: program.lock_held(config), 15, what="the first instance's lock")
        cases = [("en", "Could Not Start Quillet", LOCK_TEXT, "Close"),
                 ("zh", "无法启动 Quillet", "Quillet 已在使用这些设置。请先退出另一个进程。", "关闭")]
        for language, title, text, close in cases:
            with self.subTest(language=language):
                name = "second-" + language
                second = program.start(self.rig, name, config,
                                       args=("--listen", "127.0.0.1:0", "--language", language))
                alert = ui.find_one(program.app_of(second.pid), "alert", showing=True, timeout=15)
                texts = [ui.text(label) for label in ui.find_all(alert, "label", showing=True)]
                self.assertEqual(texts, [title, text])
                self.assertIn(f"Quillet: {text}\n", program.read_log(self.rig, name))
                self.assertIsNone(second.poll(), "the process waits for the dialog")
                ui.act(ui.find_one(alert, "push button", close), "click")
                self.assertEqual(second.wait(15), 1)
        self.assertIsNone(first.poll(), "the first instance runs on")
        self.assertTrue(program.lock_held(config))


class Quit(RigCase):
    def test_quit_from_the_tray_exits_0_with_the_icon_passive(self):
        config = self.config_dir("quit")
        gui = program.start(self.rig, "gui", config)
        item = ui.wait_item(timeout=15)
        self.assertEqual(ui.item_props(item)["Status"], "Active")
        statuses = []
        gone = []
        conn = ui._bus()
        ctx = ui.GLib.MainContext.default()
        conn.signal_subscribe(item[0], "org.kde.StatusNotifierItem", "NewStatus", None, None,
                              ui.Gio.DBusSignalFlags.NONE,
                              lambda *a: statuses.append(a[5].unpack()[0]))
        conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                              "/org/freedesktop/DBus", item[0], ui.Gio.DBusSignalFlags.NONE,
                              lambda *a: gone.append(a[5].unpack()))
        _, root = ui.menu_layout(item)
        ui.menu_click(item, ui.menu_id_by_path(root, "Quit"))
        self.assertEqual(gui.wait(15), 0)

        def bus_saw_it_leave():
            while ctx.iteration(False):
                pass
            return gone
        # Signals reach us in the order they were sent: the status change before the name left.
        ui.wait_until(bus_saw_it_leave, 10, what="the program leaving the bus")
        self.assertEqual(statuses, ["Passive"])
        self.assertFalse(program.lock_held(config), "the core stopped and freed its lock")
        self.assertNotIn("Quillet: ", program.read_log(self.rig, "gui"))


if __name__ == "__main__":
    unittest.main()
