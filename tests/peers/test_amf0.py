import struct
import unittest

from rtmppeer import amf0


class AMF0Test(unittest.TestCase):
    def test_round_trip(self):
        cases = [
            0.0, -1.5, 1e300, True, False, "", "onMetaData", "\u00e9t\u00e9", None,
            amf0.UNDEFINED, {"app": "live", "n": 3.0, "nested": {"x": [1.0, "y"]}},
            amf0.EcmaArray({"width": 320.0, "height": 240.0}), [], [None, True, "s"],
            amf0.Date(1700000000000.0, 0), "x" * 70000,
        ]
        for value in cases:
            with self.subTest(value=repr(value)[:40]):
                encoded = amf0.encode(value)
                decoded, end = amf0.decode(encoded)
                self.assertEqual(end, len(encoded))
                self.assertEqual(decoded, value)
                self.assertIs(type(decoded), type(value))

    def test_known_encodings(self):
        # Written out by hand from the AMF0 format.
        self.assertEqual(amf0.encode("_result"), b"\x02\x00\x07_result")
        self.assertEqual(amf0.encode(1.0), b"\x00" + struct.pack(">d", 1.0))
        self.assertEqual(amf0.encode({"a": True}), b"\x03\x00\x01a\x01\x01\x00\x00\x09")
        self.assertEqual(amf0.encode(amf0.EcmaArray({})), b"\x08\x00\x00\x00\x00\x00\x00\x09")
        self.assertEqual(amf0.encode("x" * 65536)[:5], b"\x0c\x00\x01\x00\x00")

    def test_property_order_is_kept(self):
        obj = {"app": "a", "type": "nonprivate", "flashVer": "f", "swfUrl": "u", "tcUrl": "u"}
        decoded, _ = amf0.decode(amf0.encode(obj))
        self.assertEqual(list(decoded), ["app", "type", "flashVer", "swfUrl", "tcUrl"])

    def test_malformed_input_is_refused(self):
        deep = b"\x0a\x00\x00\x00\x01" * (amf0.MAX_DEPTH + 2) + b"\x05"
        cases = {
            "truncated number": b"\x00\x00\x00",
            "string longer than data": b"\x02\x00\x10abc",
            "object without end": b"\x03\x00\x01a\x05",
            "strict array count beyond data": b"\x0a\xff\xff\xff\xff\x05",
            "unknown marker": b"\x42",
            "reference": b"\x07\x00\x01",
            "nesting too deep": deep,
        }
        for label, data in cases.items():
            with self.subTest(label):
                with self.assertRaises(amf0.AMFError):
                    amf0.decode_all(data)

    def test_command_sequence(self):
        body = amf0.encode_all("connect", 1.0, {"app": "live"}) + amf0.encode(None)
        self.assertEqual(amf0.decode_all(body), ["connect", 1.0, {"app": "live"}, None])

    def test_json_form(self):
        value = {"n": 5.0, "f": 0.5, "u": amf0.UNDEFINED, "d": amf0.Date(2.0, 60)}
        self.assertEqual(amf0.to_json(value),
                         {"n": 5, "f": 0.5, "u": {"undefined": True},
                          "d": {"date": 2.0, "timezone": 60}})


if __name__ == "__main__":
    unittest.main()
