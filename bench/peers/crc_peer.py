#!/usr/bin/env python3
"""CRC-16/ARC over 64,000-byte strings with python3-crcmod's C extension:
the peer figure for BM_Crc in bench_checksums. Run with the system python3:
    /usr/bin/python3 bench/peers/crc_peer.py
"""
import random
import time

import crcmod.predefined

random.seed(64000)
data = bytes(random.randrange(256) for _ in range(64000))
crc = crcmod.predefined.mkCrcFun("crc-16")
assert crc(b"123456789") == 0xBB3D
rounds = 2000
start = time.perf_counter()
for _ in range(rounds):
    crc(data)
seconds = time.perf_counter() - start
print("crcmod crc-16: %.0f MB/s" % (rounds * len(data) / seconds / 1e6))
