#!/usr/bin/env python3
"""Python's datetime on the days bench_dates times: 100,000 consecutive days
from 1 January 1900 written as "DD-MON-YYYY HH:MI:SS" (fromordinal and
strftime) and read back (strptime and toordinal). Prints milliseconds per
100,000 conversions, the best of five runs."""
import datetime
import time

DAYS = 100000
FIRST = datetime.date(1900, 1, 1).toordinal()
FORMAT = "%d-%b-%Y %H:%M:%S"


def best(f):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def write():
    for d in range(DAYS):
        datetime.datetime.fromordinal(FIRST + d).strftime(FORMAT).upper()


TEXTS = [datetime.datetime.fromordinal(FIRST + d).strftime(FORMAT) for d in range(DAYS)]


def read():
    for t in TEXTS:
        datetime.datetime.strptime(t, FORMAT).toordinal()


print(f"python fromordinal+strftime: {best(write):8.1f} ms per {DAYS}")
print(f"python strptime+toordinal:   {best(read):8.1f} ms per {DAYS}")
