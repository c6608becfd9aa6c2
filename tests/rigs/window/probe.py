"""Starts the window probe inside a GUI rig and talks to it: states and requests go to its
standard input, its "EV" lines (posted commands, dialog answers) are read from its log."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import rig as rigmod  # noqa: E402
import ui  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

PROBE = os.environ.get("QUILLET_WINDOW_PROBE", "quillet-window-probe")
APP = os.path.basename(PROBE)

ALPHA = "a1" + "00" * 15
BETA = "b2" + "00" * 15


class Probe:
    def __init__(self, rig, extra_env=None, name="probe"):
        env = dict(rig.env)
        env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(HERE, "lsan.supp")
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(extra_env or {})
        self.log_path = rig.log_path(name)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([PROBE], env=env, stdin=subprocess.PIPE, stdout=log,
                                     stderr=log, start_new_session=True)
        log.close()
        rig.procs.append((name, self.proc))
        rig.sids.add(self.proc.pid)
        self.log = ui.EventLog(self.log_path)
        # Commands are read apart: waiting for other lines must not skip over them.
        self.commands = ui.EventLog(self.log_path)
        self.log.expect("ready", timeout=15)
        self.app = ui.find_app(APP, timeout=15)

    def send(self, line):
        verb = line.split(" ", 1)[0]
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self.log.expect("done", verb, timeout=10)

    def state(self, **fields):
        self.send("state " + json.dumps(fields))

    def stop(self):
        """End the probe by closing its input; it must exit cleanly (sanitizers included)."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(30)
        if self.proc.returncode != 0:
            with open(self.log_path, errors="replace") as f:
                tail = f.read()[-4000:]
            raise AssertionError(f"probe exited with {self.proc.returncode}:\n{tail}")

    def glyphs(self):
        """(unknown glyphs, labels counted) over the window's shown labels; also a round trip
        after which every earlier key event has been handled."""
        self.proc.stdin.write(b"glyphs\n")
        self.proc.stdin.flush()
        unknown, labels = self.log.expect("glyphs", timeout=10).split()
        self.log.expect("done", "glyphs", timeout=10)
        return unknown, labels

    def no_commands(self):
        """Assert that nothing was posted since the last expected command, once every input
        event sent so far has been handled."""
        self.glyphs()
        posted = [e for e in self.commands.events()[self.commands.seen:] if e[0] == "command"]
        if posted:
            raise AssertionError(f"unexpected commands: {posted}")

    def focus(self):
        """Give the probe's shown window the X input focus, as a window manager would."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               env=os.environ, capture_output=True, text=True, timeout=10)
        ids = found.stdout.split()
        if len(ids) != 1:
            raise AssertionError(f"expected one shown window, found {ids}")
        ui.xdotool("windowfocus", "--sync", ids[0])

    def expect_command(self, text, timeout=5):
        """Wait for the next posted command and check that it is `text`."""
        def next_command():
            events = self.commands.events()
            for index in range(self.commands.seen, len(events)):
                if events[index][0] == "command":
                    return (index, events[index][1])
        index, got = ui.wait_until(next_command, timeout, what=f"command {text!r}")
        self.commands.seen = index + 1
        if got != text:
            raise AssertionError(f"posted {got!r}, expected {text!r}")
        return got

    def window(self, title):
        return ui.window(self.app, title)
