"""Cross-check with a peer that shares nothing with this code: FFmpeg's
command line publishes over rtmp, rtmpt, rtmps and rtmpts, writing the same
FLV tags to a file at the same time; the server's recording must hold the
same tags, byte for byte, and decode."""

import json
import os
import unittest

from peer_fixtures import ServerTestCase, have, make_certificate, read_flv, run_tool
from rtmppeer import amf0


def ffprobe_frames(path):
    out = run_tool(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                    "stream=codec_type,codec_name,width,height,nb_read_frames", "-of", "json", path],
                   check=True)
    return {s["codec_type"]: s for s in json.loads(out.stdout)["streams"]}


@unittest.skipUnless(have("ffmpeg") and have("ffprobe") and have("openssl"),
                     "needs ffmpeg, ffprobe and openssl")
class FFmpegPublishTest(ServerTestCase):
    def publish(self, url, reference, expect_success=True):
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-re",
               "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
               "-t", "2", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-b:a", "64k",
               "-map", "0:v", "-map", "1:a",
               "-f", "tee", f"[f=flv:onfail=abort]{url}|[f=flv]{reference}"]
        result = run_tool(cmd, timeout=90)
        if expect_success:
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        else:
            self.assertNotEqual(result.returncode, 0)

    def test_publish_schemes(self):
        cert, key = make_certificate(self.tmp)
        for scheme in ("rtmp", "rtmpt", "rtmps", "rtmpts"):
            with self.subTest(scheme=scheme):
                tls = scheme.endswith("s")
                server = self.start_server(**({"tls_cert": cert, "tls_key": key} if tls else {}))
                reference = os.path.join(self.tmp, f"{scheme}.flv")
                self.publish(f"{scheme}://127.0.0.1:{server.port}/live/cam?token=t1", reference)
                server.recorder.wait_for_event("disconnect")
                server.stop()

                connect = server.recorder.events("command", name="connect")[0]
                self.assertEqual(connect["app"], "live")
                self.assertEqual(connect["tcUrl"], f"{scheme}://127.0.0.1:{server.port}/live")
                self.assertTrue(connect["flashVer"].startswith("FMLE/3.0"))
                publish = server.recorder.events("publish")[0]
                self.assertEqual((publish["name"], publish["base_name"], publish["query"]),
                                 ("cam?token=t1", "cam", [["token", "t1"]]))
                hs = server.recorder.events("handshake")[0]
                self.assertEqual(hs["transport"], scheme)
                self.assertEqual(hs["variant"], "digest")  # FFmpeg signs its C1

                ref = read_flv(reference)
                got = [(r.type, r.timestamp, r.body) for r in server.recorder.media_messages("cam?token=t1")]
                ref_media = [t for t in ref if t[0] != 18]
                got_media = [t for t in got if t[0] != 18]
                if "rtmpt" in scheme:
                    # FFmpeg's tunnel closes without sending what its last
                    # request buffer still held: a short tail may be missing.
                    self.assertEqual(got_media, ref_media[:len(got_media)])
                    missing = ref_media[len(got_media):]
                    self.assertLess(sum(15 + len(body) for _, _, body in missing), 8192)
                else:
                    self.assertEqual(got_media, ref_media)

                # Metadata: the client's own values behind "@setDataFrame";
                # the file's copy was rewritten at the end, so compare names.
                meta = amf0.decode_all(got[0][2])
                self.assertEqual(meta[:2], ["@setDataFrame", "onMetaData"])
                ref_meta = amf0.decode_all(ref[0][2])
                self.assertEqual(set(meta[2]), set(ref_meta[1]))
                self.assertEqual((meta[2]["width"], meta[2]["height"]), (160.0, 120.0))

                recorded = ffprobe_frames(os.path.join(server.config.record_dir, "streams",
                                                       "cam%3Ftoken%3Dt1.flv"))
                expected = ffprobe_frames(reference)
                self.assertEqual(recorded["video"]["codec_name"], "h264")
                self.assertEqual((recorded["video"]["width"], recorded["video"]["height"]), (160, 120))
                self.assertEqual(recorded["audio"]["codec_name"], "aac")
                # Every recorded coded picture decodes.
                pictures = sum(1 for t, _, body in got_media if t == 9 and body[1] == 1)
                self.assertEqual(int(recorded["video"]["nb_read_frames"]), pictures)
                if "rtmpt" not in scheme:
                    self.assertEqual(pictures, int(expected["video"]["nb_read_frames"]))

    def test_publisher_authentication(self):
        # FFmpeg answers both challenge schemes itself: the server's
        # challenges and checks must agree with an outside implementation.
        for scheme in ("adobe", "llnw"):
            for password, accepted in (("s3cret", True), ("wrong", False)):
                with self.subTest(scheme=scheme, password=password):
                    server = self.start_server(auth=scheme, users={"alice": "s3cret"})
                    reference = os.path.join(self.tmp, "auth.flv")
                    self.publish(f"rtmp://alice:{password}@127.0.0.1:{server.port}/live/key",
                                 reference, expect_success=accepted)
                    server.stop()
                    steps = [e["step"] for e in server.recorder.events("auth")]
                    self.assertEqual(steps, ["need-auth", "challenge",
                                             "accepted" if accepted else "failed"])
                    media = server.recorder.media_messages("key")
                    if accepted:
                        self.assertEqual([t for t in read_flv(reference) if t[0] != 18],
                                         [(r.type, r.timestamp, r.body) for r in media if r.type != 18])
                    else:
                        self.assertEqual(media, [])


if __name__ == "__main__":
    unittest.main()
