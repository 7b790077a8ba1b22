#!/usr/bin/env python3
"""What one fdatasync costs on this disk by how the file got its blocks.

Each case makes a file of 8 MiB, syncs it and lets the disk settle, then
writes 100 bytes into a new block of each of its regions (as a COMMIT's
appended records and keys do) and times the fdatasync that follows. Blocks
given by fallocate are unwritten extents until their first sync, which then
also commits the conversion to the file system's journal; blocks whose
zeros were written need only the data and the disk's flush.

Usage: bench/sync_cost_probe.py [directory] [--syncs N]
(the directory should be on the disk the data files live on; default .)
"""
import os
import statistics
import sys
import time

SIZE = 8 << 20
REGIONS = {"1 region": [0], "3 regions": [0, SIZE // 3, 2 * SIZE // 3]}


def written(fd):
    os.pwrite(fd, bytes(SIZE), 0)


def fallocated(fd):
    os.posix_fallocate(fd, 0, SIZE)


PREPARE = {"written zeros": written, "fallocate": fallocated}


def measure(directory, prepare, starts, syncs):
    path = os.path.join(directory, "sync_cost_probe.tmp")
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        prepare(fd)
        os.fsync(fd)
        time.sleep(1)  # the writeback of the preparation out of the way
        took = []
        for i in range(syncs):
            for start in starts:
                os.pwrite(fd, b"x" * 100, start + i * 4096)
            t = time.perf_counter()
            os.fdatasync(fd)
            took.append((time.perf_counter() - t) * 1e3)
        return took
    finally:
        os.close(fd)
        os.unlink(path)


def main():
    args = sys.argv[1:]
    syncs = 300
    if "--syncs" in args:
        i = args.index("--syncs")
        syncs = int(args[i + 1])
        del args[i:i + 2]
    directory = args[0] if args else "."
    # Each region needs a new block for every sync.
    syncs = min(syncs, SIZE // 3 // 4096)
    print(f"fdatasync after 100-byte writes, {syncs} syncs, ms: median [10th-90th percentile]")
    for region, starts in REGIONS.items():
        for name, prepare in PREPARE.items():
            took = sorted(measure(directory, prepare, starts, syncs))
            print(f"  {region:<10} {name:<14} {statistics.median(took):6.3f} "
                  f"[{took[len(took) // 10]:.3f}-{took[len(took) * 9 // 10]:.3f}]")


if __name__ == "__main__":
    main()
