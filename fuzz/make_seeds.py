#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/.

Each seed is named after what it stands for: state files, registries, NPY
headers and JPEG headers (fuzz_state_readers), Range values with the file
size in their first two bytes (fuzz_range), request targets and the other
header texts (fuzz_target), one per page operation (fuzz_operations). The rest of each folder is what
`-merge=1` kept of earlier runs because it reaches code no seed reaches.
Needs ffmpeg for the JPEG seeds. Run from anywhere; overwrites the seeds.
"""
import json
import os
import struct
import subprocess
import tempfile

BASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')


def write(target, name, data):
    os.makedirs(os.path.join(BASE, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(BASE, target, name), 'wb') as f:
        f.write(data)


def operations():
    """One seed per operation of the table (the last byte picks it), each
    with bytes enough for a few arguments of their own."""
    import random
    t = 'fuzz_operations'
    for k in range(40):
        rng = random.Random(k)
        write(t, 'op-%02d' % k, bytes(rng.randrange(256) for _ in range(400)) + bytes([k]))


def state_readers():
    t = 'fuzz_state_readers'
    state = {"meta": {"a1.mp4": {"sig": "0123456789abcdef", "rel": "a1.mp4", "dur": 4.5, "frames": 5, "cols": 12,
                                 "committed": False, "isNew": True, "tag": "好", "prompt": "", "frame": 3}},
             "groups": [{"id": "g1", "name": "组_1", "note": "备注", "prompt": "", "clips": ["a1.mp4"]}],
             "lib": "已分组", "last_scan": "2026-01-02 10:00"}
    write(t, 'state-board.json', json.dumps(state, ensure_ascii=False, indent=1))
    write(t, 'state-empty.json', '{}')
    write(t, 'state-wrong-types.json', '{"meta": [], "groups": {}, "lib": 5, "last_scan": null}')
    write(t, 'state-nested.json', '{"groups": [{"clips": [[[[[]]]]], "name": {"x": 1}}], "meta": {"a": {"frame": 1e308}}}')
    write(t, 'state-bad-utf8.json', b'{"meta": {"\xff\xfe.mp4": {}}}')
    write(t, 'state-truncated.json', json.dumps(state)[:60])
    registry = [{"id": "0123456789ab", "name": "镜头", "folder": "/home/u/clips", "created": "2026-01-01 10:00",
                 "last_opened": "2026-01-02 10:00"},
                {"id": "..", "name": "", "folder": "", "created": 3}]
    write(t, 'registry.json', json.dumps(registry, ensure_ascii=False, indent=1))
    write(t, 'registry-not-array.json', '{"id": "x"}')
    write(t, 'registry-mixed.json', '[1, "x", null, {"id": "abc"}]')

    def npy(descr, shape, payload, version=1, order='False'):
        header = "{'descr': '%s', 'fortran_order': %s, 'shape': %s, }" % (descr, order, shape)
        pre = 10 if version == 1 else 12
        header += ' ' * ((64 - (pre + len(header) + 1) % 64) % 64) + '\n'
        size = struct.pack('<H', len(header)) if version == 1 else struct.pack('<I', len(header))
        return b'\x93NUMPY' + bytes([version, 0]) + size + header.encode() + payload

    write(t, 'npy-3x4.npy', npy('<f4', '(3, 4)', struct.pack('<12f', *range(12))))
    write(t, 'npy-v2-3x2.npy', npy('<f4', '(3, 2)', struct.pack('<6f', *range(6)), version=2))
    write(t, 'npy-wrong-shape.npy', npy('<f4', '(2, 4)', struct.pack('<8f', *range(8))))
    write(t, 'npy-big-endian.npy', npy('>f4', '(3, 1)', struct.pack('>3f', 1, 2, 3)))
    write(t, 'npy-short-data.npy', npy('<f4', '(3, 4)', b'\x00' * 20))
    write(t, 'npy-fortran.npy', npy('<f4', '(3, 1)', b'\x00' * 12, order='True'))

    with tempfile.TemporaryDirectory() as d:
        data = b''
        for name, source in (('16x9', 'testsrc2=size=16x9'), ('8x8', 'color=c=red:size=8x8'),
                             ('320x180', 'testsrc2=size=320x180')):
            p = os.path.join(d, 'f.jpg')
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i', source, '-frames:v', '1', p], check=True)
            with open(p, 'rb') as f:
                data = f.read()
            write(t, 'jpeg-%s.jpg' % name, data[:4096])
        # From the last one: the frame header alone, a progressive marker,
        # a zero size.
        sof = data.find(b'\xff\xc0')
        write(t, 'jpeg-header-only.jpg', data[:sof + 19])
        write(t, 'jpeg-progressive.jpg', data[:sof] + b'\xff\xc2' + data[sof + 2:sof + 19])
        write(t, 'jpeg-zero-size.jpg', data[:sof + 5] + b'\x00\x00\x00\x00' + data[sof + 9:sof + 19])


def ranges():
    t = 'fuzz_range'

    def rng(name, size, value):
        write(t, name, struct.pack('<H', size) + value.encode())

    rng('range-first-100', 1000, 'bytes=0-99')
    rng('range-open-end', 1000, 'bytes=500-')
    rng('range-suffix', 1000, 'bytes=-200')
    rng('range-suffix-longer-than-file', 10, 'bytes=-200')
    rng('range-end-past-file', 1000, 'bytes=900-5000')
    rng('range-start-past-file', 1000, 'bytes=1000-')
    rng('range-reversed', 1000, 'bytes=50-10')
    rng('range-two-ranges', 1000, 'bytes=0-0,5-9')
    rng('range-blanks', 1000, 'bytes = 0 - 9')
    rng('range-other-unit', 1000, 'items=0-9')
    rng('range-overflow', 1000, 'bytes=0-99999999999999999999999')
    rng('range-empty-file', 0, 'bytes=0-0')
    rng('range-plain-number', 1000, '12345')
    write(t, 'range-huge-file', struct.pack('<H', 0x8000 | 3) + b'bytes=1099511627776-')


def targets():
    t = 'fuzz_target'
    for name, text in [
            ('target-index', '/index.html'),
            ('target-chinese', '/videos/%E9%95%9C%E5%A4%B4%201.mp4'),
            ('target-sprite', '/sprites/0123456789abcdef.jpg'),
            ('target-dotdot', '/videos/../../etc/passwd'),
            ('target-encoded-dotdot', '/videos/%2e%2e/%2E%2E/x'),
            ('target-query-fragment', '/api/events?token=abc&x=1#frag'),
            ('target-nul', '/a%00b'),
            ('target-double-slash', '//evil.example/x'),
            ('target-bad-percent', '/a%zz%4'),
            ('target-encoded-slash', '/a%2fb/c'),
            ('target-absolute-form', 'http://127.0.0.1:8080/index.html'),
            ('target-host', '127.0.0.1:8080'),
            ('target-http-date', 'Sun, 06 Nov 1994 08:49:37 GMT'),
            ('target-html', '<a href="x">\'&</a>')]:
        write(t, name, text)


if __name__ == '__main__':
    operations()
    state_readers()
    ranges()
    targets()
