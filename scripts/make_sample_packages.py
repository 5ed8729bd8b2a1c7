#!/usr/bin/env python3
"""Writes the sample firmware packages kept in samples/.

example.fw   the 45-byte package of the format description: DeviceID 5, a flash
             record of 5 bytes (page size 128), an EEPROM record of 8 bytes
             (page size 16), no flash_rbf data (page size 256), CRC-32 trailer.
demo-v5.fw   a package for protocol version 5 with data in all three regions,
             for the demo: 6000 bytes of flash (47 pages of 128), 40 bytes of
             EEPROM (3 pages of 16) and 700 bytes of flash_rbf (3 pages of 256).

Record layout (little-endian): 00 header (DeviceID u8, three page sizes u32),
01/02/03 region (length L u32, then L rounded up to a multiple of 8 bytes),
FF trailer (CRC-32 of every byte before it).
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "..", "samples")


def header(device_id, flash, eeprom, rbf):
    return struct.pack("<BBIII", 0x00, device_id, flash, eeprom, rbf)


def region(kind, data, fill=b"\xff"):
    pad = (-len(data)) % 8
    return struct.pack("<BI", kind, len(data)) + data + fill * pad


def with_trailer(body):
    return body + struct.pack("<BI", 0xFF, zlib.crc32(body) & 0xFFFFFFFF)


def pattern(n, seed):
    # A reproducible byte pattern that does not repeat within a page.
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def main():
    os.makedirs(SAMPLES, exist_ok=True)
    example = with_trailer(
        header(5, 128, 16, 256)
        + region(0x01, bytes([0x0C, 0x94, 0x34, 0x00, 0x11]))
        + region(0x02, bytes(range(1, 9)))
    )
    assert len(example) == 45 and example[-4:] == bytes([0xFD, 0x99, 0xF0, 0xB8])
    demo = with_trailer(
        header(5, 128, 16, 256)
        + region(0x01, pattern(6000, 1))
        + region(0x02, pattern(40, 2))
        + region(0x03, pattern(700, 3))
    )
    for name, data in (("example.fw", example), ("demo-v5.fw", demo)):
        with open(os.path.join(SAMPLES, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
