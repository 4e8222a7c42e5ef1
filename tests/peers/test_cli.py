import os
import signal
import subprocess
import sys
import unittest

from peer_fixtures import SAMPLE_MEDIA, SERVER_DIR, ServerTestCase
from rtmppeer.client import PublishClient
from rtmppeer.recorder import load_events, load_stream

SCRIPT = os.path.join(SERVER_DIR, "rtmp_test_server.py")


class CommandLineTest(ServerTestCase):
    def launch(self, *args, stdin=subprocess.DEVNULL):
        proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", *args], stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            proc.stdout.close()
            proc.stderr.close()
            if proc.stdin:
                proc.stdin.close()
        self.addCleanup(stop)
        return proc

    def test_serves_records_and_stops_on_sigterm(self):
        record = os.path.join(self.tmp, "rec")
        port_file = os.path.join(self.tmp, "port")
        proc = self.launch("--record-dir", record, "--port-file", port_file, "--chunk-size", "4096")
        port = int(proc.stdout.readline())
        with open(port_file) as f:
            self.assertEqual(int(f.read()), port)
        with PublishClient(port) as client:
            client.handshake("encrypted")
            self.publish_sample(client, "proc")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(20), 0)
        self.assertEqual([(m["type"], m["timestamp"], m["body"]) for m in load_stream(record, "proc")],
                         SAMPLE_MEDIA)
        events = load_events(record)
        self.assertEqual(events[-1]["event"], "stopped")
        self.assertIn({"variant": "encrypted", "rc4": True},
                      [{k: e[k] for k in ("variant", "rc4")} for e in events if e["event"] == "handshake"])

    def test_options_reach_the_configuration(self):
        import rtmp_test_server
        args = rtmp_test_server.build_parser().parse_args([
            "--send-after-connect", '["close", 0, null]', "--send-after-publish",
            '["onStatus", 0, null, {"code": "C"}]', "--handshake-fault", "other-scheme",
            "--auth", "adobe", "--user", "u:p", "--auth-fault", "no-opaque", "--ping", "7",
            "--tunnel-fault", "split", "--chunk-size", "4096"])
        config = rtmp_test_server.config_from_args(args)
        config.validate()
        self.assertEqual(config.after_connect, [["close", 0, None]])
        self.assertEqual(config.after_publish, [["onStatus", 0, None, {"code": "C"}]])
        self.assertEqual((config.handshake_fault, config.auth, config.users, config.auth_fault,
                          config.ping, config.tunnel_fault, config.chunk_size),
                         ("other-scheme", "adobe", {"u": "p"}, "no-opaque", 7, "split", 4096))

    def test_stops_when_stdin_closes(self):
        proc = self.launch("--stdin-eof", stdin=subprocess.PIPE)
        int(proc.stdout.readline())
        proc.stdin.close()
        self.assertEqual(proc.wait(20), 0)

    def test_bad_options_are_refused(self):
        for args in (["--signature-type", "8"], ["--tls-cert", "/nonexistent.pem"],
                     ["--user", "nopassword"], ["--handshake-fault", "nonsense"],
                     ["--send-after-connect", "{}"], ["--send-after-connect", '["x"]']):
            with self.subTest(args=args):
                result = subprocess.run([sys.executable, SCRIPT, "--port", "0", *args],
                                        capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(result.stderr)


if __name__ == "__main__":
    unittest.main()
