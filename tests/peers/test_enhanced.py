"""Enhanced RTMP in the test server: its answer to an enhanced connect, the
answer without (as nginx and node-media-server give), and the recording of
multitrack messages with their track ids."""
import time
import unittest

from peer_fixtures import ServerTestCase
from rtmppeer import amf0, chunks
from rtmppeer.client import PublishClient
from rtmppeer.recorder import load_stream, multitrack_tracks

OFFER = {"fourCcList": ["hvc1"], "videoFourCcInfoMap": {"hvc1": 2.0},
         "audioFourCcInfoMap": {"mp4a": 2.0}, "capsEx": 2.0}


def one_track_audio(track, packet_type, payload):
    return bytes([0x95, packet_type]) + b"mp4a" + bytes([track]) + payload


class EnhancedAnswerTest(ServerTestCase):
    def connect(self, server, extra):
        client = self.client(server)
        client.handshake("simple")
        name, values = client.connect("live", extra=extra)
        self.assertEqual(name, "_result")
        return values[1], values[2]  # properties, information

    def test_an_enhanced_connect_gets_the_servers_codecs_and_capabilities(self):
        server = self.start_server(caps_ex=2)
        properties, info = self.connect(server, OFFER)
        self.assertEqual(info["code"], "NetConnection.Connect.Success")
        self.assertEqual(properties["fmsVer"], "FMS/3,5,7,7009")
        self.assertIn("hvc1", properties["fourCcList"])
        self.assertEqual(properties["videoFourCcInfoMap"]["hvc1"], 4.0)  # CanForward
        self.assertEqual(properties["audioFourCcInfoMap"]["mp4a"], 4.0)
        self.assertEqual(properties["capsEx"], 2.0)
        connect = server.recorder.events("command", name="connect")[0]
        self.assertEqual(connect["connect"]["capsEx"], 2.0)
        self.assertEqual(connect["connect"]["fourCcList"], ["hvc1"])

    def test_a_plain_connect_or_the_plain_mode_gets_nothing_enhanced(self):
        for options, extra in (({}, None), ({"enhanced_answer": False}, OFFER)):
            with self.subTest(options=options, offered=bool(extra)):
                server = self.start_server(**options)
                properties, _ = self.connect(server, extra)
                for key in ("fourCcList", "videoFourCcInfoMap", "audioFourCcInfoMap", "capsEx"):
                    self.assertNotIn(key, properties)


class MultitrackRecordingTest(ServerTestCase):
    def test_every_track_of_one_stream_is_recorded_with_its_id(self):
        server = self.start_server()
        client = self.client(server)
        client.handshake("simple")
        client.connect("live", extra=OFFER)
        stream_id, status = client.publish("mt")
        self.assertEqual(status["code"], "NetStream.Publish.Start")
        sent = []
        for track in range(3):
            sent.append((chunks.AUDIO, 0, one_track_audio(track, 0, b"\x12\x10")))
        for ts in (23, 46):
            for track in range(3):
                sent.append((chunks.AUDIO, ts, one_track_audio(track, 1, bytes([track] * 5))))
        # Two tracks in one message, each with its size; and a video message
        # that says Multitrack but is cut short.
        many = bytes([0x95, 0x11]) + b"mp4a" + b"\x01\x00\x00\x02ab" + b"\x02\x00\x00\x01c"
        sent.append((chunks.AUDIO, 69, many))
        sent.append((chunks.VIDEO, 69, bytes([0x96, 0x01]) + b"hv"))
        for msg_type, ts, body in sent:
            client.media(msg_type, ts, body, stream_id)
        client.unpublish("mt", stream_id)
        server.recorder.wait_for_event("unpublish", name="mt")
        server.stop()

        lines = load_stream(server.config.record_dir, "mt")
        self.assertEqual([(m["type"], m["timestamp"], m["body"]) for m in lines], sent)
        tracks = [[(t.get("track"), t.get("fourcc"), t.get("packet_type")) for t in m["tracks"]]
                  for m in lines[:9]]
        self.assertEqual(tracks, [[(0, "mp4a", 0)], [(1, "mp4a", 0)], [(2, "mp4a", 0)],
                                  [(0, "mp4a", 1)], [(1, "mp4a", 1)], [(2, "mp4a", 1)],
                                  [(0, "mp4a", 1)], [(1, "mp4a", 1)], [(2, "mp4a", 1)]])
        self.assertEqual([(t["track"], t["size"]) for t in lines[9]["tracks"]], [(1, 2), (2, 1)])
        self.assertEqual(lines[10]["tracks"], [{"error": "no FourCC"}])

    def test_legacy_media_carries_no_track_list(self):
        self.assertIsNone(multitrack_tracks(chunks.AUDIO, b"\xaf\x01\x00"))
        self.assertIsNone(multitrack_tracks(chunks.VIDEO, b"\x1c\x01\x00\x00\x00"))
        self.assertIsNone(multitrack_tracks(chunks.VIDEO, b"\x91hvc1\x00\x00\x00"))


class ReconnectRequestTest(ServerTestCase):
    def test_the_server_asks_once_and_records_both_halves(self):
        server = self.start_server(second_port=0, reconnect_request_after=0.2)
        self.assertIsNotNone(server.second_port)
        first = self.client(server)
        first.handshake("simple")
        first.connect("live", "rtmp://127.0.0.1/live")
        stream_id, _ = first.publish("rc")
        first.media(chunks.AUDIO, 0, b"\xaf\x00\x12\x10", stream_id)
        # Media for longer than the server waits; the request follows one
        # of the messages after that.
        ts = 0
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            ts += 20
            first.media(chunks.AUDIO, ts, b"\xaf\x01\x01", stream_id)
            time.sleep(0.01)
        while True:
            _, values = first.read_command(("onStatus",))
            if values[2].get("code") != "NetStream.Publish.Start":
                request = values[2]
                break
        self.assertEqual(request["code"], "NetConnection.Connect.ReconnectRequest")
        self.assertEqual(request["level"], "status")
        self.assertEqual(request["tcUrl"], f"rtmp://127.0.0.1:{server.second_port}/live")

        # The new connection on the second port: asked nothing.
        second = PublishClient(server.second_port)
        self.addCleanup(second.close)
        second.handshake("simple")
        second.connect("live", request["tcUrl"])
        sid2, status = second.publish("rc")
        self.assertEqual(status["code"], "NetStream.Publish.Start")
        second.media(chunks.AUDIO, ts + 20, b"\xaf\x00\x12\x10", sid2)
        second.media(chunks.AUDIO, ts + 20, b"\xaf\x01\x02", sid2)
        first.unpublish("rc", stream_id)
        time.sleep(0.5)
        second.unpublish("rc", sid2)
        server.recorder.wait_for_event("unpublish", name="rc", connection=2)
        self.assertEqual(len(server.recorder.events("reconnect_request")), 1)
        records = server.recorder.media_messages("rc")
        self.assertEqual([r.connection for r in records][-2:], [2, 2])
        self.assertEqual(records[-1].body, b"\xaf\x01\x02")
        self.assertEqual({r.connection for r in records}, {1, 2})


if __name__ == "__main__":
    unittest.main()
