"""Shared pieces of the test server's self-tests."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The server under test lives with the programs.
SERVER_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "rtmp-test-server"))
if SERVER_DIR not in sys.path:
    sys.path.insert(0, SERVER_DIR)

from rtmppeer.client import PublishClient  # noqa: E402
from rtmppeer.server import RTMPTestServer  # noqa: E402

# A few media messages as a client would publish them: (type, timestamp, body).
SAMPLE_MEDIA = [
    (18, 0, b"\x02\x00\x0d@setDataFrame\x02\x00\x0aonMetaData\x08\x00\x00\x00\x00\x00\x00\x09"),
    (9, 0, b"\x1c\x00\x00\x00\x00" + bytes(range(256)) * 3),
    (8, 0, b"\xaf\x00\x12\x10"),
    (9, 33, b"\x2c\x01\x00\x00\x00" + bytes(5000)),
    (8, 21, b"\xaf\x01" + bytes(range(200))),
    (9, 67, b"\x2c\x01\x00\x00\x00" + b"\x55" * 300),
    (8, 0x01000005, b"\xaf\x01" + b"\x11" * 10),
]


def read_flv(path):
    """Tags of an FLV file: (type, timestamp, body); checks the back pointers."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:3] == b"FLV" and data[9:13] == b"\x00\x00\x00\x00"
    pos = 13
    tags = []
    while pos < len(data):
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        tags.append((data[pos], ts, data[pos + 11:pos + 11 + size]))
        back = struct.unpack(">I", data[pos + 11 + size:pos + 15 + size])[0]
        assert back == 11 + size
        pos += 15 + size
    return tags


class ServerTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rtmp-peer-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def start_server(self, **options):
        self._servers = getattr(self, "_servers", 0) + 1
        options.setdefault("record_dir", os.path.join(self.tmp, f"rec{self._servers}"))
        options.setdefault("idle_timeout", 20.0)
        server = RTMPTestServer(**options).start()
        self.addCleanup(server.stop)
        return server

    def client(self, server, transport="tcp"):
        c = PublishClient(server.port, transport=transport)
        self.addCleanup(c.close)
        return c

    def publish_sample(self, client, name, app="live", media=SAMPLE_MEDIA, chunk_size=None):
        """Connect, publish name, send the media, unpublish; answers the
        message stream id."""
        if chunk_size:
            client.set_chunk_size(chunk_size)
        result, values = client.connect(app, f"rtmp://127.0.0.1/{app}")
        self.assertEqual(result, "_result", values)
        stream_id, status = client.publish(name)
        self.assertEqual(status["code"], "NetStream.Publish.Start")
        for msg_type, ts, body in media:
            client.media(msg_type, ts, body, stream_id)
        client.unpublish(name, stream_id)
        return stream_id

    def assert_recorded(self, server, name, media=SAMPLE_MEDIA, connection=None):
        server.recorder.wait_for_event("unpublish", name=name)
        got = [(r.type, r.timestamp, r.body) for r in server.recorder.media_messages(name)
               if connection is None or r.connection == connection]
        self.assertEqual(got, list(media))


def run_tool(args, timeout=60, **kw):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kw)


def have(tool):
    return shutil.which(tool) is not None


def make_certificate(directory, host="localhost"):
    """A self-signed certificate and key made with openssl: (cert, key) paths."""
    cert = os.path.join(directory, "server.crt")
    key = os.path.join(directory, "server.key")
    run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
              "-out", cert, "-days", "2", "-subj", f"/CN={host}",
              "-addext", f"subjectAltName=DNS:{host},IP:127.0.0.1"], check=True)
    return cert, key
