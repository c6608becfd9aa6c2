#!/usr/bin/python3
"""The main window under Xvfb, driven as a user would: real key events, AT-SPI clicks and
choices; every posted command is read from the probe's output."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import ALPHA, BETA, Probe, rigmod, ui  # noqa: E402

TWO_NEARBY = [{"name": "alpha", "id": ALPHA}, {"name": "beta", "id": BETA}]


def submit(code, address="", device=None):
    return "SubmitPairing " + json.dumps({"address": address, "code": code, "device": device},
                                         sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class RigCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = rigmod.Rig(watcher=False).start()
        cls.addClassCleanup(cls.rig.stop)
        ui.attach(cls.rig)

    def setUp(self):
        self.probe = Probe(self.rig, name=f"probe-{self._testMethodName}")
        self.addCleanup(self.probe.stop)

    def show(self, title="Add Device", **state):
        self.probe.state(**state)
        self.probe.send("show")
        return self.probe.window(title)

    def type_into(self, entry, keys):
        # No window manager runs: give the probe's window the X input focus as one would.
        # Focusing an entry selects its text: only focus it when it has not the focus yet.
        if not ui.state(entry, ui.pyatspi.STATE_FOCUSED):
            self.probe.focus()
            entry.queryComponent().grabFocus()
            ui.wait_until(lambda: ui.state(entry, ui.pyatspi.STATE_FOCUSED), what="entry focus")
        ui.xdotool("type", "--delay", "15", keys)

    def expect_entries(self, win, expected):
        """Wait until the window's shown entries hold `expected`, in order (a rebuilt view
        reaches the accessibility tree a moment after the program built it)."""
        seen = []

        def texts():
            seen[:] = [ui.text(e) for e in ui.find_all(win, "text", showing=True)]
            return seen == expected
        try:
            ui.wait_until(texts, what=f"entries {expected}")
        except AssertionError:
            self.assertEqual(seen, expected)

    def wait_text(self, acc, expected):
        ui.wait_until(lambda: ui.text(acc) == expected, what=f"text {expected!r}")

    def wait_sensitive(self, acc, expected):
        ui.wait_until(lambda: ui.sensitive(acc) == expected, what=f"sensitive={expected}")


class CodeEntry(RigCase):
    def test_sixth_typed_digit_submits_with_at_most_one_device_nearby(self):
        cases = [([], None), ([{"name": "alpha", "id": ALPHA}], ALPHA)]
        for nearby, device in cases:
            with self.subTest(nearby=len(nearby)):
                w = self.show(nearby=nearby)
                code = ui.entry_by_placeholder(w, "6 digits")
                self.type_into(code, "12a3 4-5")
                self.wait_text(code, "12345")
                self.type_into(code, "6")
                self.probe.expect_command(submit("123456", device=device))
                self.probe.state(nearby=nearby, view="code")  # leaves the pending attempt

    def test_pasted_seven_digits_keep_six_and_submit(self):
        w = self.show()
        code = ui.entry_by_placeholder(w, "6 digits")
        ui.set_text(code, "123 456-7")
        self.probe.expect_command(submit("123456"))
        self.assertEqual(ui.text(code), "123456")
        self.assertEqual(code.queryText().caretOffset, 6)

    def test_seventh_digit_is_removed_while_the_address_section_is_open(self):
        w = self.show(manual=True)
        code = ui.entry_by_placeholder(w, "6 digits")
        pair = ui.find_one(w, "push button", "Pair")
        self.type_into(code, "123456")
        self.wait_sensitive(pair, True)
        self.type_into(code, "7")
        self.type_into(code, "٣")  # an Arabic-Indic digit counts as a letter
        self.probe.glyphs()  # a round trip: the typed keys have been handled
        self.assertEqual(ui.text(code), "123456")
        self.assertTrue(ui.sensitive(pair))
        self.probe.no_commands()

    def test_two_nearby_devices_need_a_choice_or_an_address(self):
        w = self.show(nearby=TWO_NEARBY, manual=True)
        code = ui.entry_by_placeholder(w, "6 digits")
        address = ui.entry_by_placeholder(w, "e.g. 192.168.1.10")
        combo = ui.find_one(w, "combo box")
        pair = ui.find_one(w, "push button", "Pair")
        self.assertEqual(ui.combo_items(combo), ["Select a device", "alpha", "beta"])
        self.type_into(code, "123456")
        self.probe.glyphs()
        self.assertFalse(ui.sensitive(pair))

        ui.combo_choose(combo, "beta")
        self.wait_sensitive(pair, True)
        ui.combo_choose(combo, "Select a device")
        self.wait_sensitive(pair, False)

        self.type_into(address, "   ")
        self.probe.glyphs()
        self.assertFalse(ui.sensitive(pair), "blanks count as no address")
        self.assertTrue(ui.sensitive(combo))
        self.type_into(address, "10.0.0.2 ")
        self.wait_sensitive(pair, True)
        self.wait_sensitive(combo, False)
        ui.xdotool("key", "Return")  # Enter in the address entry presses Pair, the default
        self.probe.expect_command(submit("123456", address="   10.0.0.2 "))


class Views(RigCase):
    def test_own_code_shows_the_code_large_and_the_countdown(self):
        w = self.show("This Computer’s Pairing Code", view="code", code="123456", seconds=65)
        code = ui.find_one(w, "label", "123 456")
        ui.find_one(w, "label", "Refreshes in 01:05")
        attrs = dict(a.split(":", 1) for a in code.queryText().getAttributeRun(0, False)[0])
        self.assertEqual(attrs.get("size"), "30")
        ui.act(ui.find_one(w, "push button", "Stop pairing"), "click")
        self.probe.expect_command("CancelPairing")
        self.probe.state(view="code", code=None)
        ui.find_one(w, "label", "Generating…")

    def test_own_code_gives_the_focus_to_close_and_leaves_the_code_unselected(self):
        title = "This Computer’s Pairing Code"
        own_code = dict(view="code", code="123456", seconds=90)
        cases = [("opened on the own code", lambda: self.show(title, **own_code)),
                 ("turned to the own code while shown",
                  lambda: (self.show(), self.probe.state(**own_code)))]
        for how, open_it in cases:
            with self.subTest(how):
                open_it()
                w = self.probe.window(title)
                close = ui.find_one(w, "push button", "Close")
                ui.wait_until(lambda: ui.state(close, ui.pyatspi.STATE_FOCUSED),
                              what="Close focused")
                code = ui.find_one(w, "label", "123 456")
                self.assertEqual(code.queryText().getNSelections(), 0)
                self.assertTrue(code.queryText().addSelection(0, 7), "the code stays selectable")
                ui.xdotool("key", "Return")  # Close is the view's default
                self.probe.expect_command("HideWindow")

    def test_status_line_shows_the_first_text_and_hides_without_one(self):
        w = self.show(error="Wrong code", sync="Sync trouble", notice="No mDNS")
        line = ui.find_one(w, "label", "Wrong code")
        self.assertTrue(ui.showing(line))
        self.probe.state(phase=1)
        ui.find_one(w, "label", "Connecting…")
        code = ui.entry_by_placeholder(w, "6 digits")
        self.assertFalse(ui.sensitive(code), "no typing while an attempt runs")
        self.probe.state()
        ui.wait_until(lambda: not ui.find_all(w, "label", "Connecting…", showing=True),
                      what="status line hidden")
        self.assertTrue(ui.sensitive(code))

    def test_language_change_rebuilds_in_chinese_and_keeps_the_typed_input(self):
        state = dict(nearby=TWO_NEARBY, manual=True)
        w = self.show(**state)
        code = ui.entry_by_placeholder(w, "6 digits")
        address = ui.entry_by_placeholder(w, "e.g. 192.168.1.10")
        self.type_into(code, "123456")
        self.type_into(address, "host-a")
        ui.combo_choose(ui.find_one(w, "combo box"), "beta")
        self.probe.glyphs()

        self.probe.state(locale="zh", **state)
        zh = self.probe.window("添加设备")
        self.expect_entries(zh, ["123456", "host-a"])
        combo = ui.find_one(zh, "combo box")
        self.assertEqual(combo.name, "beta")
        unknown, labels = self.probe.glyphs()
        self.assertEqual(unknown, "0", "every Chinese glyph has a font")
        self.assertGreater(int(labels), 3)

        # Away to the own code and back: the typed texts are gone.
        self.probe.state(locale="zh", view="code", **state)
        self.probe.state(locale="zh", **state)
        zh = self.probe.window("添加设备")
        self.expect_entries(zh, ["", ""])

    def test_typed_address_survives_the_section_toggle_but_not_a_pairing(self):
        w = self.show(manual=True)
        self.type_into(ui.entry_by_placeholder(w, "e.g. 192.168.1.10"), "10.0.0.9")
        self.type_into(ui.entry_by_placeholder(w, "6 digits"), "12")
        self.probe.state(manual=False)
        self.expect_entries(w, ["12"])
        self.probe.state(manual=True)
        self.expect_entries(w, ["12", "10.0.0.9"])
        self.probe.state(manual=True, paired=True)
        self.expect_entries(w, ["", ""])
        self.probe.state(manual=False)
        self.probe.state(manual=True)
        self.expect_entries(w, ["", ""])

    def test_settings_post_the_users_changes_only(self):
        w = self.show("Settings", view="settings")
        switch = ui.labelled(w, "toggle button", "Launch at login")
        combo = ui.find_one(w, "combo box")
        ui.act(switch, "toggle")
        self.probe.expect_command("ToggleAutostart")
        ui.combo_choose(combo, "简体中文")
        self.probe.expect_command("SetLanguage zh")

        # The program's own changes post nothing: it takes the switch back off.
        self.assertTrue(ui.checked(switch))
        self.probe.state(view="settings", autostart=True)
        self.probe.state(view="settings", autostart=False)
        self.assertFalse(ui.checked(switch))
        self.probe.state(view="settings", locale="zh", autostart=True)
        self.probe.window("设置")
        self.probe.no_commands()

    def test_escape_and_close_hide_the_window(self):
        w = self.show()
        ui.entry_by_placeholder(w, "6 digits").queryComponent().grabFocus()
        ui.xdotool("key", "Escape")
        self.probe.expect_command("HideWindow")  # the key's press
        self.probe.expect_command("HideWindow")  # and its release
        ui.act(ui.find_one(w, "push button", "Close"), "click")
        self.probe.expect_command("HideWindow")
        ui.act(ui.find_one(w, "push button", "Show my pairing code"), "click")
        self.probe.expect_command("StartPairing")
        ui.act(ui.find_one(w, "push button", "Can’t find the device?"), "click")
        self.probe.expect_command("ToggleManualAddress")


if __name__ == "__main__":
    unittest.main()
