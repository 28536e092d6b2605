#!/usr/bin/python3
# The reference for the download figures: the same file moved between libtorrent sessions on
# 127.0.0.1. `--providers N` sessions seed a torrent made of the file, in this process; one
# more session, in a child process so its memory is its own, downloads it from them, its
# peers added directly. No tracker, DHT, LSD, UPnP or NAT-PMP; TCP only (uTP on loopback
# runs erratically). The downloader keeps the protocol of download_bench's own downloader, so
# both are measured alike: it prints "downloading PID" as its download starts and
# "downloaded" as it ends (the bench samples its anonymous memory in between), and with
# VORSEL_BENCH_PERF_OUT set it runs under `perf stat`, counting system calls only over the
# download (see download_bench.cpp). Prints the settings and those lines, then one JSON line:
#   {"seconds": ..., "cpu_seconds": ..., "context_switches": ..., "rss_anon_before_kib": ...,
#    "rss_anon_end_kib": ..., "cpus": "...", "seeder_cpus": "...", "piece_bytes": ...,
#    "libtorrent": "..."}
# (cpu_seconds, context_switches: the downloader's, from adding the torrent to its end)
#
#   libtorrent_download.py --file PATH --providers N --workdir DIR
#   (the child: libtorrent_download.py --leech TORRENT --out DIR --peers PORT,PORT...)
import argparse
import filecmp
import json
import os
import resource
import shlex
import subprocess
import sys
import tempfile
import time

import libtorrent as lt
from libtorrent_loopback import cpu_list, loopback_settings

COMMON_SETTINGS = loopback_settings(lt.alert.category_t.status_notification |
                                    lt.alert.category_t.error_notification |
                                    lt.alert.category_t.storage_notification)


def make_session():
    return lt.session(COMMON_SETTINGS)


def print_settings(session, who):
    s = session.get_settings()
    shown = {k: s[k] for k in sorted(COMMON_SETTINGS) if k != 'alert_mask'}
    for k in ('ignore_limits_on_local_network', 'download_rate_limit', 'upload_rate_limit',
              'connections_limit', 'aio_threads', 'hashing_threads', 'send_buffer_watermark',
              'max_queued_disk_bytes'):
        shown[k] = s[k]
    print(f'libtorrent {lt.__version__} {who} settings: {json.dumps(shown, sort_keys=True)}', flush=True)


def rss_anon_kib():
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith('RssAnon:'):
                return int(line.split()[1])
    return 0


class PerfWindow:
    # perf stat's control fifos, when the bench runs this downloader under perf stat: the
    # counting is switched on for the download only.
    def __init__(self):
        ctl, ack = os.environ.get('VORSEL_BENCH_PERF_CTL'), os.environ.get('VORSEL_BENCH_PERF_ACK')
        self.ctl = open(ctl, 'w') if ctl else None
        self.ack = open(ack, 'rb', buffering=0) if ack else None

    def switch(self, on):
        if not self.ctl:
            return
        self.ctl.write('enable\n' if on else 'disable\n')
        self.ctl.flush()
        while self.ack.read(1) not in (b'\n', b''):
            pass


def perf_prefix():
    # download_bench.cpp's SyscallCounting sets these; the same command wraps its downloader.
    out = os.environ.get('VORSEL_BENCH_PERF_OUT')
    if not out:
        return [], ()
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    words = shlex.split(os.environ['VORSEL_BENCH_PERF_COMMAND'].replace('{LOG_FD}', str(fd)))
    return words, (fd,)


def pass_on_errors(err):
    # The downloader's standard error, without perf's notes on switching its counting.
    err.seek(0)
    for line in err:
        if line.rstrip('\n') not in ('Events enabled', 'Events disabled'):
            sys.stderr.write(line)
    sys.stderr.flush()


def leech(torrent_path, out_dir, ports):
    session = make_session()
    print_settings(session, 'downloader')
    info = lt.torrent_info(torrent_path)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = out_dir
    perf = PerfWindow()
    perf.switch(True)
    anon_before = rss_anon_kib()
    cpu_start = resource.getrusage(resource.RUSAGE_SELF)
    print(f'downloading {os.getpid()}', flush=True)
    start = time.monotonic()
    handle = session.add_torrent(params)
    for port in ports:
        handle.connect_peer(('127.0.0.1', port))
    deadline = start + 600
    while not handle.status().is_seeding:
        if time.monotonic() > deadline:
            raise SystemExit('libtorrent download did not finish in 600 s')
        session.wait_for_alert(20)
        session.pop_alerts()
    seconds = time.monotonic() - start
    cpu_end = resource.getrusage(resource.RUSAGE_SELF)
    anon_end = rss_anon_kib()
    print('downloaded', flush=True)
    perf.switch(False)
    cpu = (cpu_end.ru_utime - cpu_start.ru_utime) + (cpu_end.ru_stime - cpu_start.ru_stime)
    switches = (cpu_end.ru_nvcsw - cpu_start.ru_nvcsw) + (cpu_end.ru_nivcsw - cpu_start.ru_nivcsw)
    # Everything written out before the process reports: the disk threads may still hold
    # blocks of the last pieces, which an exit now would lose.
    handle.flush_cache()
    flushed_by = time.monotonic() + 60
    flushed = False
    while not flushed and time.monotonic() < flushed_by:
        session.wait_for_alert(1000)
        flushed = any(isinstance(a, lt.cache_flushed_alert) for a in session.pop_alerts())
    if not flushed:
        raise SystemExit('libtorrent did not report its cache flushed within 60 s')
    print(json.dumps({'seconds': seconds, 'cpu_seconds': cpu, 'context_switches': switches,
                      'rss_anon_before_kib': anon_before, 'rss_anon_end_kib': anon_end,
                      'cpus': cpu_list(os.sched_getaffinity(0))}), flush=True)
    # The figures are out; an orderly session shutdown would only cost time.
    os._exit(0)


def seed_and_measure(file_path, providers, workdir):
    file_path = os.path.abspath(file_path)
    storage = lt.file_storage()
    lt.add_files(storage, file_path)
    creator = lt.create_torrent(storage)
    lt.set_piece_hashes(creator, os.path.dirname(file_path))
    torrent_path = os.path.join(workdir, 'bench.torrent')
    with open(torrent_path, 'wb') as f:
        f.write(lt.bencode(creator.generate()))
    info = lt.torrent_info(torrent_path)

    seeders = []
    for _ in range(providers):
        session = make_session()
        params = lt.add_torrent_params()
        params.ti = info
        params.save_path = os.path.dirname(file_path)
        params.flags |= lt.torrent_flags.seed_mode
        session.add_torrent(params)
        seeders.append(session)
    print_settings(seeders[0], 'seeder')
    ports = []
    for session in seeders:
        while session.listen_port() == 0:
            time.sleep(0.01)
        ports.append(session.listen_port())

    out_dir = os.path.join(workdir, 'out')
    os.makedirs(out_dir, exist_ok=True)
    prefix, fds = perf_prefix()
    err = tempfile.TemporaryFile('w+') if prefix else None
    child = subprocess.Popen(
        prefix + [sys.executable, os.path.abspath(__file__), '--leech', torrent_path, '--out', out_dir,
                  '--peers', ','.join(map(str, ports))],
        stdout=subprocess.PIPE, stderr=err, text=True, pass_fds=fds)
    for fd in fds:
        os.close(fd)
    # Passed on as they come: the bench watches the downloader between its two lines.
    last = ''
    for line in iter(child.stdout.readline, ''):
        if line.startswith('{'):
            last = line
        else:
            print(line.rstrip('\n'), flush=True)
    code = child.wait()
    if err:
        pass_on_errors(err)
    if code != 0 or not last:
        raise SystemExit('the libtorrent downloader failed')
    figures = json.loads(last)
    figures['seeder_cpus'] = cpu_list(os.sched_getaffinity(0))
    got = os.path.join(out_dir, os.path.basename(file_path))
    if not filecmp.cmp(got, file_path, shallow=False):
        raise SystemExit('libtorrent downloaded a file that differs from the original')
    figures['piece_bytes'] = info.piece_length()
    figures['libtorrent'] = lt.__version__
    print(json.dumps(figures), flush=True)
    os._exit(0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--file')
    p.add_argument('--providers', type=int, default=1)
    p.add_argument('--workdir')
    p.add_argument('--leech')
    p.add_argument('--out')
    p.add_argument('--peers')
    a = p.parse_args()
    if a.leech:
        leech(a.leech, a.out, [int(x) for x in a.peers.split(',')])
    else:
        seed_and_measure(a.file, a.providers, a.workdir)


if __name__ == '__main__':
    main()
