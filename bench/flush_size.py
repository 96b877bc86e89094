#!/usr/bin/env python3
"""What a flush costs when the write before it changes the file's size, against the same bytes
written in place: the emulated card's try-counter record after a 12,565-byte image (the
formatted card's), 52 bytes, fdatasync; and a right PIN's try as the card makes it, round after
round (the record written and flushed, then cut off again unflushed, so each flush also carries
the last cut). Rounds interleaved, medians.

usage: bench/flush_size.py [DIR] [ROUNDS]   (DIR defaults to $QV_BENCH_DIR or /tmp)
"""
import os
import statistics
import sys
import tempfile
import time

IMAGE = 12565
RECORD = 52


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    where = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QV_BENCH_DIR", "/tmp")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    grows, in_place, tries = [], [], []
    with tempfile.TemporaryDirectory(dir=where) as d:
        fd = os.open(os.path.join(d, "card.img"), os.O_RDWR | os.O_CREAT, 0o600)
        os.write(fd, bytes(IMAGE))
        os.fsync(fd)
        record = bytearray(RECORD)
        for _ in range(rounds):
            # The record written after the image (the file grows), then cut off again.
            t = time.perf_counter()
            os.pwrite(fd, record, IMAGE)
            os.fdatasync(fd)
            grows.append(time.perf_counter() - t)
            os.ftruncate(fd, IMAGE)
            # The same bytes where the file already holds a record.
            os.ftruncate(fd, IMAGE + RECORD)
            os.fdatasync(fd)
            record[0] ^= 1
            t = time.perf_counter()
            os.pwrite(fd, record, IMAGE)
            os.fdatasync(fd)
            in_place.append(time.perf_counter() - t)
            os.ftruncate(fd, IMAGE)
            os.fdatasync(fd)
            # Two right PINs' tries in a row: the second flush carries the first one's cut.
            for n in range(2):
                t = time.perf_counter()
                os.pwrite(fd, record, IMAGE)
                os.fdatasync(fd)
                os.ftruncate(fd, IMAGE)
                if n == 1:
                    tries.append(time.perf_counter() - t)
        os.close(fd)
    print("fdatasync after a %d-byte write that grows the file: %.0f us; in place: %.0f us; "
          "a right PIN's try after another (grow, flush, cut back): %.0f us (medians of %d, %s)"
          % (RECORD, statistics.median(grows) * 1e6, statistics.median(in_place) * 1e6,
             statistics.median(tries) * 1e6, rounds, where))
    return 0


if __name__ == "__main__":
    sys.exit(main())
