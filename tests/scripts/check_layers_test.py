#!/usr/bin/env python3
"""The layer check against small source trees: a clean one passes, a lower layer that
includes a higher one fails, and so do a circle between two modules of one layer, the
portable core including ZeroMQ or a Linux-only header, and a private header included
outside its module."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_layers.py")

CLEAN = {
    "base/Log.h": "",
    "Tandril2/common/vLink.h": '#include "base/Log.h"\n',
    "Tandril2/common/vLink.cpp": '#include "Tandril2/common/vLink.h"\n#include <vector>\n'
                                 '#include "Tandril2/common/vLinkManagerInternal.h"\n',
    "Tandril2/common/vLinkManagerInternal.h": "",
    "Tandril2/share/vServer_ZeroMQ.h": '#include "Tandril2/common/vLink.h"\n',
    "Tandril2/share/vServer_ZeroMQ.cpp": '#include "Tandril2/share/vServer_ZeroMQ.h"\n'
                                         '#include <czmq.h>\n',
    "Tandril2/objects/Link.cpp": '#include "Tandril2/share/vServer_ZeroMQ.h"\n',
    "updater/Updater.h": '#include "Tandril2/common/vLink.h"\n',
    "updater/Updater_update.cpp": '#include "updater/Updater.h"\n',
    "app/main.cpp": '#include "updater/Updater.h"\n',
}

CASES = [
    ("the layers in order", {}, 0, None),
    ("a lower layer includes a higher one",
     {"Tandril2/common/vLink.cpp": '#include "app/main.h"\n', "app/main.h": ""}, 1,
     "Tandril2/common/vLink.cpp:1: Tandril2/common/ may not include app/main.h"),
    ("common reaches into the platform",
     {"Tandril2/unix/usb.h": "", "Tandril2/common/vLink.h": '#include "Tandril2/unix/usb.h"\n'}, 1,
     "may not include Tandril2/unix/usb.h"),
    ("two modules include each other through their sources",
     {"Tandril2/common/discover.h": "",
      "Tandril2/common/discover.cpp": '#include "Tandril2/common/vLink.h"\n',
      "Tandril2/common/vLink.cpp": '#include "Tandril2/common/discover.h"\n'}, 1,
     "include circle: Tandril2/common/discover -> Tandril2/common/vLink"),
    ("the portable core includes ZeroMQ",
     {"Tandril2/common/discover.cpp": "#include <czmq.h>\n"}, 1,
     "Tandril2/common/discover.cpp:1: Tandril2/common/ may not include <czmq.h>"),
    ("the portable core includes a Linux-only header",
     {"Tandril2/common/vLink.cpp": "#include <sys/prctl.h>\n"}, 1,
     "Tandril2/common/ may not include <sys/prctl.h>"),
    ("the portable core reaches up into the sharing service",
     {"Tandril2/common/vLink.cpp": '#include "Tandril2/share/vServer_ZeroMQ.h"\n'}, 1,
     "Tandril2/common/ may not include Tandril2/share/vServer_ZeroMQ.h"),
    ("the sharing service reads the engine's private header",
     {"Tandril2/share/vServer_ZeroMQ.cpp":
      '#include "Tandril2/common/vLinkManagerInternal.h"\n'}, 1,
     "Tandril2/share/vServer_ZeroMQ.cpp:1: Tandril2/common/vLinkManagerInternal.h is private to "
     "Tandril2/common/vLink"),
    ("a folder outside every layer", {"gui/window.cpp": ""}, 1, "gui/window.cpp: in no layer"),
]


def main():
    failures = 0
    for name, changes, want_code, want_text in CASES:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **changes}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            if run.returncode != want_code or (want_text and want_text not in run.stdout):
                failures += 1
                print(f"FAIL {name}: exit {run.returncode}, output:\n{run.stdout}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
