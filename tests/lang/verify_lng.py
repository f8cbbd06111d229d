#!/usr/bin/env python3
"""Checks the language file and the unlock code with tools that are not ours.

Triple-DES comes from the openssl command-line tool (des-ede: two-key EDE in ECB mode), Base64 from
Python's base64 module and the CRC from zlib. The program key is the test key in the environment
(IXA_PROGRAM_KEY1/2); the shipped file carries the built-in key, so for it the check is that our
tool, run without settings as the build runs it, turns it back into the source and encodes the
source into exactly the same bytes.
"""

import argparse
import base64
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

# Every key the program asks for.
REQUIRED_KEYS = {
    1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 26, 27, 28, 29, 30, 31, 32, 38, 39,
    50, 51, 52, 53, 54, 55, 56, 58, 59, 65, 67, 68, 69, 70, 71, 80, 81, 82, 83, 84, 86, 87, 88,
    89, 90, 91, 101, 102, 131, 150, 151, 154, 155, 156, 170, 207,
}
B64_ALPHABET = re.compile(rb"\A[A-Za-z0-9+/]*={0,2}\Z")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def read_source(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            line = line.rstrip("\r")
            if not line or line.startswith("#"):
                continue
            key, _, text = line.partition("=")
            entries.append((key, text))
    return entries


def key_hex(env):
    k1 = env["IXA_PROGRAM_KEY1"].encode("ascii")
    k2 = env["IXA_PROGRAM_KEY2"].encode("ascii")
    assert len(k1) == 8 and len(k2) == 8, "test keys must be 8 characters"
    return (k1 + k2).hex()


def openssl_des_ede(data, hexkey, decrypt):
    mode = "-d" if decrypt else "-e"
    result = subprocess.run(["openssl", "enc", "-des-ede", mode, "-K", hexkey, "-nopad"],
                            input=data, capture_output=True, check=True)
    return result.stdout


def lookup(clear, key):
    """The lookup of the program: first occurrence anywhere, value up to the first CR LF."""
    at = clear.find(key)
    if at < 0:
        return ""
    start = at + len(key)
    end = clear.find("\r\n", start)
    return clear[start:] if end < 0 else clear[start:end]


def check_source_rules(entries):
    keys = [int(k) for k, _ in entries]
    check(keys == sorted(set(keys)), "source keys are not unique and ascending")
    missing = REQUIRED_KEYS - set(keys)
    check(not missing, f"source lacks keys {sorted(missing)}")
    texts = dict((int(k), t) for k, t in entries)
    for key, text in texts.items():
        check(not re.search(r"[0-9]=", text), f"key {key}: a digit directly followed by '='")
    check(re.fullmatch(r"[^%]*%u[^%]*%u[^%]*", texts.get(51, "")) is not None,
          "key 51 must hold exactly two %u placeholders")
    for key in (54, 65, 67):
        check(texts.get(key, "").endswith(" "), f"key {key} must end with a blank before its number")
    check(texts.get(90, "") != "", "key 90 (caption of every message) is empty")


def check_enciphered(path, entries, hexkey):
    with open(path, "rb") as f:
        content = f.read()
    if not check(B64_ALPHABET.match(content) is not None,
                 f"{path}: not one unbroken Base64 text"):
        return
    cipher = base64.b64decode(content, validate=True)
    if not check(len(cipher) % 8 == 0 and cipher, f"{path}: not a whole number of 8-byte blocks"):
        return
    if hexkey is None:
        return
    clear_bytes = openssl_des_ede(cipher, hexkey, decrypt=True)
    text = clear_bytes.decode("utf-16-le")
    body = text.rstrip("\0")
    check(len(text) - len(body) < 4, f"{path}: more zero filler than the last block needs")
    check("\0" not in body, f"{path}: a zero character inside the text")
    lines = body.split("\r\n")
    expected = [f"{k}={t}" for k, t in entries]
    check(lines == expected, f"{path}: the deciphered lines differ from the source")
    for key, value in entries:
        check(lookup(body, key + "=") == value, f"{path}: the lookup of '{key}=' does not find its line")


def run_tool(args, env, **kwargs):
    return subprocess.run(args, env=env, capture_output=True, check=False, **kwargs)


def message_bytes(so_pin, challenge):
    units = (so_pin + "#" + challenge).encode("utf-16-le")
    out = bytearray()
    stopped = False
    for i in range(0, len(units), 2):
        unit = units[i] | units[i + 1] << 8
        stopped = stopped or unit > 0xFF
        out.append(0 if stopped else unit)
    return bytes(out)


def unlock_plaintext(so_pin, challenge):
    b = message_bytes(so_pin, challenge)
    n = len(b)
    crc = zlib.crc32(b) ^ 0xFFFFFFFF
    p = 8 - ((n + 4) % 8)
    return b + crc.to_bytes(4, "little") + bytes([p]) * p


def unlock_cases():
    rng = random.Random(20240423)
    alphabet = "0123456789ABCDEFabcdef#@!$%&*()-_=+ ~"
    cases = [
        ("12345678", "87654321"),
        ("Ixa@SoPin#2024!Token$Adm", "A1B2C3D4"),
        ("a", "b"),
        ("ab", "c"),
        ("P#N", "#"),
        ("so", "ab\u00ffc\u0100de"),
        ("Mật khẩu", "Mã ngẫu nhiên"),
        ("pin", "x\U0001F600y"),
        ("1" * 121, "2" * 121),
        ("1" * 121, "2" * 122),
    ]
    for _ in range(40):
        pin = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40)))
        challenge = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40)))
        cases.append((pin, challenge))
    return cases


def check_unlock_codes(probe, env, hexkey):
    cases = unlock_cases()
    stdin = "".join(f"{pin}\n{challenge}\n" for pin, challenge in cases).encode("utf-8")
    result = run_tool([probe], env, input=stdin)
    if not check(result.returncode == 0, f"unlock probe failed: {result.stderr.decode(errors='replace')}"):
        return
    codes = result.stdout.decode("ascii").split("\n")[:-1]
    if not check(len(codes) == len(cases), "unlock probe gave the wrong number of codes"):
        return
    plaintexts = []
    for pin, challenge in cases:
        n = len((pin + "#" + challenge).encode("utf-16-le")) // 2
        plaintexts.append(None if n > 243 else unlock_plaintext(pin, challenge))
    # ECB enciphers every block on its own, so one openssl run serves all cases.
    cipher = openssl_des_ede(b"".join(p for p in plaintexts if p), hexkey, decrypt=False)
    offset = 0
    for (pin, challenge), plain, code in zip(cases, plaintexts, codes):
        if plain is None:
            check(code == "TOO_LONG", f"a message over 243 units was not refused ({len(pin)}+{len(challenge)})")
            continue
        expected = base64.b64encode(cipher[offset:offset + len(plain)]).decode("ascii")
        offset += len(plain)
        check(code == expected, f"unlock code differs for SO PIN of {len(pin)} and challenge {challenge!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--langtool", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--built", required=True)
    args = parser.parse_args()

    if shutil.which("openssl") is None:
        print("openssl command-line tool missing")
        return 1
    work = tempfile.mkdtemp(prefix="ixa-verify-lng.")
    try:
        empty = os.path.join(work, "no-settings")
        os.mkdir(empty)
        clean = {k: v for k, v in os.environ.items() if not k.startswith("IXA_")}
        clean.update(XDG_CONFIG_HOME=empty, XDG_CONFIG_DIRS=empty, TMPDIR=work)
        test_env = dict(clean, IXA_PROGRAM_KEY1=os.environ["IXA_PROGRAM_KEY1"],
                        IXA_PROGRAM_KEY2=os.environ["IXA_PROGRAM_KEY2"])
        hexkey = key_hex(test_env)

        entries = read_source(args.source)
        check_source_rules(entries)

        # The format, deciphered independently, on a file enciphered with the test key.
        test_lng = os.path.join(work, "test.lng")
        result = run_tool([args.langtool, "encode", args.source, test_lng], test_env)
        if check(result.returncode == 0, f"encode failed: {result.stderr.decode(errors='replace')}"):
            check_enciphered(test_lng, entries, hexkey)

        # The shipped file: the same format, and exactly the encoding of the source.
        check_enciphered(args.built, entries, None)
        decoded = os.path.join(work, "decoded.txt")
        result = run_tool([args.langtool, "decode", args.built, decoded], clean)
        if check(result.returncode == 0, f"decode of the built file failed: {result.stderr.decode(errors='replace')}"):
            with open(decoded, encoding="utf-8") as f:
                check(f.read() == "".join(f"{k}={t}\n" for k, t in entries), "the built file differs from the source")
        again = os.path.join(work, "again.lng")
        result = run_tool([args.langtool, "encode", args.source, again], clean)
        if check(result.returncode == 0, "encode with the built-in key failed"):
            with open(again, "rb") as a, open(args.built, "rb") as b:
                check(a.read() == b.read(), "the built file is not the encoding of the source")

        check_unlock_codes(args.probe, test_env, hexkey)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for message in failures:
        print("FAIL:", message)
    print(f"verify_lng: {'failed' if failures else 'all checks passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
