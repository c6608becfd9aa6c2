#!/usr/bin/python3
"""Two desktops end to end: two quillet-gui processes on two computers of their own (a network
namespace each with its own system bus, avahi-daemon, host name, Xvfb, session bus and tray
watcher, joined by a veth pair) pair through their windows and keep their clipboards in step.

    QUILLET_GUI=PATH/TO/quillet-gui /usr/bin/python3 two_desktops_rig_test.py -v   (as root)

Screenshots of both desktops go to QUILLET_SCREENSHOTS (default: build/default/screenshots/
two-desktops).
"""
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GUI = os.environ.get("QUILLET_GUI", "quillet-gui")
SHOTS = os.environ.get("QUILLET_SCREENSHOTS",
                       os.path.join(ROOT, "build", "default", "screenshots", "two-desktops"))
AGENT = os.path.join(HERE, "desktop_agent.py")

# Private runtime directories, a system bus, avahi-daemon and a host name of its own, then $@;
# the two daemons are stopped when it ends. What an X server names by its display number is
# private too: the socket directory (the abstract socket is the network namespace's own) and the
# compiled keymaps (/var/lib/xkb/server-N.xkm). Xvfb -displayfd takes the first number free
# there, so it can neither replace another display's socket nor share its keymap file.
SERVICES = r"""set -e
conf=$1; host=$2; shift 2
mount -t tmpfs tmpfs /run
mkdir /run/dbus /run/avahi-daemon
mkdir -p -m 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
mount -t tmpfs tmpfs /var/lib/xkb
unset DBUS_SYSTEM_BUS_ADDRESS
hostname "$host"
bus=$(dbus-daemon --system --fork --nopidfile --print-pid)
avahi-daemon -f "$conf" --no-chroot -D --no-rlimits
set +e
"$@"
status=$?
avahi-daemon -k
kill "$bus"
exit $status
"""
AVAHI = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


class Agent:
    """One desktop_agent.py in its namespace, asked one request at a time."""

    def __init__(self, namespace, host, work):
        os.makedirs(work)
        conf = os.path.join(work, "avahi.conf")
        with open(conf, "w") as f:
            f.write(AVAHI.format(host=host))
        self.host = host
        self.work = work
        self.stderr = open(os.path.join(work, "agent.log"), "wb")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", namespace, "unshare", "-m", "-u", "--propagation", "private",
             "sh", "-c", SERVICES, "desktop", conf, host, "/usr/bin/python3", AGENT, GUI, work],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)

    def reply(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError(f"{self.host}: no answer within {timeout}s")
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"{self.host}: agent ended")
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError(f"{self.host}: {answer['error']}")
        return answer["ok"]

    def __call__(self, cmd, timeout=60, **args):
        self.proc.stdin.write((json.dumps({"cmd": cmd, **args}) + "\n").encode())
        self.proc.stdin.flush()
        return self.reply(timeout)

    def until(self, what, check, cmd, timeout=30, **args):
        """Repeats a request until check(answer) holds; returns the answer."""
        deadline = time.monotonic() + timeout
        while True:
            answer = self(cmd, **args)
            if check(answer):
                return answer
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.host}: {what}; last answer {answer!r}")
            time.sleep(0.1)

    def close(self):
        if self.proc.poll() is None:
            try:
                self("stop", timeout=20)
            except AssertionError:
                pass
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def remove_namespace(ns):
    """Deletes ns once its processes are gone; any left after 10 s are killed and reported."""
    def pids():
        done = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        return [int(p) for p in done.stdout.split()]
    deadline = time.monotonic() + 10
    while pids() and time.monotonic() < deadline:
        time.sleep(0.05)
    left = pids()
    for pid in left:
        os.kill(pid, 9)
    run("ip", "netns", "del", ns)
    if left:
        raise AssertionError(f"processes {left} were left in {ns}")


def tree_digest(root):
    """Relative path -> SHA-256 of every file under root, directories as None."""
    out = {}
    for base, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), root)] = None
        for name in files:
            with open(os.path.join(base, name), "rb") as f:
                out[os.path.relpath(os.path.join(base, name), root)] = \
                    hashlib.sha256(f.read()).hexdigest()
    return out


def device_row(menu, name):
    """The label of the tray's submenu for the device called name."""
    for path, _ in menu:
        if len(path) == 1 and path[0].startswith(name + " · "):
            return path[0]
    return None


class TwoDesktops(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillet-desktops-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        prefix = f"qdesk-{os.getpid()}"
        cls.namespaces = [f"{prefix}-a", f"{prefix}-b"]
        for ns in cls.namespaces:
            run("ip", "netns", "add", ns)
            cls.addClassCleanup(remove_namespace, ns)
        a, b = cls.namespaces
        run("ip", "-n", a, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0",
            "netns", b)
        for ns, address in zip(cls.namespaces, ["10.233.0.1/24", "10.233.0.2/24"]):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", "eth0", "addrgenmode", "none")
            run("ip", "-n", ns, "addr", "add", address, "dev", "eth0")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
        # Cleanups run last-in first-out: the agents go before their namespaces.
        cls.a = Agent(a, "desk-a", os.path.join(cls.dir, "a"))
        cls.addClassCleanup(cls.a.close)
        cls.b = Agent(b, "desk-b", os.path.join(cls.dir, "b"))
        cls.addClassCleanup(cls.b.close)
        cls.a.reply(60)
        cls.b.reply(60)

    def test_displays_are_private(self):
        # Both X servers take the first number of their own namespace, the same one, side by
        # side; neither their sockets nor their keymaps are the machine's.
        displays = [agent("display") for agent in (self.a, self.b)]
        self.assertEqual(displays[0], displays[1])
        sockets = []
        for agent, display in zip((self.a, self.b), displays):
            inside = f"/proc/{agent.proc.pid}/root"
            for folder in ("/tmp/.X11-unix", "/var/lib/xkb"):
                self.assertNotEqual(os.stat(inside + folder).st_dev, os.stat(folder).st_dev,
                                    f"{agent.host} shares {folder} with the machine")
            socket = os.stat(f"{inside}/tmp/.X11-unix/X{display.removeprefix(':')}")
            sockets.append((socket.st_dev, socket.st_ino))
        self.assertNotEqual(sockets[0], sockets[1])

    def test_pair_sync_and_remove(self):
        a, b = self.a, self.b
        # A shows its code. A computer without peers offers a code from its start, so "Add
        # Device…" may open on it at once; otherwise the user asks for it.
        own_code = "This Computer’s Pairing Code"
        a("click", path=["Add Device…"])
        shown = a.until("the window shown", bool, "windows")
        if shown == [["frame", "Add Device"]]:
            a("press", title="Add Device", button="Show my pairing code")
        code = a("code", title=own_code)

        # B types A's code without an address: the sixth digit submits, and B finds A by mDNS.
        b("click", path=["Add Device…"])
        if b.until("the window shown", bool, "windows") == [["frame", own_code]]:
            b("press", title=own_code, button="Stop pairing")
        # The device chooser appears only for two or more nearby devices: B finds A alone.
        self.assertEqual(b("devices", title="Add Device"), [])
        os.makedirs(SHOTS, exist_ok=True)
        a("screenshot", path=os.path.join(SHOTS, "a-own-code.png"))
        b("type_code", title="Add Device", code=code)

        # Paired: both windows hide, both trays show the other online.
        for agent, other in ((a, "desk-b"), (b, "desk-a")):
            try:
                agent.until("the window hidden", lambda w: not w, "windows", timeout=60)
            except AssertionError as e:
                raise AssertionError(f"{e}\nA: {a('texts')}\nB: {b('texts')}") from None
            menu = agent.until("the peer online", lambda m: device_row(m, other) and
                               device_row(m, other).endswith("Online"), "menu")
            self.assertEqual(menu[0], [["Connected 1 / 1"], False])
            self.assertEqual(device_row(menu, other), f"{other} · Online")
        for agent, name in ((a, "a"), (b, "b")):
            agent("click", path=["Add Device…"])
            agent.until("the window shown", bool, "windows")
            agent("screenshot", path=os.path.join(SHOTS, f"{name}-paired.png"))
        for agent in (a, b):
            agent("press", title="Add Device", button="Close")
            agent.until("the window hidden", lambda w: not w, "windows")

        # Text both ways.
        for source, target, text in ((a, b, "from A: 你好 ✓"), (b, a, "from B: second line\n")):
            source("xclip_in", target="UTF8_STRING", data=text)
            target.until(f"{text!r} pasted", lambda got: got == text, "xclip_out",
                         target="UTF8_STRING")

        # A folder from B to A, while B's tray icon animates.
        folder = os.path.join(b.work, "to-send", "Folder")
        os.makedirs(os.path.join(folder, "inner"))
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.write(os.urandom(48 << 20))
        with open(os.path.join(folder, "inner", "small.txt"), "w") as f:
            f.write("small\n")
        rest_icon = b("icon")
        b("watch_icons")
        # On a bare veth pair the send is over in tens of milliseconds, between two looks of the
        # tray at the status; a link as slow as a busy Wi-Fi lets the icon be watched.
        b_ns = self.namespaces[1]
        run("ip", "netns", "exec", b_ns, "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
            "rate", "160mbit", "burst", "64kb", "latency", "500ms")
        b("xclip_in", target="x-special/gnome-copied-files", data="copy\nfile://" + folder)
        pasted = a.until("the folder on A's clipboard",
                         lambda got: bool(got) and got.rstrip("\n").endswith("/Folder")
                         and not got.rstrip("\n").endswith("file://" + folder),
                         "xclip_out", timeout=120, target="x-special/gnome-copied-files")
        run("ip", "netns", "exec", b_ns, "tc", "qdisc", "del", "dev", "eth0", "root")
        received = pasted.strip().splitlines()[-1].removeprefix("file://")
        self.assertEqual(tree_digest(received), tree_digest(folder))
        b.until("the icon at rest again", lambda icon: icon == rest_icon, "icon", timeout=30)
        icons = b("icons_seen")
        self.assertGreater(len(set(icons) - {rest_icon}), 0,
                           f"B's tray icon did not animate while sending: {icons}")

        # A removes B after confirming; B sees A offline.
        b_id = b("devices_json")["id"]
        self.assertEqual([p["id"] for p in a("devices_json")["peers"]], [b_id])
        a("click", path=[device_row(a("menu"), "desk-b"), "Remove Device…"])
        alert = a("alert")
        self.assertEqual(alert["texts"][0], "Remove “desk-b”?")
        self.assertEqual(alert["buttons"], ["Cancel", "Remove"])
        a("answer", button="Remove")
        a.until("B gone from devices.json", lambda d: not d["peers"], "devices_json")
        a.until("B gone from the tray", lambda m: device_row(m, "desk-b") is None, "menu")
        b.until("A offline", lambda m: device_row(m, "desk-a") == "desk-a · Offline", "menu",
                timeout=30)

        for agent in (a, b):
            self.assertEqual(agent("quit"), 0)
            self.assertNotIn("Quillet: ", agent("log"))


if __name__ == "__main__":
    unittest.main()
