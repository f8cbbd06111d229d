#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into tests/fuzz/<target>/.

A handful of meaningful files each, made here and now: the token-file and subject-name seeds are
encoded by hand below, the certificates and PFX files are made with the openssl command-line tool
(new keys on every run, so their bytes change), the language file is enciphered with openssl's two-key
Triple-DES under the built-in program key. Run it again after a format changes; the old seeds are
replaced.
"""

import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PFX_PASSWORD = "fuzz-Pfx-2468"  # the password pfx_fuzz.cpp reads with
PROGRAM_KEY = b"Qv7#Tk2p" + b"mX9$wL4r"  # the built-in key of text/settings.cpp


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def base64_seeds():
    write("base64", "plain", "SGVsbG8sIHdvcmxkIQ==")
    write("base64", "lines", "SGVs\r\nbG8s IHdv\ncmxk")
    write("base64", "unfinished", "QUJDRA")
    write("base64", "bom", b"\xef\xbb\xbfQUJD")
    write("base64", "padding-inside", "QQ==QUJD")
    write("base64", "high-bytes", b"QU\xc3\xa9JD\x80")


# --- language file


def des_ede(data):
    return openssl("enc", "-des-ede", "-e", "-K", PROGRAM_KEY.hex(), "-nopad", stdin=data)


def language_file(lines):
    clear = "\r\n".join(lines).encode("utf-16-le")
    clear += b"\0" * (-len(clear) % 8)
    return base64.b64encode(des_ede(clear))


def lang_file_seeds():
    write("lang_file", "small.lng", language_file(["1=Quản lý token", "2=Đổi mã PIN", "90=Tiếp tục"]))
    write("lang_file", "one-key.lng", language_file(["90="]))
    # The reader also takes its bytes as clear UTF-16 text.
    write("lang_file", "clear", "1=A\r\n90=B\r\n901=C".encode("utf-16-le"))
    write("lang_file", "clear-odd", "90=x".encode("utf-16-le") + b"\x41")
    write("lang_file", "wrapped.lng", language_file(["5=x"] * 12)[:40] + b"\n" + language_file(["5=x"] * 12)[40:])


# --- settings


def settings_seeds():
    write("settings", "general.ini", "[General]\nmiddleware=libixa_softtoken.so\nlanguage_file=/tmp/x.lng\n"
          "program_key1=Abcdefgh\nprogram_key2=12345678\nall_pages=yes\n")
    write("settings", "no-section.ini", "; comment\n# comment\n  default_pin = 0000 \r\ndefault_so_pin=\n")
    write("settings", "other-section.ini", "[Other]\nmiddleware=x\n[ General ]\nprogram_key1=short\n[\nall_pages=1\n")
    write("settings", "long-value.ini", "middleware=" + "m" * 4097 + "\nprogram_key2=" + "k" * 4097 + "\n")


# --- software token files


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def blob(b):
    return u32(len(b)) + b


def pin_record(version, set_=True, kdf=2, tries=(5, 5)):
    out = u8(1 if set_ else 0) + u8(tries[0]) + u8(tries[1])
    if not set_:
        return out + (b"" if version == 1 else u8(2)) + u64(0) + u32(0) + u32(0) + blob(b"") * 3
    if version == 2:
        out += u8(kdf)
    if version == 1 or kdf == 1:
        out += u32(1000)
    else:
        out += u64(1024) + u32(8) + u32(1)
    return out + blob(bytes(range(16))) + blob(bytes(32)) + blob(bytes(60))


def attributes(pairs):
    return u32(len(pairs)) + b"".join(u64(t) + blob(v) for t, v in pairs)


def token_body(version, initialized=True, objects=True):
    body = blob(b"FUZZ-0001") + blob("Token thử".encode()) + u8(1 if initialized else 0)
    body += u32(4) + u32(16) + u64(32768) + u64(32768) + u64(3) + u64(3)
    body += pin_record(version, initialized) + pin_record(version, initialized, tries=(10, 7))
    if not objects:
        return body + u32(0)
    public = u64(1) + u8(0) + attributes([(0x0, u64(1)), (0x3, b"cert"), (0x11, b"\x30\x03\x02\x01\x01")])
    private = u64(2) + u8(1) + attributes([]) + blob(bytes(28 + 40))
    return body + u32(2) + public + blob(b"") + private


def token_file(version, body):
    head = b"IXASTOKN" + u32(version) + u32(len(body)) + body
    return head + hashlib.sha256(head).digest()


def token_file_seeds():
    # The target takes its bytes as a body behind a good header (first byte modulo 3: the version less one)
    # and, as they are, as a whole file.
    write("token_file", "v3-body", b"\x02" + token_body(2))
    write("token_file", "v2-body", b"\x01" + token_body(2))
    write("token_file", "v1-body", b"\x00" + token_body(1))
    write("token_file", "blank-body", b"\x01" + token_body(2, initialized=False, objects=False))
    write("token_file", "v2.token", token_file(2, token_body(2)))
    write("token_file", "v1.token", token_file(1, token_body(1, objects=False)))


def token_journal_seeds():
    # The target takes its bytes as records behind a good header over its own token file (serial FUZZ-0001,
    # next uid 4, public objects 1 and 3), each record one length byte and that many bytes of change.
    head = blob(b"FUZZ-0001") + blob(b"Renamed") + u8(0) + u32(4) + u32(16) + u64(0) + u64(0) + u64(1)
    head += u64(8) + pin_record(2, set_=False) * 2
    put = u64(5) + u8(0) + attributes([(0x3, b"new object")]) + blob(b"")
    replace = u64(1) + u8(0) + attributes([(0x3, b"object 1, changed"), (0x11, b"value")]) + blob(b"")

    def records(*changes):
        return b"".join(u8(len(change)) + change for change in changes)

    write("token_journal", "head-put-remove", records(u8(1) + head + u8(2) + put, u8(3) + u64(3)))
    write("token_journal", "replace-clear", records(u8(2) + replace, u8(4), u8(2) + replace))
    write("token_journal", "unknown-uid", records(u8(3) + u64(2)))


def reader_table_seeds():
    header = "ixa-softtoken readers 1\n"
    write("reader_table", "empty", header)
    write("reader_table", "two", header + "0 TOKEN-A 12345\n3 tok_b 18446744073709551615\n")
    write("reader_table", "spaces", header + "  7\tX-1   42  \n")
    write("reader_table", "duplicate", header + "1 A 1\n2 A 2\n")


# --- DER names


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(chunk)
    return der(0x06, out)


def name(*rdns):
    return der(0x30, b"".join(der(0x31, b"".join(der(0x30, oid(o) + v) for o, v in rdn)) for rdn in rdns))


CN, O, C, UID, EMAIL = "2.5.4.3", "2.5.4.10", "2.5.4.6", "0.9.2342.19200300.100.1.1", "1.2.840.113549.1.9.1"


def subject_name_seeds():
    write("subject_name", "company.der", name([(C, der(0x13, b"VN"))], [(O, der(0x0C, "Công ty Mẫu".encode()))],
                                               [(CN, der(0x0C, "Công ty Mẫu - MST:0101234567".encode()))]))
    write("subject_name", "multi-valued.der", name([(CN, der(0x0C, b"A, B")), (UID, der(0x0C, b"MST:1"))]))
    write("subject_name", "string-types.der",
          name([(CN, der(0x1E, "Ánh \U0001F600".encode("utf-16-be")))], [(O, der(0x1C, "Ư".encode("utf-32-be")))],
               [(EMAIL, der(0x16, b"a@b.vn"))], [(CN, der(0x14, b"\xe9t\xe9"))]))
    write("subject_name", "odd-values.der",
          name([("1.2.3.4.5", der(0x04, b"\x00\xff"))], [(CN, der(0x02, b"\x01"))], [(CN, der(0x0C, b" \"q\" "))],
               [(CN, der(0x0C, b""))], [(CN, der(0x0C, b"nul\x00after"))]))
    write("subject_name", "bad-utf8.der", name([(CN, der(0x0C, b"\xc3\x28\xff\xed\xa0\x80"))]))


# --- certificates and PFX files


def certificate_and_pfx_seeds(work):
    def path(n):
        return os.path.join(work, n)

    openssl("req", "-x509", "-newkey", "rsa:1024", "-nodes", "-days", "30", "-subj", "/CN=Fuzz CA",
            "-keyout", path("ca.key"), "-out", path("ca.pem"))
    openssl("req", "-new", "-newkey", "rsa:1024", "-nodes", "-subj", "/C=VN/CN=Fuzz Person",
            "-keyout", path("rsa.key"), "-out", path("rsa.csr"))
    openssl("x509", "-req", "-in", path("rsa.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-set_serial", "7", "-days", "30", "-out", path("rsa.pem"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "30",
            "-subj", "/CN=Fuzz EC", "-keyout", path("ec.key"), "-out", path("ec.pem"))

    pem = open(path("rsa.pem"), "rb").read()
    cer = openssl("x509", "-in", path("rsa.pem"), "-outform", "DER")
    write("certificate_file", "der.cer", cer)
    write("certificate_file", "pem.cer", pem)
    write("certificate_file", "text-before.cer", b"Subject: CN=Fuzz Person\r\n" + pem.replace(b"\n", b"\r\n"))
    write("certificate_file", "end-only.cer", pem[pem.index(b"\n") + 1:])
    write("certificate_file", "not-a-certificate.cer", b"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")
    # The outline's folder also keeps the inputs its fuzzing found (rsa-negative-exponent.der and the
    # others): it is not emptied first, and only these three seeds are replaced.
    write("certificate_outline", "rsa.der", cer)
    write("certificate_outline", "ec.der", openssl("x509", "-in", path("ec.pem"), "-outform", "DER"))
    write("certificate_outline", "ca.der", openssl("x509", "-in", path("ca.pem"), "-outform", "DER"))

    password = "pass:" + PFX_PASSWORD

    def pfx(name, *args, key="rsa.key", cert="rsa.pem"):
        command = ["pkcs12", "-export", "-passout", password, "-out", path(name), *args]
        if key:
            command += ["-inkey", path(key)]
        if cert:
            command += ["-in", path(cert)]
        openssl(*command)
        write("pfx", name, open(path(name), "rb").read())

    pfx("rsa.pfx", "-certfile", path("ca.pem"), "-name", "Fuzz Person")
    # Without a MAC or encryption, the fuzzer can reach the bags inside.
    pfx("open.pfx", "-nomac", "-keypbe", "NONE", "-certpbe", "NONE")
    pfx("legacy.pfx", "-legacy")
    pfx("ec.pfx", key="ec.key", cert="ec.pem")
    pfx("key-only.pfx", "-nocerts", "-nomac", "-keypbe", "NONE", cert=None)
    pfx("ca-cert-only.pfx", "-nokeys", "-nomac", "-certpbe", "NONE", key=None, cert="ca.pem")


def uri_seeds():
    write("uri", "token", "pkcs11:token=Office%20Token;manufacturer=Ixa;model=v1;serial=0042")
    write("uri", "object", "pkcs11:serial=7D3A;object=K%E1%BA%BF%20to%C3%A1n;type=private;id=%01%FF")
    write("uri", "query", "pkcs11:slot-id=3;library-version=2.40;x-vendor=a&b?pin-value=1234&module-path=/x.so")
    write("uri", "broken", "pkcs11:token=%4;token=A#b")


def main():
    for target in ("base64", "lang_file", "settings", "token_file", "token_journal", "reader_table", "subject_name",
                   "certificate_file", "pfx", "uri"):
        shutil.rmtree(os.path.join(HERE, target), ignore_errors=True)
    base64_seeds()
    lang_file_seeds()
    settings_seeds()
    token_file_seeds()
    token_journal_seeds()
    reader_table_seeds()
    subject_name_seeds()
    uri_seeds()
    with tempfile.TemporaryDirectory() as work:
        certificate_and_pfx_seeds(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
