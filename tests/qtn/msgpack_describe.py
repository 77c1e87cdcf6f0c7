#!/usr/bin/python3
"""Describes QTN datagrams with an independent MessagePack reader (python3-msgpack).

Input (file named on the command line, or stdin): records of a 4-byte big-endian
length followed by one datagram. Output: one line per datagram,

    <type byte> <value>

where maps keep their key order and every scalar names its MessagePack form:
    {"Key": value, ...}   map with str keys (a non-str key is shown by its form)
    [a, b]                array
    int(5)#1              integer and its encoded size in bytes (1 = fixint, 2 = uint 8, ...)
    f64(1.0) / f32(0.5)   float 64 / float 32
    str("text")           str
    bin(3:616263)         bin with length and hex (hex left out beyond 40 bytes)
    true / false / nil
Bytes after the value are reported as "trailing N".

Chunk datagrams (type 5) are also reassembled by Hash; when a set is complete a
line "payload <Type> sha-ok|sha-bad <value>" follows, where sha-ok means the
Hash is the first 16 bytes of the SHA-256 of the joined Data in lowercase hex.
"""

import hashlib
import json
import struct
import sys

import msgpack


class Map(list):
    """A map as its (key, value) pairs, in the order they were read."""


def walk(unp, obj):
    if isinstance(obj, Map):
        unp.read_map_header()
        parts = []
        for k, v in obj:
            key = walk(unp, k)
            if key.startswith("str("):
                key = key[4:-1]  # a str key shows as its quoted text
            parts.append(key + ": " + walk(unp, v))
        return "{" + ", ".join(parts) + "}"
    if isinstance(obj, list):
        unp.read_array_header()
        return "[" + ", ".join(walk(unp, e) for e in obj) + "]"
    start = unp.tell()
    value = unp.unpack()
    size = unp.tell() - start
    if value is None:
        return "nil"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return "int(%d)#%d" % (value, size)
    if isinstance(value, float):
        if size == 9:
            return "f64(%r)" % value
        if size == 5:
            return "f32(%r)" % value
        return "float?(%r)#%d" % (value, size)
    if isinstance(value, str):
        return "str(%s)" % json.dumps(value, ensure_ascii=False)
    if isinstance(value, bytes):
        if len(value) <= 40:
            return "bin(%d:%s)" % (len(value), value.hex())
        return "bin(%d)" % len(value)
    return "other(%r)" % (value,)


def describe_value(body):
    structure = msgpack.Unpacker(raw=False, object_pairs_hook=Map, strict_map_key=False)
    structure.feed(body)
    obj = structure.unpack()
    end = structure.tell()
    unp = msgpack.Unpacker(raw=False, strict_map_key=False)
    unp.feed(body)
    text = walk(unp, obj)
    if end != len(body):
        text += " trailing %d" % (len(body) - end)
    return text


def describe(dgram):
    if not dgram:
        return "empty"
    return "%d %s" % (dgram[0], describe_value(dgram[1:]))


class Reassembly:
    def __init__(self):
        self.sets = {}

    def add(self, dgram):
        """The payload line when this chunk completes its set, else None."""
        chunk = msgpack.unpackb(dgram[1:], raw=False)
        key = bytes(chunk["Hash"])
        entry = self.sets.setdefault(key, {"type": chunk["Type"], "n": chunk["TotalPackets"], "parts": {}})
        entry["parts"][chunk["Order"]] = bytes(chunk["Data"])
        if len(entry["parts"]) < entry["n"]:
            return None
        del self.sets[key]
        payload = b"".join(entry["parts"][i] for i in sorted(entry["parts"]))
        ok = hashlib.sha256(payload).digest()[:16].hex().encode() == key
        return "payload %s %s %s" % (entry["type"], "sha-ok" if ok else "sha-bad", describe_value(payload))


def main():
    data = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
    pos = 0
    chunks = Reassembly()
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        dgram = data[pos:pos + n]
        pos += n
        print(describe(dgram))
        if dgram and dgram[0] == 5:
            line = chunks.add(dgram)
            if line:
                print(line)


if __name__ == "__main__":
    main()
