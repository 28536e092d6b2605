# What the benchmarks' libtorrent helpers share: sessions that talk TCP on 127.0.0.1 only, and
# the CPU set they ran on in the form taskset takes.

LOOPBACK_SETTINGS = {
    'listen_interfaces': '127.0.0.1:0',
    'outgoing_interfaces': '127.0.0.1',
    'enable_dht': False,
    'enable_lsd': False,
    'enable_upnp': False,
    'enable_natpmp': False,
    'enable_outgoing_utp': False,
    'enable_incoming_utp': False,
    'enable_outgoing_tcp': True,
    'enable_incoming_tcp': True,
    # Every peer is on 127.0.0.1.
    'allow_multiple_connections_per_ip': True,
}


def loopback_settings(alert_mask):
    return dict(LOOPBACK_SETTINGS, alert_mask=alert_mask)


def cpu_list(cpus):
    cpus = sorted(cpus)
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(str(start) if start == c else f'{start}-{c}')
            start = None
    return ','.join(parts)
