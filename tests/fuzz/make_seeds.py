#!/usr/bin/env python3
"""Writes the fuzzing seed corpus into seeds/: small gzip streams that are
valid, multi-member, truncated or corrupt, plus data that is not gzip.
The committed seeds came from this script; rerun it only to change them."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TEXT = b"gzpress seed: a line of text\r\nand 0x1a \x1a, NUL \x00, CR \r.\n" * 6


def member(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, 31, 8, strategy)
    return c.compress(data) + c.flush()


def with_header(flags, extra, data):
    """A member with header fields zlib's deflate does not write."""
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = raw.compress(data) + raw.flush()
    header = b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\x03" + extra
    if flags & 2:
        header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
    return header + body + struct.pack("<II", zlib.crc32(data), len(data))


def main():
    valid = member(TEXT)
    seeds = {
        "valid.gz": valid,
        "empty-content.gz": member(b""),
        "stored.gz": member(TEXT[:200], level=0),
        "huffman.gz": member(TEXT, 1, zlib.Z_HUFFMAN_ONLY),
        "rle.gz": member(b"a" * 300 + b"b" * 200, 6, zlib.Z_RLE),
        "two-members.gz": member(b"first\n") + member(b"second\n", 9),
        "trailing-garbage.gz": valid + b"garbage!",
        "trailing-zeros.gz": valid + b"\0" * 16,
        "name-comment-extra-hcrc.gz": with_header(
            0x1E, b"\x04\x00ab\x00\x00name\x00comment\x00", TEXT[:80]),
        "truncated-header.gz": valid[:7],
        "truncated-data.gz": valid[: len(valid) // 2],
        "truncated-trailer.gz": valid[:-3],
        "no-trailer-block-multiple.gz": member((TEXT * 100)[:32768])[:-8],
        "bad-crc.gz": valid[:-8] + bytes([valid[-8] ^ 1]) + valid[-7:],
        "bad-length.gz": valid[:-4] + bytes([valid[-4] ^ 1]) + valid[-3:],
        "bad-method.gz": valid[:2] + b"\x07" + valid[3:],
        "bad-block-type.gz": valid[:10] + bytes([valid[10] | 6]) + valid[11:],
        "not-gzip.txt": TEXT,
        "one-byte.bin": b"\x1f",
        "empty.bin": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(HERE, "seeds", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
