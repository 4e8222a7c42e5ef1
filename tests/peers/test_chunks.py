import struct
import unittest

from rtmppeer import chunks
from rtmppeer.chunks import ChunkReader, ChunkWriter


def reader_over(data, **kw):
    buf = bytearray(data)

    def read(n):
        if len(buf) < n:
            raise EOFError("fixture exhausted")
        out = bytes(buf[:n])
        del buf[:n]
        return out

    reader = ChunkReader(read, **kw)
    return reader, buf


class ChunkReaderTest(unittest.TestCase):
    def test_hand_written_header_formats(self):
        body = b"abc"
        data = (
            # format 0, cs 4: ts 1000, len 3, type 9, stream 1 (little-endian)
            b"\x04" + (1000).to_bytes(3, "big") + b"\x00\x00\x03\x09" + b"\x01\x00\x00\x00" + body
            # format 1: delta 40, len 2, type 8
            + b"\x44" + (40).to_bytes(3, "big") + b"\x00\x00\x02\x08" + b"xy"
            # format 2: delta 20
            + b"\x84" + (20).to_bytes(3, "big") + b"zw"
            # format 3: new message, same delta (20) again
            + b"\xc4" + b"uv"
        )
        reader, rest = reader_over(data)
        got = [reader.read_message() for _ in range(4)]
        self.assertEqual([(m.timestamp, m.type, m.stream_id, m.body, m.header_format) for m in got], [
            (1000, 9, 1, b"abc", 0), (1040, 8, 1, b"xy", 1), (1060, 8, 1, b"zw", 2),
            (1080, 8, 1, b"uv", 3)])
        self.assertFalse(rest)

    def test_basic_header_forms(self):
        for csid, first in [(3, b"\x03"), (63, b"\x3f"), (70, b"\x00\x06"), (319, b"\x00\xff"),
                            (400, b"\x01\x50\x01"), (65599, b"\x01\xff\xff")]:
            with self.subTest(csid=csid):
                data = first + b"\x00\x00\x00" + b"\x00\x00\x01\x14" + b"\x00" * 4 + b"!"
                reader, _ = reader_over(data)
                msg = reader.read_message()
                self.assertEqual((msg.chunk_stream, msg.body), (csid, b"!"))
                out = []
                ChunkWriter(out.append).write_message(csid, 0x14, b"!")
                self.assertEqual(out[0], data)

    def test_extended_timestamp(self):
        body = bytes(range(200))
        header = b"\x04\xff\xff\xff" + (200).to_bytes(3, "big") + b"\x09" + b"\x01\x00\x00\x00"
        ext = struct.pack(">I", 0x01000000)
        for repeated in (False, True):
            with self.subTest(continuation_repeats=repeated):
                cont = b"\xc4" + (ext if repeated else b"")
                data = header + ext + body[:128] + cont + body[128:]
                reader, rest = reader_over(data, continuation_extended_ts=repeated)
                msg = reader.read_message()
                self.assertEqual((msg.timestamp, msg.body), (0x01000000, body))
                self.assertFalse(rest)
                out = []
                ChunkWriter(out.append, continuation_extended_ts=repeated).write_message(
                    4, 9, body, timestamp=0x01000000, stream_id=1)
                self.assertEqual(out[0], data)

    def test_interleaved_chunk_streams(self):
        a = bytes([1]) * 300
        b = bytes([2]) * 200
        wire = []
        wa, wb = ChunkWriter(wire.append), ChunkWriter(wire.append)
        wa.write_message(4, 9, a, stream_id=1)
        wb.write_message(6, 8, b, stream_id=1)
        # Cut both into their chunks and interleave them.
        first, second = wire
        pieces_a = [first[:12 + 128], first[140:140 + 129], first[269:]]
        pieces_b = [second[:12 + 128], second[140:]]
        reader, _ = reader_over(pieces_a[0] + pieces_b[0] + pieces_a[1] + pieces_b[1] + pieces_a[2])
        got = [reader.read_message(), reader.read_message()]
        self.assertEqual([(m.chunk_stream, m.body) for m in got], [(6, b), (4, a)])

    def test_chunk_size_change_applies_to_later_chunks(self):
        wire = []
        writer = ChunkWriter(wire.append)
        writer.chunk_size = 4096
        writer.write_message(4, 9, bytes(5000), stream_id=1)
        self.assertEqual(len(wire[0]), 12 + 4096 + 1 + 904)
        self.assertEqual(wire[0][12 + 4096], 0xC4)
        reader, _ = reader_over(wire[0])
        reader.set_chunk_size(4096)
        self.assertEqual(len(reader.read_message().body), 5000)

    def test_refusals(self):
        cases = {
            "format 1 on a new chunk stream": b"\x44\x00\x00\x00\x00\x00\x01\x09x",
            "format 3 on a new chunk stream": b"\xc4x",
        }
        for label, data in cases.items():
            with self.subTest(label):
                reader, _ = reader_over(data)
                with self.assertRaises(chunks.ChunkError):
                    reader.read_message()
        reader, _ = reader_over(b"")
        for size in (0, chunks.MAX_CHUNK_SIZE + 1):
            with self.assertRaises(chunks.ChunkError):
                reader.set_chunk_size(size)

    def test_implied_delta_is_reported(self):
        data = (b"\x04\x00\x00\x00\x00\x00\x01\x09\x01\x00\x00\x00a"
                + b"\x84\x00\x00\x28b" + b"\xc4c")
        reader, _ = reader_over(data)
        seen = []
        reader.on_implied_delta = lambda csid, delta: seen.append((csid, delta))
        stamps = [reader.read_message().timestamp for _ in range(3)]
        self.assertEqual(stamps, [0, 40, 80])
        self.assertEqual(seen, [(4, 40)])


class ChunkWriterTest(unittest.TestCase):
    def test_compression(self):
        wire = []
        w = ChunkWriter(wire.append)
        fmts = [w.write_message(3, 20, b"12345", timestamp=0),
                w.write_message(3, 20, b"12345", timestamp=0),
                w.write_message(3, 20, b"123", timestamp=10),
                w.write_message(3, 20, b"123", timestamp=25),
                w.write_message(3, 20, b"123", timestamp=40),
                w.write_message(3, 20, b"123", timestamp=40, max_format=0),
                w.write_message(3, 20, b"123", timestamp=50, stream_id=1)]
        self.assertEqual(fmts, [0, 3, 1, 2, 3, 0, 0])
        self.assertEqual(wire[4], b"\xc3123")
        reader, _ = reader_over(b"".join(wire))
        self.assertEqual([reader.read_message().timestamp for _ in range(7)],
                         [0, 0, 10, 25, 40, 40, 50])


if __name__ == "__main__":
    unittest.main()
