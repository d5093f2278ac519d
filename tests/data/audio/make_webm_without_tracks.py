#!/usr/bin/env python3
"""Forges two WebM files that hold no track, byte by byte (no muxer needed):

- webm_no_tracks.webm: the EBML header and a segment of segment info alone,
  as a muxer writes a file from an Ogg Opus file of headers only;
- webm_empty_tracks.webm: the same with an empty Tracks element.

Run from anywhere: python3 tests/data/audio/make_webm_without_tracks.py
"""
import os
import struct


def element(element_id, body):
    """An element with a one-byte size (bodies here are under 127 bytes)."""
    assert len(body) < 127
    return element_id + bytes([0x80 | len(body)]) + body


def uint(element_id, value, width):
    return element(element_id, value.to_bytes(width, "big"))


def segment(body):
    """A segment with an 8-byte size, as muxers write it."""
    return b"\x18\x53\x80\x67" + struct.pack(">Q", len(body) | (0x01 << 56)) + body


# The EBML header of the existing WebM fixtures: "webm" at bytes 24 to 27,
# where the format is recognised.
ebml = element(b"\x1a\x45\xdf\xa3",
               uint(b"\x42\x86", 1, 1) + uint(b"\x42\xf7", 1, 1) + uint(b"\x42\xf2", 4, 1)
               + uint(b"\x42\xf3", 8, 1) + element(b"\x42\x82", b"webm") + uint(b"\x42\x87", 4, 1)
               + uint(b"\x42\x85", 2, 1))
assert ebml[24:28] == b"webm"

# Segment info: a timestamp scale of 1 ms and the muxing application.
info = element(b"\x15\x49\xa9\x66", uint(b"\x2a\xd7\xb1", 1000000, 3) + element(b"\x4d\x80", b"zv"))
tracks = element(b"\x16\x54\xae\x6b", b"")

here = os.path.dirname(os.path.abspath(__file__))
for name, body in (("webm_no_tracks.webm", info), ("webm_empty_tracks.webm", info + tracks)):
    data = ebml + segment(body)
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
    print(name, len(data), "bytes")
