"""A name server for the slow-DNS mode: answers every A query for one name with 127.0.0.1, and every
other query with no records, each after a fixed delay."""
import socket
import struct
import threading
import time


def answer(query, name, delay):
    time.sleep(delay)
    ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    pos, labels = 12, []
    while query[pos]:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    qtype, _qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    found = ".".join(labels).lower() == name and qtype == 1
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1 if found else 0, 0, 0)
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 0, 4) + socket.inet_aton("127.0.0.1") if found else b""
    return header + question + record


def serve(name, delay, host="127.0.0.1", port=53):
    """Starts the server on threads of its own; each query is answered on a thread, so a slow answer
    holds up no other."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))

    def reply(query, peer):
        out = answer(query, name, delay)
        if out:
            sock.sendto(out, peer)

    def loop():
        while True:
            query, peer = sock.recvfrom(512)
            threading.Thread(target=reply, args=(query, peer), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
