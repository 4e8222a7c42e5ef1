import struct
import unittest

from peer_fixtures import SAMPLE_MEDIA, ServerTestCase, read_flv
from rtmppeer import amf0, chunks
from rtmppeer.recorder import flv_tag, load_events, load_stream
from rtmppeer.client import ServerClosed


class PublishTest(ServerTestCase):
    def test_command_exchange_and_log(self):
        server = self.start_server()
        client = self.client(server)
        client.handshake("simple")
        stream_id = self.publish_sample(client, "cam", app="live?key=1", chunk_size=4096)
        self.assert_recorded(server, "cam")
        self.assertEqual(stream_id, 1)

        commands = server.recorder.events("command")
        self.assertEqual([(c["name"], c["transaction"]) for c in commands], [
            ("connect", 1), ("releaseStream", 2), ("FCPublish", 3), ("createStream", 4),
            ("publish", 5), ("FCUnpublish", 6), ("deleteStream", 7)])
        connect = commands[0]
        self.assertEqual(list(connect["connect"]), ["app", "type", "flashVer", "swfUrl", "tcUrl"])
        self.assertEqual(connect["app"], "live?key=1")
        self.assertEqual(connect["app_query"], [["key", "1"]])
        self.assertEqual(connect["tcUrl"], "rtmp://127.0.0.1/live?key=1")
        self.assertEqual(connect["flashVer"], "FMLE/3.0 (compatible; FMSc/1.0)")
        publish = commands[4]
        self.assertEqual((publish["chunk_stream"], publish["stream_id"], publish["args"]),
                         (4, 1, [None, "cam", "live"]))
        self.assertEqual(commands[6]["args"], [None, 1])
        self.assertEqual(server.recorder.events("control", what="set chunk size")[0]["value"], 4096)

        # What the client got back, in order.
        seen = [(m.type, amf0.decode_all(m.body)[0] if m.type == chunks.COMMAND else m.body)
                for m in client.received]
        self.assertEqual(seen[:4], [
            (chunks.WINDOW_ACK_SIZE, struct.pack(">I", 2500000)),
            (chunks.SET_PEER_BANDWIDTH, struct.pack(">IB", 2500000, 2)),
            (chunks.COMMAND, "_result"),
            (chunks.COMMAND, "_result")])  # releaseStream
        connect_result = amf0.decode_all(client.received[2].body)
        self.assertEqual(connect_result[3]["code"], "NetConnection.Connect.Success")
        self.assertIn((chunks.USER_CONTROL, struct.pack(">HI", 0, 1)), seen)
        status = [m for m in client.received if m.type == chunks.COMMAND
                  and amf0.decode_all(m.body)[0] == "onStatus"][0]
        self.assertEqual(status.stream_id, 1)

    def test_recording_files(self):
        server = self.start_server()
        client = self.client(server)
        client.handshake("simple")
        self.publish_sample(client, "a/b?c=d")
        self.assert_recorded(server, "a/b?c=d")
        server.stop()
        record_dir = server.config.record_dir
        lines = load_stream(record_dir, "a/b?c=d")
        self.assertEqual([(m["type"], m["timestamp"], m["body"]) for m in lines], SAMPLE_MEDIA)
        self.assertTrue(all(m["stream_id"] == 1 and m["connection"] == 1 for m in lines))
        flv = read_flv(f"{record_dir}/streams/a%2Fb%3Fc%3Dd.flv")
        expected = [(t, ts, body[16:] if t == 18 else body) for t, ts, body in SAMPLE_MEDIA]
        self.assertEqual(flv, expected)
        self.assertEqual(flv_tag(9, 0x01000005, b"x")[4:8], b"\x00\x00\x05\x01")
        events = load_events(record_dir)
        self.assertEqual(events[0]["event"], "listening")
        self.assertEqual(events[-1]["event"], "stopped")
        self.assertEqual(events, server.recorder.events())

    def test_two_streams_on_one_connection(self):
        server = self.start_server()
        client = self.client(server)
        client.handshake("simple")
        client.connect("live")
        ids = []
        for name in ("video_key", "track2"):
            ids.append(client.publish(name)[0])
        self.assertEqual(ids, [1, 2])
        client.media(9, 0, b"v0", ids[0])
        client.media(8, 0, b"a0", ids[1])
        client.media(9, 40, b"v1", ids[0])
        client.media(8, 23, b"a1", ids[1])
        for name, sid in zip(("video_key", "track2"), ids):
            client.unpublish(name, sid)
        self.assert_recorded(server, "video_key", [(9, 0, b"v0"), (9, 40, b"v1")])
        self.assert_recorded(server, "track2", [(8, 0, b"a0"), (8, 23, b"a1")])
        self.assertEqual([(p["name"], p["stream_id"]) for p in server.recorder.events("publish")],
                         [("video_key", 1), ("track2", 2)])

    def test_server_behaviour_switches(self):
        server = self.start_server(ping=1234, chunk_size=60000, extra_status="NetStream.Custom.X",
                                   media_before_start=True, window_ack_size=1000)
        client = self.client(server)
        client.handshake("simple")
        client.connect("live")
        sid, status = client.publish("s")
        self.assertEqual(status["code"], "NetStream.Publish.Start")
        types = [(m.type, m.body[:2]) for m in client.received]
        self.assertIn((chunks.SET_CHUNK_SIZE, struct.pack(">I", 60000)[:2]), types)
        self.assertEqual(client.reader.chunk_size, 60000)
        ping = [m for m in client.received if m.type == chunks.USER_CONTROL and m.body[:2] == b"\x00\x06"]
        self.assertEqual(ping[0].body, struct.pack(">HI", 6, 1234))
        client.writer.write_message(2, chunks.USER_CONTROL, struct.pack(">HI", 7, 1234))
        statuses = [amf0.decode_all(m.body)[3]["code"] for m in client.received
                    if m.type == chunks.COMMAND and amf0.decode_all(m.body)[0] == "onStatus"]
        self.assertEqual(statuses, ["NetStream.Custom.X", "NetStream.Publish.Start"])
        order = [m.type for m in client.received if m.stream_id == sid]
        self.assertLess(order.index(chunks.AUDIO), order.index(chunks.COMMAND))
        # More than the window: the server acknowledges what it has read.
        client.media(9, 0, bytes(3000), sid)
        ack = None
        while ack is None:
            msg = client.read_message()
            if msg.type == chunks.ACKNOWLEDGEMENT:
                ack = struct.unpack(">I", msg.body)[0]
        self.assertGreaterEqual(ack, 3000)
        self.assertEqual(server.recorder.wait_for_event("user_control", type=7)["value"], 1234)

    def test_scripted_commands(self):
        server = self.start_server(
            after_connect=[["onBWDone", 0, None], ["ping", 9, None, {"n": 1}]],
            after_publish=[["onStatus", 0, None, {"code": "NetStream.Custom.Y"}]])
        client = self.client(server)
        client.handshake("simple")
        client.connect("live")
        sid, _ = client.publish("s")
        name, values = client.read_command(("onStatus",))
        self.assertEqual(values[2]["code"], "NetStream.Custom.Y")
        commands = [(amf0.decode_all(m.body), m.stream_id) for m in client.received
                    if m.type == chunks.COMMAND]
        names = [(v[0], sid_) for v, sid_ in commands]
        self.assertLess(names.index(("_result", 0)), names.index(("onBWDone", 0)))
        self.assertIn((["ping", 9.0, None, {"n": 1.0}], 0), commands)
        self.assertEqual(names[-1], ("onStatus", sid))
        self.assertEqual([e["name"] for e in server.recorder.events("scripted")],
                         ["onBWDone", "ping", "onStatus"])

    def test_refused_publish_records_nothing(self):
        server = self.start_server(publish_status="NetStream.Publish.BadName")
        client = self.client(server)
        client.handshake("simple")
        client.connect("live")
        sid, status = client.publish("taken")
        self.assertEqual((status["code"], status["level"]), ("NetStream.Publish.BadName", "error"))
        client.media(9, 0, b"x", sid)
        stray = server.recorder.wait_for_event("stray_media")
        self.assertEqual((stray["type"], stray["stream_id"]), (9, sid))
        self.assertEqual(server.recorder.stream_names(), [])

    def test_unknown_command_and_aggregate(self):
        server = self.start_server()
        client = self.client(server)
        client.handshake("simple")
        client.connect("live")
        sid, _ = client.publish("agg")
        txn = client.command("noSuchCall", None)
        name, values = client.read_command(("_error",))
        self.assertEqual((values[0], values[2]["code"]), (txn, "NetConnection.Call.Failed"))
        body = flv_tag(9, 1000, b"first") + flv_tag(8, 1020, b"second")
        client.media(chunks.AGGREGATE, 500, body, sid)
        client.unpublish("agg", sid)
        self.assert_recorded(server, "agg", [(9, 500, b"first"), (8, 520, b"second")])

    def test_garbage_command_ends_the_connection(self):
        server = self.start_server()
        client = self.client(server)
        client.handshake("simple")
        client.writer.write_message(3, chunks.COMMAND, b"\x02\x00\x05ab")
        with self.assertRaises(ServerClosed):
            client.read_message()
        self.assertIn("protocol error", server.recorder.wait_for_event("disconnect")["reason"])


if __name__ == "__main__":
    unittest.main()
