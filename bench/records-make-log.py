#!/usr/bin/env python3
"""Writes a board log of N records as a busy line's stations write them
(JSON lines, or CSV when the name ends in .csv): 4 stations of 8 ports each,
a board every few seconds, one in 25 failed, a few interrupted; about 700
bytes a record. Oldest first, as the log is written.

    records-make-log.py N FILE
"""
import csv, datetime, hashlib, json, random, sys, uuid

FIELDS = ["time", "station", "operator", "tool_version", "command", "port", "device", "usb_vendor_id",
          "usb_product_id", "usb_serial", "file", "file_sha256", "file_crc32", "device_id", "protocol_version",
          "outcome", "exit", "last_log_line", "regions_sent", "regions", "failed_answers", "seconds", "board",
          "answer_latency_median_ms", "signature_key_id", "signature_comment", "record_id", "serial",
          "serial_counter", "machine_id", "failure_kind", "failure_region", "failure_page", "failure_attempts"]
KINDS = ["page_attempts", "no_answer", "verify_mismatch", "port_lost"]

def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(32)
    packages = [("app-v5.2.%d.fw" % n, hashlib.sha256(b"pkg%d" % n).hexdigest(),
                 "%08x" % rng.getrandbits(32)) for n in range(3)]
    machines = [uuid.UUID(int=rng.getrandbits(128)).hex for _ in range(4)]
    start = datetime.datetime(2026, 1, 5, 6, 0, 0, tzinfo=datetime.timezone.utc)
    as_csv = path.endswith(".csv")
    out = open(path, "w", newline="", encoding="utf-8")
    writer = csv.writer(out, lineterminator="\r\n") if as_csv else None
    if writer: writer.writerow(FIELDS)
    at = 0.0
    for n in range(count):
        at += rng.uniform(0.5, 2.5)
        station = n % 4
        port = rng.randrange(8)
        file, sha, crc = packages[(n * 3) // count]
        roll = rng.random()
        outcome = "passed" if roll > 0.045 else "interrupted" if roll < 0.005 else "failed"
        seconds = round(rng.uniform(18, 40), 3)
        failure = None
        if outcome != "passed":
            failure = {"kind": rng.choice(KINDS), "region": "application", "page": rng.randrange(200),
                       "attempts": ["page %d: no answer" % p for p in range(2)],
                       "line": "page 117 of region application: no answer after 3 attempts"}
        time = (start + datetime.timedelta(seconds=at)).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        r = {"time": time, "station": "line3-st%d" % (station + 1), "operator": "Ann Kowalska",
             "tool_version": "1.4.0", "command": "upgrade", "port": "/dev/ttyUSB%d" % port,
             "device": "usb-FTDI_A%05d" % (station * 8 + port),
             "usb_vendor_id": "0403", "usb_product_id": "6001", "usb_serial": "A%05d" % (station * 8 + port),
             "file": file, "file_sha256": sha, "file_crc32": crc, "device_id": 17, "protocol_version": 3,
             "outcome": outcome, "exit": 0 if outcome == "passed" else 1,
             "last_log_line": "Upgrade finished: 3 regions, 412 pages" if outcome == "passed" else failure["line"],
             "regions_sent": 3 if outcome == "passed" else 1, "regions": 3, "failed_answers": rng.randrange(3),
             "seconds": seconds, "board": n // 32 + 1, "answer_latency_median_ms": round(rng.uniform(2, 9), 3),
             "signature_key_id": "5f1c2a9e0b7d4c33", "signature_comment": "line 3 release key",
             "record_id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
             "serial": "VB-%08d" % (20000000 + n) if outcome == "passed" else "",
             "serial_counter": "line3", "machine_id": machines[station]}
        if writer:
            f = failure or {}
            writer.writerow([r[k] for k in FIELDS[:30]] +
                            [f.get("kind", ""), f.get("region", ""), f.get("page", ""),
                             " | ".join(f.get("attempts", []))])
        else:
            r["failure"] = failure
            out.write(json.dumps(r, separators=(",", ":"), ensure_ascii=False) + "\n")
    out.close()

main()
