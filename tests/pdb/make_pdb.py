#!/usr/bin/python3
"""Writes synthetic export databases and, beside each, the values the reader
must give, taken from this script's own inputs.

    make_pdb.py OUTDIR
    make_pdb.py --tracks OUT.pdb ID=PATH=TITLE ...

The second form writes one database holding just the given tracks (MP3 type),
for tests that serve a player's medium.

For every case NAME: OUTDIR/NAME.pdb and OUTDIR/NAME.json, the latter either
{"error": text} or {"tracks": [...], "nodes": [...], "entries": [...]}.
"""

import json
import os
import struct
import sys

HEAP = 40


def short_str(text):
    body = text.encode() if isinstance(text, str) else text
    return bytes([((len(body) + 1) * 2) + 1]) + body


def long_str(kind, body, n=None):
    if n is None:
        n = len(body) + 4
    return bytes([kind]) + struct.pack("<H", n) + b"\0" + body


class Page:
    def __init__(self, size, next_page=0, flags=0):
        self.size, self.next_page, self.flags = size, next_page, flags
        self.heap = bytearray()
        self.slots = []  # (heap offset, present)
        self.pokes = []  # (page offset, bytes) written last

    def add_row(self, data, present=True):
        off = len(self.heap)
        self.heap += data
        while len(self.heap) % 4:
            self.heap += b"\0"
        self.slots.append((off, present))
        return off

    def add_slot(self, off, present=True):
        self.slots.append((off, present))

    def build(self):
        p = bytearray(self.size)
        struct.pack_into("<I", p, 12, self.next_page)
        count = len(self.slots)
        p[24] = count & 0xFF
        p[25] = (count >> 8) & 0x1F
        p[27] = self.flags
        index_bytes = 36 * ((count + 15) // 16)
        assert HEAP + len(self.heap) <= self.size - index_bytes, "page heap overflows its row index"
        p[HEAP:HEAP + len(self.heap)] = self.heap
        for g in range((count + 15) // 16):
            e = self.size - 36 * g
            group = self.slots[16 * g:16 * g + 16]
            flags = 0
            for j, (off, present) in enumerate(group):
                struct.pack_into("<H", p, e - 6 - 2 * j, off)
                if present:
                    flags |= 1 << j
            struct.pack_into("<H", p, e - 4, flags)
        for off, data in self.pokes:
            p[off:off + len(data)] = data
        assert len(p) == self.size
        return bytes(p)


def track_row(tid, ftype, title, path, raw_title=None, raw_path=None):
    """A track row with its title and path strings placed right after the row."""
    row = bytearray(136)
    struct.pack_into("<I", row, 0x48, tid)
    struct.pack_into("<H", row, 0x5A, ftype)
    t = raw_title if raw_title is not None else short_str(title)
    pth = raw_path if raw_path is not None else long_str(0x40, path.encode())
    struct.pack_into("<H", row, 0x5E + 2 * 17, 136)
    struct.pack_into("<H", row, 0x5E + 2 * 20, 136 + len(t))
    return bytes(row) + t + pth


def node_row(parent, sort, nid, folder, name):
    return struct.pack("<IIIII", parent, 0, sort, nid, 1 if folder else 0) + short_str(name)


def entry_row(index, track, playlist):
    return struct.pack("<III", index, track, playlist)


def database(page_size, tables, pages, num_tables=None):
    """tables: (type, first, last); pages: {index: Page}; page 0 is the header."""
    count = max(pages) + 1 if pages else 1
    out = bytearray(page_size * count)
    struct.pack_into("<II", out, 4, page_size, len(tables) if num_tables is None else num_tables)
    for k, (ttype, first, last) in enumerate(tables):
        struct.pack_into("<IIII", out, 28 + 16 * k, ttype, 0, first, last)
    for idx, page in pages.items():
        out[idx * page_size:(idx + 1) * page_size] = page.build()
    return bytes(out)


def track(tid, title, path, ftype):
    return {"id": tid, "title": title, "path": path, "file_type": ftype}


CASES = {}


def case(name, data, expect):
    CASES[name] = (data, expect)


def header_cases():
    case("too_short", bytes(43), {"error": "PDB too short: 43 bytes"})
    ok = bytearray(44)
    struct.pack_into("<I", ok, 4, 4096)
    case("empty_44", bytes(ok), {"tracks": [], "nodes": [], "entries": []})
    for size in (0, 15, 65537):
        bad = bytearray(44)
        struct.pack_into("<I", bad, 4, size)
        case("page_size_%d" % size, bytes(bad), {"error": "invalid page size: %d" % size})
    big = bytearray(44)
    struct.pack_into("<I", big, 4, 65536)
    case("page_size_65536", bytes(big), {"tracks": [], "nodes": [], "entries": []})
    # 50 tables announced in 100 bytes: the 4 entries that fit are read (all
    # point at pages past the file), the rest are not.
    many = bytearray(100)
    struct.pack_into("<II", many, 4, 4096, 50)
    case("tables_overcount", bytes(many), {"tracks": [], "nodes": [], "entries": [], "directory_entries": 4})


def main_case():
    ps = 4096
    tracks = {}
    p1 = Page(ps, next_page=2)
    kinds = [
        # (title raw string, expected title)
        (short_str("abc"), "abc"),
        (short_str(b"a\0c"), "a"),
        (b"\x03", ""),
        (long_str(0x40, b"Long ASCII"), "Long ASCII"),
        (long_str(0x90, "Zoë 日本".encode("utf-16-le")), "Zoë 日本"),
        (long_str(0x10, "Big endian".encode("utf-16-be")), "Big endian"),
        (long_str(0x20, "Ünïcode 8".encode()), "Ünïcode 8"),
        (long_str(0x20, b"\xffA\0\0"), "\ufffdA"),
        (long_str(0x00, b"plain\0rest"), "plain"),
        (long_str(0x40, b"", n=3), ""),
        (long_str(0x40, b"", n=4), ""),
        # Length 10 counts the header: 6 body bytes, 3 code units, and the
        # next string's kind byte is not taken.
        (long_str(0x90, "abc".encode("utf-16-le"), n=10), "abc"),
    ]
    types = [(1, "MP3"), (0, "Unknown"), (3, "0x3"), (12, "AIFF"), (256, "0x100"), (4, "M4A"), (5, "FLAC"),
             (11, "WAV")]
    tid = 100
    for i, (raw, expected) in enumerate(kinds):
        code, name = types[i % len(types)]
        path = "/Contents/K%d/track %d.mp3" % (i, i)
        p1.add_row(track_row(tid, code, None, path, raw_title=raw))
        tracks[tid] = track(tid, expected, path, name)
        tid += 1
    # Paths in every long form, each followed directly by more bytes.
    p1.add_row(track_row(200, 5, "utf16 path", None, raw_path=long_str(0x90, "/Contents/ü.flac".encode("utf-16-le"))))
    tracks[200] = track(200, "utf16 path", "/Contents/ü.flac", "FLAC")
    p1.add_row(track_row(201, 11, "utf8 path", None, raw_path=long_str(0x20, "/Contents/é.wav".encode()) + b"XYZ"))
    tracks[201] = track(201, "utf8 path", "/Contents/é.wav", "WAV")
    # Id 0 is passed over; a duplicate id keeps the row read later.
    p1.add_row(track_row(0, 1, "zero", "/zero.mp3"))
    p1.add_row(track_row(7, 1, "first seven", "/7a.mp3"))
    # A cleared presence bit hides a valid row.
    p1.add_row(track_row(300, 1, "hidden", "/hidden.mp3"), present=False)

    # Page 2 is flagged as holding no rows: its rows are not read, its link is followed.
    p2 = Page(ps, next_page=3, flags=0x40)
    p2.add_row(track_row(400, 1, "flagged", "/flagged.mp3"))

    # Page 3: 17 slots, two row groups; the 17th is slot 0 of the second group.
    p3 = Page(ps, next_page=4)
    for k in range(16):
        p3.add_row(track_row(500 + k, 1, "g%d" % k, "/g%d.mp3" % k, raw_path=short_str("/g%d.mp3" % k)))
        tracks[500 + k] = track(500 + k, "g%d" % k, "/g%d.mp3" % k, "MP3")
    p3.add_row(track_row(7, 4, "second seven", "/7b.m4a", raw_path=short_str("/7b.m4a")))
    tracks[7] = track(7, "second seven", "/7b.m4a", "M4A")

    # Page 4 (the table's last page): a row that fits 98 bytes but not 136, and
    # a string cut at the page end.
    p4 = Page(ps, next_page=7)
    cut_text = b"cut at the end"
    row = bytearray(136)
    struct.pack_into("<I", row, 0x48, 600)
    struct.pack_into("<H", row, 0x5A, 1)
    s = ps - 6 - 4 - len(cut_text)  # body ends where the row index (slot offsets of 0) starts
    struct.pack_into("<H", row, 0x5E + 2 * 17, s - HEAP)
    struct.pack_into("<H", row, 0x5E + 2 * 20, 0)
    p4.add_row(bytes(row))
    p4.pokes.append((s, long_str(0x40, cut_text, n=500)))
    tracks[600] = track(600, "cut at the end", "", "MP3")
    p7 = Page(ps, next_page=99)
    near_end = ps - 100
    p7.add_slot(near_end - HEAP)
    p7.pokes.append((near_end + 0x48, struct.pack("<I", 601)))
    p7.pokes.append((near_end + 0x5A, struct.pack("<H", 12)))
    tracks[601] = track(601, "", "", "AIFF")

    # Playlist tree and entries.
    nodes = [(0, 1, 10, True, "Folder"), (10, 1, 11, False, "Warm-up"), (10, 2, 12, False, "Peak")]
    p5 = Page(ps, next_page=0)
    for n in nodes:
        p5.add_row(node_row(*n))
    entries = [(1, 100, 11), (2, 7, 11), (1, 500, 12)]
    p6 = Page(ps, next_page=0)
    for e in entries:
        p6.add_row(entry_row(*e))

    data = database(ps, [(0, 1, 7), (5, 9, 9), (7, 5, 5), (8, 6, 6)],
                    {1: p1, 2: p2, 3: p3, 4: p4, 5: p5, 6: p6, 7: p7})
    case("main", data, {
        "tracks": sorted(tracks.values(), key=lambda t: t["id"]),
        "nodes": [{"id": n[2], "parent_id": n[0], "sort_order": n[1], "is_folder": n[3], "name": n[4]} for n in nodes],
        "entries": [{"entry_index": e[0], "track_id": e[1], "playlist_id": e[2]} for e in entries],
    })


def chain_cases():
    ps = 512
    # 1 -> 2 -> 1: each page read once, no error.
    a = Page(ps, next_page=2)
    a.add_row(track_row(1, 1, "one", "/1.mp3"))
    b = Page(ps, next_page=1)
    b.add_row(track_row(2, 1, "two", "/2.mp3"))
    case("chain_loop", database(ps, [(0, 1, 77)], {1: a, 2: b}),
         {"tracks": [track(1, "one", "/1.mp3", "MP3"), track(2, "two", "/2.mp3", "MP3")], "nodes": [], "entries": []})
    # A chain that runs past the file, and a first page partly beyond its end.
    c = Page(ps, next_page=40)
    c.add_row(track_row(3, 1, "three", "/3.mp3"))
    data = database(ps, [(0, 1, 50), (0, 2, 2)], {1: c, 2: Page(ps)})
    data = data[:ps * 2 + 100]
    case("chain_past_end", data, {"tracks": [track(3, "three", "/3.mp3", "MP3")], "nodes": [], "entries": []})
    # A flagged last page ends the walk there.
    d = Page(ps, next_page=1, flags=0x40)
    d.add_row(track_row(4, 1, "four", "/4.mp3"))
    case("flagged_last", database(ps, [(0, 1, 1)], {1: d}), {"tracks": [], "nodes": [], "entries": []})


def crafted_cases():
    """Inputs that would cost out of proportion to their size if read as they say."""
    ps = 512
    # Two entries of one table type: only the first is walked.
    a = Page(ps)
    a.add_row(entry_row(1, 10, 100))
    b = Page(ps)
    b.add_row(entry_row(2, 20, 200))
    case("repeated_type", database(ps, [(8, 1, 1), (8, 2, 2)], {1: a, 2: b}),
         {"tracks": [], "nodes": [], "entries": [{"entry_index": 1, "track_id": 10, "playlist_id": 100}]})
    # The playlist tree names a page the entry table has read: it is not read again.
    c = Page(ps, next_page=2)
    c.add_row(entry_row(3, 30, 300))
    d = Page(ps)
    d.add_row(entry_row(4, 40, 400))
    case("shared_page", database(ps, [(8, 1, 2), (7, 2, 2), (0, 1, 1)], {1: c, 2: d}),
         {"tracks": [], "nodes": [], "entries": [{"entry_index": 3, "track_id": 30, "playlist_id": 300},
                                                 {"entry_index": 4, "track_id": 40, "playlist_id": 400}]})
    # 40 slots naming one 12-byte row: a 512-byte page holds (512 - 40) / 12 = 39 such rows.
    e = Page(ps)
    e.add_row(entry_row(5, 50, 500))
    for _ in range(39):
        e.add_slot(0)
    case("row_cap", database(ps, [(8, 1, 1)], {1: e}),
         {"tracks": [], "nodes": [], "entries": [{"entry_index": 5, "track_id": 50, "playlist_id": 500}] * 39})
    # Five slots naming one tree row with a 200-byte name: the page's 512 bytes
    # decode two of them; the others give empty names.
    f = Page(ps)
    name = "n" * 196
    f.add_row(struct.pack("<IIIII", 0, 0, 1, 9, 0) + long_str(0x40, name.encode()))
    for _ in range(4):
        f.add_slot(0)
    node = {"id": 9, "parent_id": 0, "sort_order": 1, "is_folder": False}
    case("string_budget", database(ps, [(7, 1, 1)], {1: f}),
         {"tracks": [], "nodes": [dict(node, name=name)] * 2 + [dict(node, name="")] * 3, "entries": []})


def tracks_database(out, entries):
    ps = 4096
    page = Page(ps)
    for entry in entries:
        tid, path, title = entry.split("=", 2)
        page.add_row(track_row(int(tid), 1, title, path))
    with open(out, "wb") as f:
        f.write(database(ps, [(0, 1, 1)], {1: page}))


def main():
    if sys.argv[1] == "--tracks":
        tracks_database(sys.argv[2], sys.argv[3:])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    header_cases()
    main_case()
    chain_cases()
    crafted_cases()
    for name, (data, expect) in CASES.items():
        with open(os.path.join(out, name + ".pdb"), "wb") as f:
            f.write(data)
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(expect, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
