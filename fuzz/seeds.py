#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/<target>/ from the inputs of the
tests: the LZ vectors of tests/data/lzrw, argument and element packets,
record streams, regular expressions and filters of the unit tests, and
configuration files of every kind.  An archive written by qvsmaster (its
path as the first argument) adds archive seeds and the record streams held
in its data frames.  Seeds are named by their contents, so running this
again only adds what is new.

    fuzz/seeds.py [ARCHIVE...]
"""
import hashlib
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

NR_CLOSE, NR_KEEPALIVE, NR_EXECUTE = 5, 63, 64
NR_NOTOK, NR_OK, NR_EOFWR = 66, 67, 73


def seed(target, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pkt(code, body=b"", param=0, num=0):
    return struct.pack(">HHHH", code, param, num, len(body)) + body


def args(*words):
    return b"".join(w.encode() + b"\0" for w in words) + b"\0" * 10


def pairs(props):
    return b"".join(n.encode() + b"\0" + v.encode() + b"\0"
                    for n, v in props) + b"\0\0"


def lz():
    d = os.path.join(ROOT, "tests", "data", "lzrw")
    for name in sorted(os.listdir(d)):
        base, ext = os.path.splitext(name)
        if ext not in (".lz1", ".lz3"):
            continue
        data = open(os.path.join(d, name), "rb").read()
        room = os.path.getsize(os.path.join(d, base + ".in"))
        if room > 65535 + 65536 or len(data) > 8192:
            continue
        flags = (1 if ext == ".lz3" else 0) | (2 if room > 65535 else 0)
        seed("lz", bytes([flags]) + struct.pack(">H", room & 0xFFFF) + data)


def packet():
    streams = [
        pkt(NR_EXECUTE, args("LISTDIR")) + pkt(NR_OK, args("a", "bb", "ccc")),
        pkt(NR_KEEPALIVE) + pkt(NR_EXECUTE, args("RESTORE", "x" * 40)) +
        pkt(NR_CLOSE, param=34),
        pkt(NR_OK, b"\0" * 10, num=1) + pkt(NR_NOTOK, args("message"), 20),
        pkt(NR_OK, bytes(range(256))) + pkt(NR_EOFWR),
    ]
    for i, s in enumerate(streams):
        seed("packet", struct.pack("<I", 0x1B4E72C5 * (i + 1) & 0xFFFFFFFF) + s)


def plist():
    elem = pairs([("s_flloc", "/home"), ("n_det", "3"), ("s_fltr", "-type f")])
    seed("plist", b"\0" + pkt(NR_OK, elem))
    seed("plist", b"\0" + pkt(NR_OK, elem[:20]) + pkt(NR_OK, elem[20:]))
    seed("plist", b"\0" + pkt(NR_NOTOK, args("refused"), 20))
    rules = b""
    for src, dst in [(":/", ":/tmp/r"), ("h:/home", "h:/srv/home")]:
        rules += b"u_nwelm\0s_trcsrc\0" + src.encode() + b"\0s_trcdest\0" + \
            dst.encode() + b"\0"
    seed("plist", b"\1" + pkt(NR_OK, b"s_lprop\0v\0" + rules + b"\0"))


def fletcher(data):
    a = b = 0
    for c in data:
        a = (a + c) % 255
        b = (b + a) % 255
    return (b << 8) | a


class records:
    """A record stream written by hand, as the restore tests write them."""

    def __init__(self):
        self.data = b""
        self.start = 0

    def put(self, s):
        self.data += (s if isinstance(s, bytes) else s.encode()) + b"\0"

    def begin(self, t):
        self.start = len(self.data)
        self.put("s_abxvz_ftype")
        self.put(t)
        return self

    def prop(self, n, v):
        self.put(n)
        self.put(v)
        return self

    def block(self, code, raw):
        self.put("b_%02x" % code)
        self.put(str(len(raw) + 5))
        self.data += b"%05d" % len(raw) + raw
        return self

    def chunks(self, raw):
        self.put("u_bdata")
        for i in range(0, len(raw) + 1, 255):
            part = raw[i:i + 255]
            self.data += bytes([len(part)]) + part
        return self

    def end(self):
        self.put("n_cksum")
        self.put(str(fletcher(self.data[self.start:])))
        return self


def restore():
    base = [("s_host", ""), ("s_locat", "/d")]
    r = records()
    r.begin("S_IFDIR")
    for n, v in base[:1] + [("s_locat", "/"), ("s_cmpnt", "d"),
                            ("n_mode", "16877")]:
        r.prop(n, v)
    r.end()
    r.begin("S_IFREG")
    for n, v in base + [("s_cmpnt", "f"), ("n_mode", "33188"),
                        ("n_uid", "1000"), ("n_gid", "1000"),
                        ("n_mtime", "1700000000"), ("n_size", "11")]:
        r.prop(n, v)
    r.block(0, b"hello world").end()
    r.begin("S_IFLNK")
    for n, v in base + [("s_cmpnt", "l"), ("s_fslnk", "f")]:
        r.prop(n, v)
    r.end()
    r.begin("S_IFREG")
    for n, v in base + [("s_cmpnt", "h"), ("s_flink", "/d/f")]:
        r.prop(n, v)
    r.end()
    r.begin("S_IFIFO")
    for n, v in base + [("s_cmpnt", "p"), ("n_mode", "4516")]:
        r.prop(n, v)
    r.end()
    for mode, cut in [(91, 0), (91, 7), (27, 64), (155, 255)]:
        seed("restore", bytes([mode, cut]) + r.data)
    c = records().begin("S_IFREG")
    for n, v in base + [("s_cmpnt", "c"), ("n_size", "600")]:
        c.prop(n, v)
    c.chunks(bytes(range(256)) * 2 + b"x" * 88).prop("u_ftrnc", "").end()
    seed("restore", bytes([91, 0]) + c.data)
    o = records().begin("S_IFOBJ")
    for n, v in [("s_host", ""), ("s_locat", "zeb_objects:"),
                 ("s_cmpnt", "o"), ("s_objrst", "cat >/dev/null")]:
        o.prop(n, v)
    o.block(0, b"object bytes").end()
    seed("restore", bytes([91, 0]) + o.data)


def xreg():
    for p in ["abc", "^abc$", "a(b|c)*d", "(abc)$0", "(a)$0(b)$1", "[a-z]+",
              "[^0-9]?x", "x*", "(a*)*", "a|*b", "[z-a]", "abc\\", "^\\.?",
              "(([a-z]*)$1:)$2([0-9]+)$3"]:
        seed("xreg", p.encode() + b"\0abcd\0a:123\0zzz")
    # The key and tree lines.
    seed("xreg", b"^[ \t]*([A-Z_]+)$0[ \t]+(.*)$1$\0DES_CRYPT secret\0#x")


def filter_():
    for f in ["-type f", "-name *.c -o -name *.h", "-mtime +5 -type f -name "
              "*.txt", "-perm -644", "-size 12k", "-links +2", "-user root",
              "-group 0 -a -type d", "! ( -type d -o -inum 2 )",
              "-newer /", "-atime -2", "-name ?.? -o -name [b-c]*.dat"]:
        seed("filter", f.encode() + b"\0/dir/a.c")


def cipher():
    for flags in range(4):
        seed("cipher", bytes([flags]) + b"secret key\0" + bytes(range(40)))
    seed("cipher", b"\0k\0" + b"\x07" * 8)


def config():
    files = {
        0: "KDQ_MAXTCPWRITE 32768\nSTRIP_DOMAIN 1\nSHARE_MEM_SIZE 0x1000\n"
           "KDQDIR \"/opt/kdq\" # comment\n",
        1: "REPORT_LEVEL \"FULL\"\nKDQ_HOSTFILE \"/etc/qvs/hosts\"\n"
           "PRIORITY \"1,10\"\nLIST_EXCLUDED \"yes\"\n",
        2: "# service host user\nqvs h|host.example.com u\n"
           "RESTORE * root # all\n*\thost.example.com\t*\n",
        3: "h u qvs:backup:backup\nhost.example.com * RESTORE:root:root\n",
        4: "qvs bin/qvs -x \"quoted arg\"\nNOTES /opt/notes/bin/nagent a b c\n",
        5: "127.0.0.1 h localhost\n# comment\n10.0.0.2 host.example.com host "
           "alias2\n::1 ip6\n",
        6: "DES_CRYPT secret\nFISH_CRYPT k\n# comment\nANY_CRYPT x\n",
        7: "/home DES_CRYPT secret\n/ FISH_CRYPT other\n/homes NO_CRYPT\n",
        8: "{\n FILENAME \"/tmp/x\"\n}\n{\n DIRNAME \"/home/\"\n}\n",
    }
    for k, text in files.items():
        seed("config", bytes([k]) + text.encode())


def from_archive(path):
    data = open(path, "rb").read()
    if len(data) <= 64 * 1024:
        seed("archive", b"\0" + data)
        seed("archive", b"\1" + data)
    dsize = 32 if data[:8] == b"\x89QVSARC\n" else 16
    pos, stream = 8, b""
    while pos + 5 <= len(data):
        t = data[pos:pos + 1]
        n = struct.unpack(">I", data[pos + 1:pos + 5])[0]
        if t == b"D":
            stream += data[pos + 5:pos + 5 + n]
        pos += 5 + n + dsize
    if stream and len(stream) <= 64 * 1024:
        seed("restore", bytes([91, 0]) + stream)
        seed("restore", bytes([91, 100]) + stream)


def notes():
    lines = [
        "<OK>", "<ERROR>disk full", "<ARG>/tmp/qvsnotes-x/copy1.nsf",
        "<ARG><NOT_MODIFIED>", "<LIST>", "<LPROP>DIR", "<LVAL>Lotus_Notes:/",
        "<ELEM>", "<EPROP>NOM", "<EVAL>mail", "</ELEM>", "<ELEM>",
        "<EPROP>NOM", "<EVAL>names.nsf", "<EPROP>TYPE", "<EVAL>DB", "</ELEM>",
        "</LIST>",
    ]
    seed("notes", b"Lotus_Notes:/mail/user.nsf\0" +
         "\n".join(lines).encode() + b"\n")
    seed("notes", b"lotus_notes:\\a.b\\c.NSF/\0<LIST>\n<ELEM>\n<ERROR>x\n")
    seed("notes", b"Lotus_Notes:/x.nsf/y\0" + b"a" * 1100 + b"\n<OK>\n")


def main():
    lz()
    packet()
    plist()
    restore()
    xreg()
    filter_()
    cipher()
    config()
    notes()
    for a in sys.argv[1:]:
        from_archive(a)


if __name__ == "__main__":
    main()
