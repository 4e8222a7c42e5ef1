import base64
import os
import secrets
import unittest

from peer_fixtures import ServerTestCase
from rtmppeer import auth
from rtmppeer.client import ServerClosed

USERS = {"alice": "s3cret", "bob": "pw0rd"}


class PublisherAuthTest(ServerTestCase):
    def attempt(self, server, app):
        """One connection with a connect for app: (client, result name, info object)."""
        client = self.client(server)
        client.handshake("simple")
        result, values = client.connect(app, f"rtmp://127.0.0.1:{server.port}/{app}")
        info = values[2] if len(values) > 2 else None
        if result == "_error":
            # A refusal ends the connection.
            with self.assertRaises(ServerClosed):
                while True:
                    client.read_message()
        return client, result, info

    def login(self, server, scheme, user, password, app="live"):
        """Follow the server's refusals as a publishing client does; answers
        (the connected client or None, the refusal descriptions)."""
        current = app
        descriptions = []
        for _ in range(3):
            client, result, info = self.attempt(server, current)
            if result == "_result":
                return client, descriptions
            description = info["description"]
            descriptions.append(description)
            if "code=403 need auth" in description:
                if f"authmod={scheme}" in current:
                    return None, descriptions
                current = f"{app}?authmod={scheme}&user={user}"
            elif "?reason=needauth" in description:
                pairs = dict(p.split("=", 1) for p in description.split("?reason=needauth")[1].split("&") if "=" in p)
                current += self.token(scheme, pairs, user, password, current)
            else:
                return None, descriptions
        return None, descriptions

    @staticmethod
    def token(scheme, pairs, user, password, app):
        if scheme == "adobe":
            challenge2 = base64.b64encode(secrets.token_bytes(4)).decode()
            salted = pairs.get("opaque") or pairs.get("challenge", "")
            response = auth.adobe_response(user, pairs["salt"], password, salted, challenge2)
            return f"&challenge={challenge2}&response={response}&opaque={pairs.get('opaque', '')}"
        cnonce = "%08x" % secrets.randbits(32)
        response = auth.llnw_response(user, password, pairs["nonce"], "00000001", cnonce, app)
        return f"&nonce={pairs['nonce']}&cnonce={cnonce}&nc=00000001&response={response}"

    def test_full_login_publishes(self):
        for scheme, user, app, hash2_input in [
            ("adobe", "alice", "live", None),
            ("llnw", "bob", "live", "publish:/live/_definst_"),
            ("llnw", "bob", "live/inst", "publish:/live/inst"),
        ]:
            with self.subTest(scheme=scheme, app=app):
                server = self.start_server(auth=scheme, users=USERS)
                client, descriptions = self.login(server, scheme, user, USERS[user], app)
                self.assertIsNotNone(client, descriptions)
                self.assertEqual(descriptions[0],
                                 f"[ AccessManager.Reject ] : [ code=403 need auth; authmod={scheme} ] : ")
                self.assertIn(f"[ authmod={scheme} ] : ?reason=needauth&user={user}&", descriptions[1])
                steps = [(e["step"], e["connection"]) for e in server.recorder.events("auth")]
                self.assertEqual([s for s, _ in steps], ["need-auth", "challenge", "accepted"])
                self.assertEqual(len({c for _, c in steps}), 3)
                if hash2_input:
                    self.assertEqual(server.recorder.events("auth")[2]["hash2_input"], hash2_input)
                sid, status = client.publish("key")
                self.assertEqual(status["code"], "NetStream.Publish.Start")
                client.media(9, 0, b"frame", sid)
                client.unpublish("key", sid)
                self.assert_recorded(server, "key", [(9, 0, b"frame")])
                connects = server.recorder.events("command", name="connect")
                self.assertEqual(connects[2]["tcUrl_query"], connects[2]["app_query"])
                server.stop()
                for path in [server.config.record_dir + "/events.jsonl"]:
                    with open(path, encoding="utf-8") as f:
                        self.assertNotIn(USERS[user], f.read())

    def test_refusals(self):
        cases = [
            # scheme, user, password, server fault, the last refusal, connections made
            ("adobe", "alice", "wrong", None, "[ authmod=adobe ] : ?reason=authfailed", 3),
            ("llnw", "bob", "wrong", None, "[ authmod=llnw ] : ?reason=authfail", 3),
            ("adobe", "mallory", "x", None, "[ authmod=adobe ] : ?reason=nosuchuser", 2),
            ("llnw", "mallory", "x", None, "[ authmod=llnw ] : ?reason=nosuchuser", 2),
            ("adobe", "alice", "s3cret", "repeat-need-auth", "code=403 need auth; authmod=adobe", 2),
            ("llnw", "bob", "pw0rd", "repeat-need-auth", "code=403 need auth; authmod=llnw", 2),
        ]
        for scheme, user, password, fault, last, count in cases:
            with self.subTest(scheme=scheme, user=user, password=password, fault=fault):
                server = self.start_server(auth=scheme, users=USERS, auth_fault=fault)
                client, descriptions = self.login(server, scheme, user, password)
                self.assertIsNone(client)
                self.assertEqual(len(descriptions), count)
                self.assertIn(last, descriptions[-1])

    def test_challenge_without_opaque(self):
        server = self.start_server(auth="adobe", users=USERS, auth_fault="no-opaque")
        client, descriptions = self.login(server, "adobe", "alice", "s3cret")
        self.assertIsNotNone(client)
        self.assertNotIn("opaque", descriptions[1])
        final_query = dict(server.recorder.events("command", name="connect")[2]["app_query"])
        self.assertEqual(final_query["opaque"], "")

    def test_responses_need_an_issued_challenge(self):
        server = self.start_server(auth="adobe", users=USERS)
        # A response computed for a salt this server never issued.
        forged = "live?authmod=adobe&user=alice" + PublisherAuthTest.token(
            "adobe", {"salt": "AAAA", "challenge": "BBBB", "opaque": "CCCC"}, "alice", "s3cret", "")
        _, result, info = self.attempt(server, forged)
        self.assertEqual(result, "_error")
        self.assertIn("?reason=authfailed", info["description"])
        self.assertEqual(info["code"], "NetConnection.Connect.Rejected")

    def test_users_file_keeps_passwords_off_the_command_line(self):
        import rtmp_test_server
        path = os.path.join(self.tmp, "users")
        with open(path, "w") as f:
            f.write("alice:s3cret\nbob:with:colon\n")
        args = rtmp_test_server.build_parser().parse_args(
            ["--auth", "llnw", "--users-file", path, "--user", "carol:c"])
        config = rtmp_test_server.config_from_args(args)
        self.assertEqual(config.users, {"alice": "s3cret", "bob": "with:colon", "carol": "c"})


if __name__ == "__main__":
    unittest.main()
