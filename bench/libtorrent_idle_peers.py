#!/usr/bin/python3
# The reference for the idle-peer memory figure: what a libtorrent session's process grows by
# per connected idle peer, measured as bench/idle_peer_bench.cpp measures ours (resident size
# from /proc/self/statm after malloc_trim, before and after the peers are connected and
# settled). The measured session holds one torrent that nobody has any of, so its peers stay
# connected and silent (no one is interested); the peers are one session each, in a child
# process, dialling the measured session directly on 127.0.0.1. TCP only, no tracker, DHT,
# LSD, UPnP or NAT-PMP. Measures after the first `--first` peers and after all `--peers`.
# Prints one JSON line:
#   {"rss_before_kib": ..., "rss_first_kib": ..., "rss_all_kib": ..., "first": N, "peers": N,
#    "connected_first": N, "connected_all": N, "cpus": "...", "libtorrent": "..."}
#
#   libtorrent_idle_peers.py --peers N --first N --workdir DIR
#   (the child: libtorrent_idle_peers.py --dial PORT --torrent FILE --workdir DIR --peers N;
#    it adds peers on each line read from its standard input: "N" brings the total to N)
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

import libtorrent as lt
from libtorrent_loopback import cpu_list, loopback_settings

SETTINGS = loopback_settings(lt.alert.category_t.error_notification)

LIBC = ctypes.CDLL('libc.so.6')


def resident_kib():
    # As the C++ side reads it: /proc/self/statm's resident pages.
    with open('/proc/self/statm') as f:
        resident = int(f.read().split()[1])
    return resident * os.sysconf('SC_PAGESIZE') / 1024


def trimmed_resident_kib():
    LIBC.malloc_trim(0)
    return resident_kib()


def add_torrent(session, torrent_path, save_path):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent_path)
    params.save_path = save_path
    return session.add_torrent(params)


def connected(handle):
    return sum(1 for p in handle.get_peer_info() if not (p.flags & lt.peer_info.connecting) and
               not (p.flags & lt.peer_info.handshake))


def settle(handle, want, limit=30):
    # Waits for `want` connected peers, then for the count to stay put for 2 s.
    start = time.monotonic()
    last, stable_since = -1, time.monotonic()
    while time.monotonic() - start < limit:
        time.sleep(0.1)
        now = connected(handle)
        if now != last:
            last, stable_since = now, time.monotonic()
        if now >= want and time.monotonic() - stable_since > 2:
            break
    return last


def dial(port, torrent_path, workdir):
    sessions = []
    for line in sys.stdin:
        total = int(line)
        while len(sessions) < total:
            s = lt.session(SETTINGS)
            out = os.path.join(workdir, f'peer{len(sessions)}')
            os.makedirs(out, exist_ok=True)
            add_torrent(s, torrent_path, out).connect_peer(('127.0.0.1', port))
            sessions.append(s)
        print('added', flush=True)
    os._exit(0)


def measure(peers, first, workdir):
    # A torrent of a file no session has: the measured one and its peers all lack every piece.
    source = os.path.join(workdir, 'source')
    os.makedirs(source, exist_ok=True)
    data = os.path.join(source, 'idle.bin')
    with open(data, 'wb') as f:
        f.write(os.urandom(4 << 20))
    storage = lt.file_storage()
    lt.add_files(storage, data)
    creator = lt.create_torrent(storage)
    lt.set_piece_hashes(creator, source)
    torrent_path = os.path.join(workdir, 'idle.torrent')
    with open(torrent_path, 'wb') as f:
        f.write(lt.bencode(creator.generate()))

    session = lt.session(SETTINGS)
    measured_dir = os.path.join(workdir, 'measured')
    os.makedirs(measured_dir, exist_ok=True)
    handle = add_torrent(session, torrent_path, measured_dir)
    while session.listen_port() == 0:
        time.sleep(0.01)
    port = session.listen_port()
    child = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), '--dial', str(port), '--torrent', torrent_path,
         '--workdir', workdir],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # Start-up allocations made, the torrent checked (it has nothing to check).
    time.sleep(1)
    before = trimmed_resident_kib()
    figures = {'peers': peers, 'first': first, 'rss_before_kib': before}
    for key, total in (('first', first), ('all', peers)):
        child.stdin.write(f'{total}\n')
        child.stdin.flush()
        if child.stdout.readline().strip() != 'added':
            raise SystemExit('libtorrent peers did not start')
        figures[f'connected_{key}'] = settle(handle, total)
        figures[f'rss_{key}_kib'] = trimmed_resident_kib()
    child.stdin.close()
    child.wait()
    figures['cpus'] = cpu_list(os.sched_getaffinity(0))
    figures['libtorrent'] = lt.__version__
    print(json.dumps(figures), flush=True)
    os._exit(0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--peers', type=int, default=16)
    p.add_argument('--first', type=int, default=4)
    p.add_argument('--workdir')
    p.add_argument('--dial', type=int)
    p.add_argument('--torrent')
    a = p.parse_args()
    if a.dial:
        dial(a.dial, a.torrent, a.workdir)
    else:
        measure(a.peers, a.first, a.workdir)


if __name__ == '__main__':
    main()
