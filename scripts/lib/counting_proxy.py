#!/usr/bin/env python3
"""A TCP proxy on loopback for the benchmarks: forwards every connection to a server, counts
the bytes sent back to the clients, and drops every open connection on SIGUSR1.

Usage: counting_proxy.py UPSTREAM_PORT COUNT_FILE   (prints the port it listens on)
SIGUSR2 writes the bytes counted so far to COUNT_FILE and sets the count back to zero."""
import signal
import socket
import sys
import threading

upstream_port = int(sys.argv[1])
count_file = sys.argv[2]
lock = threading.Lock()
sent = 0
open_sockets = set()


def pipe(src, dst, counted):
    global sent
    try:
        while True:
            data = src.recv(1 << 16)
            if not data:
                break
            dst.sendall(data)
            if counted:
                with lock:
                    sent += len(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    upstream = socket.create_connection(("127.0.0.1", upstream_port))
    with lock:
        open_sockets.update((client, upstream))
    threading.Thread(target=pipe, args=(client, upstream, False), daemon=True).start()
    pipe(upstream, client, True)
    with lock:
        open_sockets.difference_update((client, upstream))
    client.close()
    upstream.close()


def drop(*_):
    with lock:
        for s in list(open_sockets):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def report(*_):
    global sent
    with lock:
        with open(count_file, "w") as out:
            out.write(str(sent))
        sent = 0


signal.signal(signal.SIGUSR1, drop)
signal.signal(signal.SIGUSR2, report)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
