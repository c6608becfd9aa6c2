#!/usr/bin/python3
"""The message dialogs under Xvfb, answered as a user would: keys, AT-SPI clicks; the download
page goes to a test URI handler registered in the rig's own XDG directories."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import PROBE, Probe, rigmod, ui  # noqa: E402

SITE = os.environ.get("QUILLET_DOWNLOAD_SITE", "https://quillet.app/")


class Dialogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = rigmod.Rig(watcher=False).start()
        cls.addClassCleanup(cls.rig.stop)
        ui.attach(cls.rig)

    def start(self, handler=False, locale="en"):
        self.opened = os.path.join(self.rig.dir, f"opened-{self._testMethodName}")
        env = self.uri_handler(handler)
        self.probe = Probe(self.rig, extra_env=env, name=f"probe-{self._testMethodName}-{locale}")
        self.addCleanup(self.probe.stop)
        self.probe.state(locale=locale)
        self.probe.send("show")

    def uri_handler(self, present):
        """XDG directories of the rig alone, with or without a .desktop handler for https that
        writes the URL it got."""
        base = os.path.join(self.rig.dir, "xdg-" + self._testMethodName)
        apps = os.path.join(base, "data", "applications")
        config = os.path.join(base, "config")
        os.makedirs(apps, exist_ok=True)
        os.makedirs(config, exist_ok=True)
        env = {"XDG_DATA_HOME": os.path.join(base, "data"), "XDG_CONFIG_HOME": config,
               "XDG_DATA_DIRS": os.path.join(base, "none"), "XDG_CONFIG_DIRS": os.path.join(base, "none")}
        if not present:
            return env
        script = os.path.join(base, "open-url")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s" "$1" > "{self.opened}.tmp" && mv "{self.opened}.tmp" "{self.opened}"\n')
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n")
        return env

    def alert(self):
        return ui.find_one(self.probe.app, "alert", showing=True, timeout=10)

    def texts(self, alert):
        return [ui.text(label) for label in ui.find_all(alert, "label", showing=True)]

    def test_remove_confirmation_keeps_the_device_unless_remove_is_chosen(self):
        name = 'Zoë\'s "Büro" PC'
        answers = [("key Return", "false"), ("key Escape", "false"), ("Cancel", "false"),
                   ("Remove", "true")]
        self.start()
        for answer, result in answers:
            with self.subTest(answer=answer):
                self.probe.send("remove " + name)
                alert = self.alert()
                self.assertEqual(self.texts(alert), [
                    f"Remove “{name}”?",
                    "This computer will forget the device. Pair again to reconnect."])
                buttons = [b.name for b in ui.find_all(alert, "push button", showing=True)]
                self.assertEqual(buttons, ["Cancel", "Remove"])
                if answer.startswith("key "):
                    ui.xdotool("key", answer[4:])
                else:
                    ui.act(ui.find_one(alert, "push button", answer), "click")
                self.assertEqual(self.probe.log.expect("remove", timeout=10), result)

    def test_update_results_show_their_title_text_and_buttons(self):
        cases = [
            ("uptodate", ["You’re Up to Date", "You’re using the latest version of Quillet, 1.3.7."],
             ["OK"]),
            ("failed", ["Could Not Check for Updates", "Check your internet connection and try again."],
             ["OK"]),
            ("available 1.4.0", ["Update Available",
                                 "Quillet 1.4.0 is available. Download the installer from the "
                                 "official release page."], ["Close", "Open Download Page"]),
        ]
        self.start(handler=True)
        for request, texts, buttons in cases:
            with self.subTest(request=request):
                self.probe.send("update " + request)
                alert = self.alert()
                self.assertEqual(self.texts(alert), texts)
                found = ui.find_all(alert, "push button", showing=True)
                self.assertEqual([b.name for b in found], buttons)
                ui.xdotool("key", "Return")  # the default: OK, or Close for an update
                self.probe.log.expect("update", "closed", timeout=10)
        self.probe.glyphs()
        self.assertFalse(os.path.exists(self.opened), "Close opens nothing")

    def test_download_page_follows_the_interface_language(self):
        for locale, page in [("zh", SITE + "cn/download/"), ("en", SITE + "download/")]:
            with self.subTest(locale=locale):
                self.start(handler=True, locale=locale)
                self.probe.send("update available 1.4.0")
                alert = self.alert()
                download = ui.find_all(alert, "push button", showing=True)[1]
                ui.act(download, "click")
                self.probe.log.expect("update", "closed", timeout=10)
                ui.wait_until(lambda: os.path.exists(self.opened), timeout=10,
                              what="the URI handler's file")
                with open(self.opened) as f:
                    self.assertEqual(f.read(), page)
                os.remove(self.opened)
                self.probe.stop()

    def test_without_a_uri_handler_the_address_is_shown_on_its_own_line(self):
        self.start()
        self.probe.send("update available 1.4.0")
        ui.act(ui.find_one(self.alert(), "push button", "Open Download Page"), "click")
        alert = ui.wait_until(lambda: ui.find_all(self.probe.app, "alert", showing=True)
                              and "Could Not Open Download Page" in self.texts(self.alert())
                              and self.alert(), timeout=10, what="the second dialog")
        self.assertEqual(self.texts(alert)[1].split("\n"), [
            "Could not open the download page. Open this URL in your browser:",
            SITE + "download/"])
        ui.act(ui.find_one(alert, "push button", "OK"), "click")
        self.probe.log.expect("update", "closed", timeout=10)

    def test_error_dialog_shows_title_and_message(self):
        self.start()
        self.probe.send("error Could Not Save Settings\tdesktop.json: Permission denied")
        alert = self.alert()
        self.assertEqual(self.texts(alert),
                         ["Could Not Save Settings", "desktop.json: Permission denied"])
        ui.act(ui.find_one(alert, "push button", "Close"), "click")
        self.probe.log.expect("error", "closed", timeout=10)


class NoDisplay(unittest.TestCase):
    def test_error_dialog_without_a_display_returns_at_once(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        done = subprocess.run([PROBE, "--error", "Could Not Start Quillet", "no display"],
                              env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "EV error returned\n")


if __name__ == "__main__":
    unittest.main()
