#!/usr/bin/env python3
"""scripts/check-layers passes a tree that includes downwards only and names the line of each broken rule.

Arguments: the script, then the source tree, which must pass too.
"""

import os
import subprocess
import sys
import tempfile

# A small tree that keeps every rule; each case adds one file to it.
CLEAN = {
    "CMakeLists.txt": "",
    "base/CMakeLists.txt": "",
    "base/utf.h": "#include <string>\n",
    "p11/CMakeLists.txt": "",
    "p11/entries.h": "#include <p11-kit/pkcs11.h>\n",
    "text/CMakeLists.txt": "",
    "text/lang_text.h": '#include "base/utf.h"\n',
    "token/CMakeLists.txt": "",
    "token/middleware_abi.h": "#include <p11-kit/pkcs11.h>\n",
    "token/context.h": '#include "token/middleware_abi.h"\n#include "text/lang_text.h"\n',
    "token/certificates.cpp": '#include "token/context.h"\n#include "x509/subject_name.h"\n',
    "x509/CMakeLists.txt": "",
    "x509/subject_name.h": '#include "base/utf.h"\n',
    "widgets/CMakeLists.txt": "",
    "widgets/fonts.h": "#include <QFont>\n#include \"res/resources.h\"\n",
    "res/CMakeLists.txt": "",
    "res/resources.h": "#include <QIcon>\n",
    "pages/CMakeLists.txt": "",
    "pages/token_page.cpp": '#include "widgets/fonts.h"\n#include "token/context.h"\n#include "p11/entries.h"\n',
    "softtoken/CMakeLists.txt": "",
    "softtoken/tool/main.cpp": '#include "softtoken/module.h"\n#include "base/utf.h"\n',
    "softtoken/module.h": '#include "token/middleware_abi.h"\n#include "p11/entries.h"\n',
    "tests/CMakeLists.txt": "",
    "tests/token/context_test.cpp": '#include "softtoken/module.h"\n#include "app/main.h"\n',
    "build/test/ui_page.h": '#include "app/main.h"\n',
}

CASES = [
    # (name, added file, its text, expected exit code, text expected on the output)
    ("clean", None, None, 0, "include downwards only"),
    ("upward", "base/uses_token.cpp", '// up\n#include "token/context.h"\n', 1,
     "base/uses_token.cpp:2: base (layer 1 (base, p11)) includes token/context.h from the higher layer 4"),
    ("upward_next_layer", "text/angle.h", "#include <token/context.h>\n", 1, "text/angle.h:1: text (layer 3"),
    ("peer_not_listed", "x509/names.cpp", '#include "token/context.h"\n', 1,
     "x509/names.cpp:1: x509 includes its peer token/"),
    ("qt_header", "csp/provider.cpp", "#include <vector>\n  #  include <QString>\n", 1,
     "csp/provider.cpp:2: csp builds without Qt but includes <QString>"),
    ("qt_folder", "cli/main.cpp", '#include "widgets/fonts.h"\n', 1,
     "cli/main.cpp:1: cli builds without Qt but includes widgets/fonts.h"),
    ("module_on_token", "bridge/bridge.h", '#include "token/middleware_abi.h"\n#include "token/context.h"\n', 1,
     "bridge/bridge.h:2: bridge includes token/context.h: it stands only on base, p11"),
    ("module_included", "cli/commands.cpp", '#include "softtoken/module.h"\n', 1,
     "cli/commands.cpp:1: cli includes softtoken/module.h: the module softtoken/"),
    ("tests_included", "app/main.cpp", '#include "tests/support/fault_wrap.h"\n', 1,
     "app/main.cpp:1: app includes tests/support/fault_wrap.h"),
    ("unknown_folder", "gadgets/CMakeLists.txt", "", 1, "the folder gadgets/ has no place in the layer table"),
]


def run(script, root):
    return subprocess.run([sys.executable, script, root], capture_output=True, text=True, timeout=60)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def main():
    script, tree = sys.argv[1], sys.argv[2]
    failures = []
    for name, path, text, code, expected in CASES:
        with tempfile.TemporaryDirectory(prefix="ixa-check-layers.") as root:
            for clean_path, clean_text in CLEAN.items():
                write(root, clean_path, clean_text)
            if path is not None:
                write(root, path, text)
            result = run(script, root)
            output = result.stdout + result.stderr
            # One broken rule gives one line, so a case never passes on another rule's message.
            problems = [l for l in result.stdout.splitlines() if not l.startswith("check-layers:")]
            if result.returncode != code or expected not in output or len(problems) != (1 if code else 0):
                failures.append(f"{name}: exit {result.returncode}, output {output!r}")
    result = run(script, tree)
    if result.returncode != 0:
        failures.append(f"the source tree: exit {result.returncode}\n{result.stdout}{result.stderr}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
