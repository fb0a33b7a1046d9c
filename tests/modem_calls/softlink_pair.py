#!/usr/bin/python3
"""Carries N random bytes each way through a soft-link pair of ports, as two
ordinary programs on the ptys would, and checks that both arrive intact.

Usage: softlink_pair.py PORT_A PORT_B [BYTES]
Exit status 0 when both directions arrived intact, 1 otherwise."""
import os
import sys
import threading

import serial


def main():
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) > 1 else 2
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 20
    a = serial.Serial(sys.argv[1], 115200, timeout=20)
    b = serial.Serial(sys.argv[2], 115200, timeout=20)
    # The ports take the programs' line settings (8 data bits) once their
    # opens have completed, which a soft link's open does when the link is
    # up (within 3 s): one 7-bit byte each way shows that both ends are up
    # with their settings in force.
    for port, other in ((a, b), (b, a)):
        port.write(b"S")
        if other.read(1) != b"S":
            print("the link did not come up")
            return 1
    data = {"a": os.urandom(n), "b": os.urandom(n)}
    got = {}

    def writer(port, payload):
        for i in range(0, len(payload), 4096):
            port.write(payload[i:i + 4096])

    def reader(port, key):
        buf = bytearray()
        while len(buf) < n:
            chunk = port.read(min(65536, n - len(buf)))
            if not chunk:
                break
            buf += chunk
        got[key] = bytes(buf)

    threads = [threading.Thread(target=writer, args=(a, data["a"])),
               threading.Thread(target=writer, args=(b, data["b"])),
               threading.Thread(target=reader, args=(b, "at_b")),
               threading.Thread(target=reader, args=(a, "at_a"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = got.get("at_b") == data["a"] and got.get("at_a") == data["b"]
    print("a->b %d of %d, b->a %d of %d: %s" % (len(got.get("at_b", b"")), n,
                                                len(got.get("at_a", b"")), n,
                                                "intact" if ok else "DAMAGED"))
    for name, sent, recv in (("a->b", data["a"], got.get("at_b", b"")),
                             ("b->a", data["b"], got.get("at_a", b""))):
        for i in range(min(len(sent), len(recv))):
            if sent[i] != recv[i]:
                print("%s: first difference at byte %d: sent %r, got %r" %
                      (name, i, sent[i:i + 8], recv[i:i + 8]))
                break
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
