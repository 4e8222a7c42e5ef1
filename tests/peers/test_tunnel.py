import os
import socket
import unittest

from peer_fixtures import ServerTestCase, have, make_certificate
from rtmppeer import crypto, tunnel


class RawHttp:
    """Hand-made requests on one connection, responses read to the letter."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def close(self):
        self.sock.close()

    def request(self, path, body=b"\x00", extra=""):
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}"
                f"Content-Type: application/x-fcs\r\nContent-Length: {len(body)}\r\n\r\n")
        self.sock.sendall(head.encode() + body)

    def response(self):
        """(status line, header lines, body) of a response with a usable length."""
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = [int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:")]
        n = length[0] if length else 0
        while len(self.buf) < n:
            self._more()
        body, self.buf = self.buf[:n], self.buf[n:]
        return lines[0], lines[1:], body

    def raw_until_closed(self):
        data = self.buf
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk


class TunnelTest(ServerTestCase):
    def raw(self, server):
        r = RawHttp(server.port)
        self.addCleanup(r.close)
        return r

    def open_tunnel(self, raw):
        raw.request("/open/1")
        status, headers, body = raw.response()
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertTrue(body.endswith(b"\n"))
        return body[:-1].decode()

    def test_publish_through_the_tunnel(self):
        for transport, variant in [("rtmpt", "simple"), ("rtmpt", "encrypted")]:
            with self.subTest(variant=variant):
                server = self.start_server()
                client = self.client(server, transport)
                client.handshake(variant)
                self.publish_sample(client, "t")
                self.assert_recorded(server, "t")
                client.close()
                server.recorder.wait_for_event("disconnect")
                requests = client.io.requests
                cid = client.io.client_id
                self.assertEqual(requests[0], "POST /open/1 HTTP/1.1")
                self.assertEqual(requests[1], f"POST /send/{cid}/0 HTTP/1.1")
                self.assertEqual(requests[-1], f"POST /close/{cid}/{len(requests) - 2} HTTP/1.1")
                logged = [e["line"] for e in server.recorder.events("tunnel")]
                self.assertEqual(logged, requests)
                self.assertEqual(server.recorder.events("anomaly"), [])
                self.assertEqual(server.recorder.events("handshake")[0]["transport"], "rtmpt")
                headers = server.recorder.events("tunnel")[1]["headers"]
                self.assertEqual(headers["User-Agent"], "Shockwave Flash")

    def test_response_form_and_polling(self):
        server = self.start_server()
        raw = self.raw(server)
        raw.request("/open/1")
        status, headers, body = raw.response()
        names = [h.split(":")[0] for h in headers]
        # The length header follows another Content- header.
        self.assertLess(names.index("Content-Type"), names.index("Content-Length"))
        self.assertIn(f"Content-Length: {len(body)}", headers)
        cid = body[:-1].decode()
        raw.request(f"/send/{cid}/0", b"\x03" + bytes(crypto.BLOCK_SIZE))
        _, _, body = raw.response()
        self.assertEqual(len(body), 1 + 1 + 2 * crypto.BLOCK_SIZE)  # polling byte, S0, S1, S2
        self.assertEqual(body[0], 1)
        polls = []
        for seq in range(1, 5):
            raw.request(f"/idle/{cid}/{seq}")
            polls.append(raw.response()[2])
        self.assertEqual(polls, [b"\x03", b"\x05", b"\x09", b"\x11"])
        raw.request(f"/close/{cid}/5")
        self.assertEqual(raw.response()[0], "HTTP/1.1 200 OK")
        raw.request(f"/idle/{cid}/6")
        self.assertEqual(raw.response()[0], "HTTP/1.1 404 Not Found")
        raw.request("/fcs/ident2")
        self.assertEqual(raw.response()[0], "HTTP/1.1 404 Not Found")

    def test_sequence_gap_is_logged(self):
        server = self.start_server()
        raw = self.raw(server)
        cid = self.open_tunnel(raw)
        for seq in (0, 2):
            raw.request(f"/idle/{cid}/{seq}")
            raw.response()
        gap = server.recorder.wait_for_event("anomaly")
        self.assertEqual((gap["what"], gap["expected"], gap["got"]), ("tunnel sequence gap", 1, 2))

    def test_faulty_responses(self):
        for fault, expected in [
            ("bad-status", b"HTTP/1.1 500 "),
            ("no-length", None),
            ("zero-length", b"Content-Length: 0\r\n"),
            ("negative-length", b"Content-Length: -5\r\n"),
            ("huge-length", b"Content-Length: 4294967296\r\n"),
        ]:
            with self.subTest(fault=fault):
                server = self.start_server(tunnel_fault=fault)
                raw = self.raw(server)
                cid = self.open_tunnel(raw)
                raw.request(f"/send/{cid}/0", b"\x03" + bytes(crypto.BLOCK_SIZE))
                data = raw.raw_until_closed()
                head = data.split(b"\r\n\r\n")[0] + b"\r\n"
                if expected is None:
                    self.assertNotIn(b"content-length", head.lower())
                else:
                    self.assertIn(expected, head)

    def test_fault_at_the_open_response(self):
        server = self.start_server(tunnel_fault="bad-status", tunnel_fault_at=0)
        raw = self.raw(server)
        raw.request("/open/1")
        self.assertTrue(raw.raw_until_closed().startswith(b"HTTP/1.1 500 "))

    def test_fixed_client_id(self):
        server = self.start_server(tunnel_client_id="abc")
        first = self.client(server, "rtmpt")
        second = self.client(server, "rtmpt")
        self.assertEqual((first.io.client_id, second.io.client_id), ("abc", "abc2"))
        first.handshake("simple")
        self.assertEqual(first.io.requests[1], "POST /send/abc/0 HTTP/1.1")
        raw = self.raw(server)
        raw.request("/open/1")
        self.assertEqual(raw.response()[2], b"abc3\n")

    def test_split_responses_still_carry_the_stream(self):
        server = self.start_server(tunnel_fault="split")
        client = self.client(server, "rtmpt")
        client.handshake("simple")
        self.publish_sample(client, "split")
        self.assert_recorded(server, "split")

    def test_request_limits_and_chunked_bodies(self):
        server = self.start_server()
        raw = self.raw(server)
        cid = self.open_tunnel(raw)
        c0c1 = b"\x03" + bytes(crypto.BLOCK_SIZE)
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in (c0c1[:1000], c0c1[1000:])) + b"0\r\n\r\n"
        raw.sock.sendall(f"POST /send/{cid}/0 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
                         + chunked)
        self.assertEqual(len(raw.response()[2]), 1 + 1 + 2 * crypto.BLOCK_SIZE)

        for label, request in [
            ("body too large", f"POST /send/{cid}/1 HTTP/1.1\r\nContent-Length: "
                               f"{tunnel.MAX_BODY_BYTES + 1}\r\n\r\n".encode()),
            ("headers too large", b"POST /idle/x/1 HTTP/1.1\r\n"
                                  + b"X: " + b"y" * tunnel.MAX_HEADER_BYTES + b"\r\n\r\n"),
            ("not HTTP", b"GARBAGE\r\n\r\n"),
        ]:
            with self.subTest(label):
                other = self.raw(server)
                other.sock.sendall(request)
                self.assertEqual(other.raw_until_closed(), b"")
        self.assertEqual(len(server.recorder.events("http_error")), 3)

    @unittest.skipUnless(have("openssl"), "needs openssl to make a certificate")
    def test_tls_tunnel_and_tls_rtmp_share_a_listener(self):
        cert, key = make_certificate(self.tmp)
        server = self.start_server(tls_cert=cert, tls_key=key)
        for transport, name in [("rtmpts", "over-tunnel"), ("tls", "over-tls")]:
            with self.subTest(transport=transport):
                client = self.client(server, transport)
                client.handshake("encrypted")
                self.publish_sample(client, name)
                self.assert_recorded(server, name)
        self.assertEqual([e["transport"] for e in server.recorder.events("handshake")],
                         ["rtmpts", "rtmps"])
        self.assertEqual([e["kind"] for e in server.recorder.events("accept")], ["http", "rtmp"])
        self.assertTrue(os.path.exists(cert))


if __name__ == "__main__":
    unittest.main()
