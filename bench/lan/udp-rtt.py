#!/usr/bin/env python3
"""Round trips over the emulated LAN, as a desk's packets see them.

  udp-rtt.py echo PORT               answer every datagram (runs in the servers' namespace)
  udp-rtt.py ping HOST PORT [COUNT]  COUNT probes (default: until SIGTERM), one every 5 ms;
                                     prints n, p50, p99 and max in ms (lost probes apart)
"""
import signal
import socket
import sys
import time


def echo(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(data, peer)


def ping(host, port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    samples, lost, seq = [], 0, 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop and (count == 0 or seq < count):
        seq += 1
        payload = seq.to_bytes(8, "big") + b"x" * 56
        t0 = time.perf_counter()
        s.sendto(payload, (host, port))
        try:
            while True:
                data, _ = s.recvfrom(2048)
                if data[:8] == payload[:8]:
                    break
            samples.append((time.perf_counter() - t0) * 1000.0)
        except (socket.timeout, InterruptedError):
            lost += 1
        time.sleep(0.005)
    samples.sort()
    if not samples:
        print("rtt: no answer (%d lost)" % lost)
        return 1

    def pct(p):
        return samples[min(len(samples) - 1, int(p * (len(samples) - 1) + 0.5))]

    print("rtt: n %d  p50 %.3f ms  p99 %.3f ms  max %.3f ms  lost %d"
          % (len(samples), pct(0.5), pct(0.99), samples[-1], lost))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "echo":
        echo(int(sys.argv[2]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "ping":
        sys.exit(ping(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
