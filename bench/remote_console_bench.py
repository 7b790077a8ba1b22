#!/usr/bin/env python3
"""Remote-console figures: a program printing 1 MB through the connector
socket to a loopback peer (bytes/s, beside a plain C writer of the same
bytes), and the IF/GOTO loop of run_peers.sh at the remote console against
the same loop headless. Usage: remote_console_bench.py KBASIC WRITER [RUNS]"""
import glob, os, subprocess, sys, tempfile, time

from loopback import tcp_pair

kbasic, writer = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
work = tempfile.mkdtemp()
TOTAL = 1_000_000
# 10000 lines of 98 characters, CR and LF: 1 MB.
PRINT_PROGRAM = ['10 A$="' + "X" * 98 + '"', "20 FOR I=1 TO 10000", "30 PRINT A$", "40 NEXT I"]
LOOP = ["10 I=0", "20 I=I+1", "30 IF I<2000000 THEN GOTO 20", "40 PRINT I"]


def read_until(sock, mark, counted=None):
    # The same loop as the C writer's receiver: 64 KB reads, each looked at
    # once (the mark may span two reads).
    tail = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("peer closed: %r" % tail)
        if counted is not None:
            counted[0] += len(chunk)
        if mark in chunk or mark in tail + chunk[:len(mark)]:
            return
        tail = chunk[-len(mark):]


def remote_task():
    ours, theirs = tcp_pair()
    fd = theirs.fileno()
    os.set_inheritable(fd, True)
    env = dict(os.environ, TERM="JKmcCon", KJSOCKHNDL="%x" % fd)
    p = subprocess.Popen([kbasic], cwd=work, env=env, pass_fds=(fd,), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs.close()
    ours.sendall(b"\r")
    read_until(ours, b"READY")
    return p, ours


def type_lines(sock, lines):
    for line in lines:
        sock.sendall(line.encode() + b"\r")
        read_until(sock, b">")


def on_cpu(pid):
    # Seconds on a CPU of all the task's threads (nanoseconds in schedstat).
    total = 0
    for name in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(name) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def remote_print():
    p, s = remote_task()
    type_lines(s, PRINT_PROGRAM)
    counted = [0]
    cpu = on_cpu(p.pid)
    t = time.perf_counter()
    s.sendall(b"RUN\r")
    read_until(s, b"READY", counted)
    dt = time.perf_counter() - t
    cpu = on_cpu(p.pid) - cpu
    s.close()
    p.wait()
    figures["pcpu"].append(cpu)
    figures["pshare"].append(cpu / dt)
    return counted[0] / dt


def c_writer():
    ours, theirs = tcp_pair()
    fd = theirs.fileno()
    os.set_inheritable(fd, True)
    p = subprocess.Popen([writer, str(fd), str(TOTAL)], pass_fds=(fd,))
    theirs.close()
    ours.recv(1)
    t = time.perf_counter()
    ours.sendall(b"R")
    got = 0
    while got < TOTAL:
        chunk = ours.recv(65536)
        if not chunk:
            break
        got += len(chunk)
    dt = time.perf_counter() - t
    p.wait()
    ours.close()
    return got / dt


def remote_loop():
    p, s = remote_task()
    type_lines(s, LOOP)
    cpu = on_cpu(p.pid)
    t = time.perf_counter()
    s.sendall(b"RUN\r")
    read_until(s, b"2000000")
    dt = time.perf_counter() - t
    figures["rcpu"].append(on_cpu(p.pid) - cpu)
    s.close()
    p.wait()
    return dt


def host_loop():
    # Headless: lines on a pipe, timed from RUN to the loop's result as at
    # the remote console.
    p = subprocess.Popen([kbasic], cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    out = os.fdopen(p.stdout.fileno(), "rb", buffering=0)
    p.stdin.write(("\n".join(LOOP) + "\nPRINT \"SET\"\n").encode())
    p.stdin.flush()
    seen = b""
    while b"SET" not in seen:
        seen += out.read(4096)
    cpu = on_cpu(p.pid)
    t = time.perf_counter()
    p.stdin.write(b"RUN\n")
    p.stdin.flush()
    while b"2000000" not in seen:
        seen = seen[-64:] + out.read(4096)
    dt = time.perf_counter() - t
    figures["hcpu"].append(on_cpu(p.pid) - cpu)
    p.stdin.close()
    p.wait()
    return dt


def spread(values):
    v = sorted(values)
    return v[len(v) // 2], v[0], v[-1]


def show(label, values, scale=1.0, unit=""):
    m, lo, hi = spread([x * scale for x in values])
    print("%-40s %8.3f%s  (%.3f-%.3f)" % (label, m, unit, lo, hi), flush=True)


# Interleaved rounds: every figure of a round is taken beside the others,
# so a change in the machine's load falls on all of them alike.
figures = {k: [] for k in ("print", "writer", "rloop", "hloop", "rcpu", "hcpu", "pcpu", "pshare")}
for _ in range(runs):
    figures["print"].append(remote_print())
    figures["writer"].append(c_writer())
    figures["rloop"].append(remote_loop())
    figures["hloop"].append(host_loop())

show("remote console print 1 MB, MB/s", figures["print"], 1e-6)
show("C writer, same bytes, MB/s", figures["writer"], 1e-6)
show("remote / C writer (per round)", [a / b for a, b in zip(figures["print"], figures["writer"])])
# Near 1: the print is the task's own work; far below: it waits.
show("print 1 MB, task on a CPU, ms", figures["pcpu"], 1e3)
show("print 1 MB, on a CPU / wall", figures["pshare"])
show("IF/GOTO loop remote console, s", figures["rloop"])
show("IF/GOTO loop headless host, s", figures["hloop"])
show("remote / host, wall (per round)", [a / b for a, b in zip(figures["rloop"], figures["hloop"])])
# CPU seconds of the task from RUN to the result, free of the machine's
# other load.
show("IF/GOTO loop CPU remote console, s", figures["rcpu"])
show("IF/GOTO loop CPU headless host, s", figures["hcpu"])
show("remote / host, CPU (per round)", [a / b for a, b in zip(figures["rcpu"], figures["hcpu"])])
