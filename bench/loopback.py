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
