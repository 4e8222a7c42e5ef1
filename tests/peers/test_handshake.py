import os
import socket
import unittest

from peer_fixtures import ServerTestCase
from rtmppeer import crypto, sigtransform
from rtmppeer.client import HandshakeFailed


class HandshakeTest(ServerTestCase):
    def test_variants_publish_through_the_server(self):
        # (client variant, its scheme, server fault, transport) -> what both sides saw
        cases = [
            ("simple", 1, None, "tcp", dict(variant="simple", rc4=False, c2_valid=True)),
            ("digest", 1, None, "tcp", dict(variant="digest", client_scheme=1, c2_valid=True)),
            ("digest", 2, None, "tcp", dict(variant="digest", client_scheme=2, c2_valid=True)),
            ("encrypted", 2, None, "tcp", dict(variant="encrypted", client_scheme=2, rc4=True,
                                               c2_valid=True, client_dh_subgroup_ok=True)),
            ("encrypted", 1, None, "tcp", dict(variant="encrypted", client_scheme=1, rc4=True)),
            ("encrypted", 2, None, "rtmpt", dict(variant="encrypted", rc4=True,
                                                 transport="rtmpt")),
            ("encrypted", 2, "other-scheme", "tcp", dict(variant="encrypted", client_scheme=2,
                                                         server_scheme=1, rc4=True, c2_valid=True)),
            ("encrypted", 2, "simple-answer", "tcp", dict(variant="simple", s0=3, rc4=False,
                                                          c2_valid=True)),
        ]
        for variant, scheme, fault, transport, expected in cases:
            with self.subTest(variant=variant, scheme=scheme, fault=fault, transport=transport):
                server = self.start_server(handshake_fault=fault)
                client = self.client(server, transport)
                info = client.handshake(variant, scheme)
                self.publish_sample(client, "hs")
                self.assert_recorded(server, "hs")
                event = server.recorder.events("handshake")[0]
                for key, value in expected.items():
                    self.assertEqual(event[key], value, key)
                self.assertEqual(info.rc4, event["rc4"])
                self.assertEqual(info.switched_scheme, fault == "other-scheme")
                self.assertEqual(info.fell_back_to_simple, fault == "simple-answer")
                if info.fell_back_to_simple or variant == "simple":
                    self.assertTrue(info.s2_echoes_c1)
                else:
                    self.assertEqual(info.s0, 6 if variant == "encrypted" else 3)
                    self.assertEqual(info.server_version, (4, 5, 0, 1))

    def test_faults_the_client_must_refuse(self):
        for variant, fault, message in [
            ("encrypted", "bad-signature", "S2"),
            ("digest", "bad-signature", "S2"),
            ("encrypted", "bad-digest", "server digest"),
        ]:
            with self.subTest(variant=variant, fault=fault):
                server = self.start_server(handshake_fault=fault)
                client = self.client(server)
                with self.assertRaisesRegex(HandshakeFailed, message):
                    client.handshake(variant)

    def test_encrypted_bytes_on_the_wire(self):
        # What the server sends after an encrypted handshake is not readable
        # without RC4: the plain _result must not appear.
        server = self.start_server()
        client = self.client(server)
        client.handshake("encrypted")
        recv = client.rc4_recv
        client.rc4_recv = None
        client.command("connect", {"app": "live"}, max_format=0)
        raw = client.io.recv_exact(200)
        self.assertNotIn(b"_result", raw)
        self.assertIn(b"_result", recv.process(raw))

    def test_signature_types_8_and_9(self):
        keys = sigtransform.parse_keys({
            "xtea": [[0x1000 * i + 1, 2, 3, 4] for i in range(15)],
            "blowfish": [bytes([i + 1] * 24).hex() for i in range(15)],
        })
        for kind in (8, 9):
            with self.subTest(type=kind):
                server = self.start_server(signature_type=kind, signature_keys=keys)
                client = self.client(server)
                info = client.handshake("encrypted", signature_keys=keys)
                self.assertEqual(info.s0, kind)
                self.publish_sample(client, "typed")
                self.assert_recorded(server, "typed")
                self.assertTrue(server.recorder.events("handshake")[0]["c2_valid"])
                # A client that skips the transform fails on the S2 signature.
                other = self.client(server)
                with self.assertRaises(HandshakeFailed):
                    other.handshake("encrypted", signature_keys=sigtransform.parse_keys({
                        "xtea": [[9, 9, 9, 9]] * 15, "blowfish": ["09" * 24] * 15}))

    def test_unsigned_encrypted_c1_is_refused(self):
        server = self.start_server()
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            c1 = bytearray(os.urandom(crypto.BLOCK_SIZE))
            c1[4:8] = bytes([128, 0, 3, 2])
            sock.sendall(b"\x06" + bytes(c1))
            self.assertEqual(sock.recv(10), b"")
        event = server.recorder.wait_for_event("disconnect")
        self.assertIn("without a valid client digest", event["reason"])

    def test_invalid_handshake_type_is_refused(self):
        server = self.start_server(transport="rtmp")
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            sock.sendall(b"\x07" + bytes(crypto.BLOCK_SIZE))
            self.assertEqual(sock.recv(10), b"")
        self.assertIn("unsupported handshake type 7",
                      server.recorder.wait_for_event("disconnect")["reason"])


if __name__ == "__main__":
    unittest.main()
