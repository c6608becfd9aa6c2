#!/usr/bin/env python3
"""Cases for the include-order check: small source trees that must pass or fail."""

import pathlib
import tempfile
import unittest

import module_graph


def tree(files):
    """A temporary source root holding FILES: path -> list of included headers."""
    root = tempfile.TemporaryDirectory()
    for path, includes in files.items():
        full = pathlib.Path(root.name) / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text("".join(f'#include "{header}"\n' for header in includes) + "int x;\n")
    return root


# Every case: the files of a tree, then the offending (file, line) pairs.
CASES = [
    ("edges down the core pass",
     {"core/lib/error.hpp": [], "core/i18n/context.hpp": ["lib/error.hpp"],
      "core/sync/engine.cpp": ["clipboard/facility.hpp", "transport/registry.hpp", "lib/log.hpp"],
      "core/clipboard/facility.hpp": [], "core/transport/registry.hpp": []}, []),
    ("an upward edge fails: lib on i18n",
     {"core/lib/context.hpp": ["i18n/i18n.hpp"], "core/i18n/i18n.hpp": ["lib/log.hpp"],
      "core/lib/log.hpp": []}, [("core/lib/context.hpp", 1)]),
    ("an edge within one layer fails",
     {"core/files/stream.cpp": ["image/png.hpp"], "core/image/png.hpp": []},
     [("core/files/stream.cpp", 1)]),
    ("a test is held to its module's place",
     {"core/image/encode_test.cpp": ["image/encode.hpp", "clipboard/memory.hpp"],
      "core/image/encode.hpp": [], "core/clipboard/memory.hpp": []},
     [("core/image/encode_test.cpp", 2)]),
    ("the core never includes the desktop",
     {"core/runtime/runtime.cpp": ["state/state.hpp"], "desktop/state/state.hpp": []},
     [("core/runtime/runtime.cpp", 1)]),
    ("the desktop sits on the core and on gtk",
     {"desktop/window/main_window.hpp": ["gtk/object.hpp", "runtime/status.hpp",
                                         "tray/text.hpp", "state/state.hpp"],
      "desktop/gtk/object.hpp": [], "desktop/tray/text.hpp": [], "desktop/state/state.hpp": [],
      "core/runtime/status.hpp": []}, []),
    ("gtk includes no desktop module above it",
     {"desktop/gtk/object.hpp": ["window/main_window.hpp"], "desktop/window/main_window.hpp": []},
     [("desktop/gtk/object.hpp", 1)]),
    ("state is below tray and window, the handler above them",
     {"desktop/tray/menu.hpp": ["state/state.hpp"], "desktop/state/state.hpp": [],
      "desktop/app/handler.cpp": ["state/state.hpp", "window/model.hpp", "shell/event.hpp"],
      "desktop/window/model.hpp": [], "desktop/shell/event.hpp": []}, []),
    ("state does not reach the handler, nor tray the worker",
     {"desktop/state/state.cpp": ["app/handler.hpp"], "desktop/app/handler.hpp": [],
      "desktop/state/state_test.cpp": ["app/worker.hpp"], "desktop/app/worker.hpp": [],
      "desktop/tray/tray.cpp": ["app/worker.hpp"]},
     [("desktop/state/state.cpp", 1), ("desktop/state/state_test.cpp", 1),
      ("desktop/tray/tray.cpp", 1)]),
    ("tray does not reach window",
     {"desktop/tray/tray.cpp": ["window/main_window.hpp"], "desktop/window/main_window.hpp": []},
     [("desktop/tray/tray.cpp", 1)]),
    ("a module folder missing from the table fails",
     {"core/extra/thing.cpp": ["lib/log.hpp"], "core/lib/log.hpp": []}, [("core/extra", 0)]),
    ("rigs serve tests and probes, never product code",
     {"core/clipboard/x11_test.cpp": ["rigs/x11_rig.hpp"],
      "desktop/tray/tray_probe.cpp": ["rigs/x11_rig.hpp"],
      "core/clipboard/x11.cpp": ["rigs/x11_rig.hpp"]}, [("core/clipboard/x11.cpp", 1)]),
    ("headers outside the modules are not judged",
     {"core/clipboard/wayland.cpp": ["protocols/ext-data-control-v1-client.h", "config.h"]}, []),
]


class ModuleGraphTest(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tree(files) as root:
                found = [(where, line) for where, line, _ in module_graph.violations(root)]
                self.assertEqual(sorted(found), sorted(expected))

    def test_the_tables_name_each_unit_once(self):
        units = [u for layer in module_graph.CORE_LAYERS + module_graph.DESKTOP_LAYERS
                 for u in layer]
        self.assertEqual(len(units), len(set(units)))


if __name__ == "__main__":
    unittest.main()
