"""A connected loopback TCP pair for the remote-console benchmarks: the
side kept and the side handed to the task."""
import socket


def tcp_pair():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    theirs = socket.create_connection(srv.getsockname())
    ours, _ = srv.accept()
    srv.close()
    return ours, theirs


def run_remote_program(argv, cwd, lines):
    """Starts argv as a remote-console task on a fresh pair, types the
    program lines, runs it to READY, then RELEASEs the task and waits for
    its end."""
    import os
    import subprocess
    ours, theirs = tcp_pair()
    fd = theirs.fileno()
    os.set_inheritable(fd, True)
    env = dict(os.environ, TERM="JKmcCon", KJSOCKHNDL="%x" % fd)
    p = subprocess.Popen(argv, cwd=cwd, env=env, pass_fds=(fd,), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    theirs.close()

    def until(mark):
        seen = b""
        while mark not in seen:
            chunk = ours.recv(65536)
            if not chunk:
                raise RuntimeError("peer closed")
            seen = (seen + chunk)[-8192:]

    ours.sendall(b"\r")
    until(b"READY")
    for line in lines:
        ours.sendall(line.encode() + b"\r")
        until(b">")
    ours.sendall(b"RUN\r")
    until(b"READY")
    ours.sendall(b"RELEASE\r")
    try:
        while ours.recv(65536):
            pass
    except OSError:
        pass
    ours.close()
    p.wait()
