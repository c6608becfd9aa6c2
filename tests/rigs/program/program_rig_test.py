#!/usr/bin/python3
"""quillet-gui as a whole: its outputs, its start-up failures and quitting from the tray.

    QUILLET_GUI=PATH/TO/quillet-gui /usr/bin/python3 program_rig_test.py -v CLASS
"""
import os
import tempfile
import unittest

import program
from program import rigmod, ui

LOCK_TEXT = "Quillet is already using these settings. Quit the other process first."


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
                  "quillet-gui [--language LOCALE] [--listen IP:端口] [--connect IP:端口]\n")]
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
            ("unreachable display", [], {"DISPLAY": ":9999"}, session),
            ("bad listen address", ["--listen", "localhost:5000"], {},
             "Quillet: invalid socket address syntax\n"),
            ("unknown argument before the version", ["--bogus", "--version"], {},
             "Quillet: Unknown argument: --bogus\n"),
            ("argument that is not UTF-8", [b"--listen\xff".decode("utf-8", "surrogateescape")],
             {}, "Quillet: Unknown argument: --listen\ufffd\n"),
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
