#!/usr/bin/env python3
"""upgrade_transfer's case through the programs: a 64 KiB flash region in
256-byte pages at 115200 baud, confirmed mode, sent by `vireo-boot upgrade`
to `vireo-devsim --line-time` (which answers only after the bytes' time on a
real line). Runs vireo-boot.exe under wine on COM5 and the Linux vireo-boot on
the pty, and prints each transfer's time against the pure line time of the
bytes exchanged (10 bits a byte): the ratio.

The transfer's time runs from the log line "Flash sending..." to "Flash
sending is completed successfully...", stamped as each line arrives on the
pipe (the program flushes every line), so the programs' start-up and the
version exchange are left out, as in bench/upgrade_transfer.

Needs the builds and the wine prefix that scripts/test-windows.sh makes (it
registers COM5 as build/windows/ports/com5, which this script points at the
simulator's pty). Usage: python3 bench/windows_upgrade_transfer.py [RUNS]
"""

import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEVSIM = ROOT / "build/release/devsim/vireo-devsim"
LINUX_BOOT = ROOT / "build/release/cli/vireo-boot"
WIN_BOOT = ROOT / "build/windows/cli/vireo-boot.exe"
PREFIX = ROOT / "build/windows/wineprefix"
PORT_LINK = ROOT / "build/windows/ports/com5"

REGION_BYTES = 64 * 1024
PAGE_SIZE = 256
BAUD = 115200
FRAME = 7
PAGES = REGION_BYTES // PAGE_SIZE
LINE_SECONDS = PAGES * (FRAME + PAGE_SIZE + FRAME) * 10.0 / BAUD


def package():
    data = bytes((i * 31 + 7) & 0xFF for i in range(REGION_BYTES))
    body = struct.pack("<BBIII", 0x00, 5, PAGE_SIZE, 16, 256)
    body += struct.pack("<BI", 0x01, len(data)) + data
    return body + struct.pack("<BI", 0xFF, zlib.crc32(body) & 0xFFFFFFFF)


def start_device():
    sim = subprocess.Popen([str(DEVSIM), "--line-time", "--page-size", f"flash={PAGE_SIZE}", "--timeout-s", "60"],
                           stdout=subprocess.PIPE, text=True)
    return sim, sim.stdout.readline().strip()


def transfer_seconds(command, env=None):
    """Runs one upgrade; the time between the flash region's first and last log lines."""
    started = finished = None
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=env)
    for raw in proc.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\r\n")
        if line == "Flash sending...":
            started = time.monotonic()
        elif line == "Flash sending is completed successfully...":
            finished = time.monotonic()
    status = proc.wait(timeout=120)
    if status != 0 or started is None or finished is None:
        raise SystemExit(f"{command[0]}: the upgrade failed (exit status {status})")
    return finished - started


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    if not PORT_LINK.is_symlink():
        raise SystemExit("run scripts/test-windows.sh first: it registers COM5 in the wine prefix")
    env = dict(os.environ, WINEPREFIX=str(PREFIX), WINEDEBUG="-all",
               WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
    with tempfile.TemporaryDirectory() as tmp:
        fw = pathlib.Path(tmp) / "flash-64k.fw"
        fw.write_bytes(package())
        # A server of this session (not its own): it must not take a pty as
        # its controlling terminal.
        server = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            subprocess.run(["timeout", "120", "wine", "wineboot"], env=env, check=False,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            print(f"line time of the region: {LINE_SECONDS:.3f} s ({PAGES} pages of {PAGE_SIZE} bytes, "
                  f"{FRAME}-byte frames and answers, {BAUD} baud)")
            for name in ("Linux vireo-boot", "vireo-boot.exe under wine"):
                for _ in range(runs):
                    sim, pty = start_device()
                    try:
                        if name.startswith("Linux"):
                            command = [str(LINUX_BOOT), "upgrade", str(fw), "--port", pty, "--speed", str(BAUD)]
                        else:
                            tmp_link = PORT_LINK.with_name("com5.new")
                            tmp_link.unlink(missing_ok=True)
                            tmp_link.symlink_to(pty)
                            tmp_link.replace(PORT_LINK)
                            command = ["timeout", "120", "wine", str(WIN_BOOT), "upgrade", str(fw), "--port", "COM5",
                                       "--speed", str(BAUD)]
                        seconds = transfer_seconds(command, env)
                    finally:
                        sim.terminate()
                        sim.wait(timeout=10)
                    print(f"{name}: {seconds:.3f} s, ratio {seconds / LINE_SECONDS:.3f}")
        finally:
            subprocess.run(["timeout", "30", "wineserver", "-k"], env=env, check=False)
            subprocess.run(["timeout", "30", "wineserver", "-w"], env=env, check=False)
            server.wait(timeout=30)


if __name__ == "__main__":
    main()
