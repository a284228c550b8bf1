"""Builders of LZMA2, .xz and .lzma inputs chunk by chunk, for decoder
tests that need chunk sequences no encoder writes.  The chunks come from
Python's raw LZMA2 encoder, so their LZMA data is real."""

import lzma
import struct
import zlib

# lc=3, lp=0, pb=2: the properties of every chunk the presets write.
PROPS = 3 + 2 * 45
DICT_PROP = 22  # an 8 MiB dictionary in an xz block header


def chunks(data, preset=6):
    """The chunks of data's raw LZMA2 encoding: a list of (control,
    uncompressed size, properties or None, payload)."""
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "preset": preset}])
    out, i = [], 0
    while raw[i] != 0:
        c = raw[i]
        if c < 0x80:
            size = (raw[i + 1] << 8 | raw[i + 2]) + 1
            out.append((c, size, None, raw[i + 3:i + 3 + size]))
            i += 3 + size
            continue
        usize = ((c & 0x1f) << 16 | raw[i + 1] << 8 | raw[i + 2]) + 1
        psize = (raw[i + 3] << 8 | raw[i + 4]) + 1
        j = i + 5
        props = None
        if c >= 0xc0:
            props, j = raw[j], j + 1
        out.append((c, usize, props, raw[j:j + psize]))
        i = j + psize
    return out


def chunk(reset, usize, payload, props=None):
    """An LZMA chunk: reset 0 (nothing) to 3 (dictionary, state and
    properties); props goes with reset 2 and 3."""
    head = bytes([0x80 | reset << 5 | (usize - 1) >> 16, (usize - 1) >> 8 & 0xff,
                  (usize - 1) & 0xff, (len(payload) - 1) >> 8, (len(payload) - 1) & 0xff])
    return head + (bytes([props]) if reset >= 2 else b"") + payload


def stored(data, dict_reset):
    """An uncompressed chunk (control 1 resets the dictionary, 2 not)."""
    return bytes([1 if dict_reset else 2, (len(data) - 1) >> 8, (len(data) - 1) & 0xff]) + data


def one_chunk(data):
    """data as one LZMA chunk that starts afresh: (usize, payload)."""
    (c, usize, props, payload), = chunks(data)
    assert c >= 0xe0 and props == PROPS and usize == len(data)
    return usize, payload


def _vli(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _pad4(b):
    return b + b"\0" * (-len(b) % 4)


def xz(lzma2, plain):
    """One xz stream, CRC-32 checked, of one block holding the LZMA2 data
    lzma2 (its end byte included) that decodes to plain."""
    flags = b"\0\x01"
    head = b"\xfd7zXZ\0" + flags + struct.pack("<I", zlib.crc32(flags))
    block_head = _pad4(b"\x02\x00\x21\x01" + bytes([DICT_PROP]))
    block_head += struct.pack("<I", zlib.crc32(block_head))
    block = block_head + _pad4(lzma2) + struct.pack("<I", zlib.crc32(plain))
    unpadded = len(block_head) + len(lzma2) + 4
    index = _pad4(b"\0" + _vli(1) + _vli(unpadded) + _vli(len(plain)))
    index += struct.pack("<I", zlib.crc32(index))
    backward = struct.pack("<I", len(index) // 4 - 1) + flags
    foot = struct.pack("<I", zlib.crc32(backward)) + backward + b"YZ"
    return head + block + index + foot


def lzma_alone(usize, payload):
    """A .lzma file stating its size, of one chunk's LZMA data (which ends
    without an end marker)."""
    return bytes([PROPS]) + struct.pack("<IQ", 1 << 23, usize) + payload
