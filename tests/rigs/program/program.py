"""Starts quillet-gui as a user would, inside a GUI rig, and finds it again on the accessibility
bus and the tray watcher. The program's core listens on loopback only, and the machine's system
bus is hidden from it (a private empty /run/dbus), so that no mDNS leaves the test."""
import fcntl
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
import rig as rigmod  # noqa: E402
import ui  # noqa: E402

GUI = os.environ.get("QUILLET_GUI", "quillet-gui")
APP = os.path.basename(GUI)
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
# An ASan build reports at exit what system libraries keep for the life of the process.
LSAN = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
HIDE_SYSTEM_BUS = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs tmpfs /run/dbus && exec "$0" "$@"']


def start(rig, name, config_dir, args=("--listen", "127.0.0.1:0"), extra_env=None,
          hide_system_bus=True):
    """quillet-gui in the rig with its own settings directory; its output goes to NAME.log."""
    env = {"QUILLET_CONFIG_DIR": config_dir}
    env.update(sanitizer_env())
    env.update(extra_env or {})
    prefix = HIDE_SYSTEM_BUS if hide_system_bus else []
    return rig.spawn(prefix + [GUI, *args], name, env)


def sanitizer_env():
    """The caller's sanitizer options, and the leak suppressions for a sanitizer build."""
    env = {k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS}
    env["LSAN_OPTIONS"] = LSAN
    return env


def lock_held(config_dir):
    """Whether a running core holds the single-instance lock of this settings directory."""
    try:
        fd = os.open(os.path.join(config_dir, "devices.lock"), os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def app_of(pid, timeout=15):
    """The accessible application of process pid (several programs may share the name)."""
    def look():
        desk = ui.pyatspi.Registry.getDesktop(0)
        for i in range(desk.childCount):
            a = desk.getChildAtIndex(i)
            if a is not None and a.name == APP and a.get_process_id() == pid:
                return a
    return ui.wait_until(look, timeout, what=f"{APP} (pid {pid}) on the AT-SPI bus")


def read_log(rig, name):
    with open(rig.log_path(name), encoding="utf-8", errors="replace") as f:
        return f.read()


def plain_env(config_dir, **extra):
    """An environment without any display, bus or language of the caller."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": config_dir, "LANG": "C.UTF-8",
           "QUILLET_CONFIG_DIR": config_dir}
    env.update(sanitizer_env())
    env.update(extra)
    return env


def run_plain(args, env, timeout=60):
    return subprocess.run([GUI, *args], env=env, capture_output=True, text=True, timeout=timeout)


def x_windows_named(rig, name):
    """The ids of the rig display's X windows titled `name`, mapped or not."""
    env = dict(os.environ, DISPLAY=rig.env["DISPLAY"])
    found = subprocess.run(["xdotool", "search", "--name", f"^{name}$"], env=env,
                           capture_output=True, text=True, timeout=10)
    return found.stdout.split()
