#!/usr/bin/env python3
"""ixa-langtool refuses broken sources with the line at fault, and fails cleanly on bad files."""

import os
import shutil
import subprocess
import sys
import tempfile

CASES = [
    # (name, source bytes, expected exit code, text expected in the messages)
    ("fine", "# comment\n1=a\n\n2=b\n90=\n", 0, "3 texts"),
    ("crlf", "1=a\r\n2=b\r\n", 0, "2 texts"),
    ("descending", "1=a\n11=b\n2=c\n", 1, ":3: the key 2 is smaller than the key 11 of line 2"),
    ("repeated", "1=a\n1=b\n", 1, ":2: the key 1 repeats"),
    ("digit_equals", "1=a\n2=see 1=x\n", 1, ":2: a digit directly followed by \"=\""),
    ("bad_utf8", "1=a\n2=\xff\n".encode("latin-1"), 1, ":2: not valid UTF-8"),
    ("bom", "\ufeff1=a\n", 1, ":1: the file starts with a byte-order mark"),
    ("no_key", "1=a\ntext without key\n", 1, ":2: expected a line \"key=text\""),
    ("leading_zero", "01=a\n", 1, ":1: the key 01 has leading zeros"),
    ("control", "1=a\tb\n", 1, ":1: a control character at column 4"),
    ("empty", "# nothing\n", 1, "no \"key=text\" line"),
]


def run(args, env):
    # A tool that waits on a FIFO or reads a device without end fails here instead of hanging the run.
    try:
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(args, -1, "", "timed out")


def main():
    tool = sys.argv[1]
    work = tempfile.mkdtemp(prefix="ixa-langtool-check.")
    failures = []
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("IXA_")}
        env.update(XDG_CONFIG_HOME=work, XDG_CONFIG_DIRS=work, IXA_PROGRAM_KEY1="Ln9&Vq2x",
                   IXA_PROGRAM_KEY2="pR4!zK7m")
        for name, source, code, expected in CASES:
            path = os.path.join(work, name + ".txt")
            with open(path, "wb") as f:
                f.write(source if isinstance(source, bytes) else source.encode("utf-8"))
            result = run([tool, "check", path], env)
            if result.returncode != code or expected not in result.stdout + result.stderr:
                failures.append(f"check {name}: exit {result.returncode}, output {result.stdout + result.stderr!r}")
            out = os.path.join(work, name + ".lng")
            result = run([tool, "encode", path, out], env)
            if (result.returncode == 0) != (code == 0) or os.path.exists(out) != (code == 0):
                failures.append(f"encode {name}: exit {result.returncode}, file {os.path.exists(out)}")

        # Round trip, and a file enciphered with another key is reported, not turned into garbage.
        result = run([tool, "decode", os.path.join(work, "fine.lng"), "-"], env)
        if result.returncode != 0 or result.stdout != "1=a\n2=b\n90=\n":
            failures.append(f"decode: {result.returncode} {result.stdout!r}")
        for name, content in (("garbage.lng", b"not base64 at all"), ("empty.lng", b"")):
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
            result = run([tool, "decode", os.path.join(work, name), "-"], env)
            if result.returncode == 0 or "no text" not in result.stderr:
                failures.append(f"decode {name}: {result.returncode} {result.stderr!r}")
        result = run([tool, "decode", os.path.join(work, "missing.lng"), "-"], env)
        if result.returncode == 0 or "cannot read" not in result.stderr:
            failures.append(f"decode missing: {result.returncode} {result.stderr!r}")
        result = run([tool, "encode", os.path.join(work, "fine.txt"), os.path.join(work, "no", "dir.lng")], env)
        if result.returncode == 0 or "cannot write" not in result.stderr:
            failures.append(f"encode into a missing folder: {result.returncode} {result.stderr!r}")
        # Whatever lies at the path is refused with a reason: the tool neither waits, nor reads without
        # end, nor aborts on an exception.
        hostile = os.path.join(work, "hostile")
        oversize = os.path.join(work, "oversize.txt")
        with open(oversize, "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        for name, make, reason in (
                ("directory", lambda p: os.mkdir(p), "not a regular file"),
                ("fifo", lambda p: os.mkfifo(p), "not a regular file"),
                ("dev_zero", lambda p: os.symlink("/dev/zero", p), "not a regular file"),
                ("oversize", lambda p: os.symlink(oversize, p), "larger than 16777216 bytes")):
            make(hostile)
            for command in ("check", "decode"):
                args = [tool, command, hostile] + (["-"] if command == "decode" else [])
                result = run(args, env)
                if result.returncode != 1 or f"{hostile}: cannot read the file: {reason}" not in result.stderr:
                    failures.append(f"{command} {name}: exit {result.returncode}, {result.stderr!r}")
            if os.path.isdir(hostile) and not os.path.islink(hostile):
                os.rmdir(hostile)
            else:
                os.unlink(hostile)

        # Two sources: each key one of them lacks is named, against the file that lacks it.
        pairs = (("1=a\n2=b\n", "1=x\n2=y\n", 0, ["the same 2 keys"]),
                 ("1=a\n2=b\n5=c\n", "2=y\n3=z\n", 1,
                  ["pair_b.txt: 2 keys missing: 1 5", "pair_a.txt: 1 key missing: 3"]),
                 ("1=a\n", "1=x\n1=y\n", 1, ["the key 1 repeats"]))
        for a, b, code, expected in pairs:
            for name, content in (("pair_a.txt", a), ("pair_b.txt", b)):
                with open(os.path.join(work, name), "w", encoding="utf-8") as f:
                    f.write(content)
            result = run([tool, "check", os.path.join(work, "pair_a.txt"), os.path.join(work, "pair_b.txt")], env)
            if result.returncode != code or not all(e in result.stdout + result.stderr for e in expected):
                failures.append(f"check pair {a!r} {b!r}: exit {result.returncode}, "
                                f"{result.stdout + result.stderr!r}")

        if run([tool], env).returncode != 2:
            failures.append("no arguments: usage exit code 2 expected")
        leftovers = [n for n in os.listdir(work) if n.startswith(".ixa-langtool")]
        if leftovers:
            failures.append(f"temporary files left behind: {leftovers}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for message in failures:
        print("FAIL:", message)
    print(f"{len(CASES) + 16 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
