"""AMF0 values: encoding and decoding.

Decoded values map onto Python as follows: number -> float, boolean -> bool,
string and long string -> str, null -> None, undefined -> UNDEFINED,
object -> dict (property order kept), ECMA array -> EcmaArray (a dict),
strict array -> list, date -> Date, typed object -> TypedObject.
Text is decoded as UTF-8 with invalid bytes replaced, so a log of what a
peer sent never fails on odd bytes.
"""

import struct

NUMBER = 0x00
BOOLEAN = 0x01
STRING = 0x02
OBJECT = 0x03
NULL = 0x05
UNDEFINED_MARKER = 0x06
REFERENCE = 0x07
ECMA_ARRAY = 0x08
OBJECT_END = 0x09
STRICT_ARRAY = 0x0A
DATE = 0x0B
LONG_STRING = 0x0C
UNSUPPORTED = 0x0D
XML_DOCUMENT = 0x0F
TYPED_OBJECT = 0x10
AVMPLUS = 0x11

# Nesting deeper than this is refused: a peer cannot make the decoder recurse
# without bound.
MAX_DEPTH = 64


class AMFError(ValueError):
    """Malformed or truncated AMF0 data."""


class _Undefined:
    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self):
        return "UNDEFINED"


UNDEFINED = _Undefined()


class EcmaArray(dict):
    """An AMF0 ECMA array: named properties like an object, its own marker."""


class Date:
    def __init__(self, millis, timezone=0):
        self.millis = millis
        self.timezone = timezone

    def __eq__(self, other):
        return isinstance(other, Date) and (self.millis, self.timezone) == (
            other.millis, other.timezone)

    def __repr__(self):
        return f"Date({self.millis!r}, {self.timezone!r})"


class TypedObject(dict):
    def __init__(self, class_name, props=()):
        super().__init__(props)
        self.class_name = class_name


# ---------------------------------------------------------------- encoding

def _encode_key(name):
    raw = name.encode("utf-8")
    if len(raw) > 0xFFFF:
        raise AMFError("property name too long")
    return struct.pack(">H", len(raw)) + raw


def _encode_props(props):
    out = bytearray()
    for key, value in props.items():
        out += _encode_key(key)
        out += encode(value)
    out += b"\x00\x00" + bytes([OBJECT_END])
    return bytes(out)


def encode(value):
    """One AMF0 value as bytes."""
    if value is None:
        return bytes([NULL])
    if value is UNDEFINED:
        return bytes([UNDEFINED_MARKER])
    if isinstance(value, bool):
        return bytes([BOOLEAN, 1 if value else 0])
    if isinstance(value, (int, float)):
        return bytes([NUMBER]) + struct.pack(">d", float(value))
    if isinstance(value, str):
        raw = value.encode("utf-8")
        if len(raw) <= 0xFFFF:
            return bytes([STRING]) + struct.pack(">H", len(raw)) + raw
        return bytes([LONG_STRING]) + struct.pack(">I", len(raw)) + raw
    if isinstance(value, EcmaArray):
        return bytes([ECMA_ARRAY]) + struct.pack(">I", len(value)) + _encode_props(value)
    if isinstance(value, TypedObject):
        return bytes([TYPED_OBJECT]) + _encode_key(value.class_name) + _encode_props(value)
    if isinstance(value, dict):
        return bytes([OBJECT]) + _encode_props(value)
    if isinstance(value, (list, tuple)):
        return (bytes([STRICT_ARRAY]) + struct.pack(">I", len(value))
                + b"".join(encode(v) for v in value))
    if isinstance(value, Date):
        return bytes([DATE]) + struct.pack(">dh", float(value.millis), value.timezone)
    raise AMFError(f"cannot encode {type(value).__name__}")


def encode_all(*values):
    return b"".join(encode(v) for v in values)


# ---------------------------------------------------------------- decoding

class _Reader:
    def __init__(self, data, pos=0):
        self.data = memoryview(data)
        self.pos = pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise AMFError("truncated AMF0 data")
        chunk = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def text(self, n):
        return self.take(n).decode("utf-8", "replace")


def _decode_props(reader, target, depth):
    while True:
        name = reader.text(reader.u16())
        if name == "" and reader.pos < len(reader.data) and reader.data[reader.pos] == OBJECT_END:
            reader.pos += 1
            return target
        target[name] = _decode_value(reader, depth + 1)


def _decode_value(reader, depth):
    if depth > MAX_DEPTH:
        raise AMFError("AMF0 nesting too deep")
    marker = reader.u8()
    if marker == NUMBER:
        return struct.unpack(">d", reader.take(8))[0]
    if marker == BOOLEAN:
        return reader.u8() != 0
    if marker == STRING:
        return reader.text(reader.u16())
    if marker == LONG_STRING or marker == XML_DOCUMENT:
        return reader.text(reader.u32())
    if marker == OBJECT:
        return _decode_props(reader, {}, depth)
    if marker == ECMA_ARRAY:
        reader.u32()  # count hint; the end marker is authoritative
        return _decode_props(reader, EcmaArray(), depth)
    if marker == TYPED_OBJECT:
        return _decode_props(reader, TypedObject(reader.text(reader.u16())), depth)
    if marker == STRICT_ARRAY:
        count = reader.u32()
        # Every element takes at least one byte: a count beyond the data is a lie.
        if count > len(reader.data) - reader.pos:
            raise AMFError("strict array count beyond the data")
        return [_decode_value(reader, depth + 1) for _ in range(count)]
    if marker == DATE:
        millis, tz = struct.unpack(">dh", reader.take(10))
        return Date(millis, tz)
    if marker == NULL:
        return None
    if marker in (UNDEFINED_MARKER, UNSUPPORTED):
        return UNDEFINED
    if marker == REFERENCE:
        raise AMFError("AMF0 references are not supported")
    raise AMFError(f"unknown AMF0 marker 0x{marker:02x}")


def decode(data, pos=0):
    """Decode one value at pos: (value, next position)."""
    reader = _Reader(data, pos)
    value = _decode_value(reader, 0)
    return value, reader.pos


def decode_all(data):
    """Decode a sequence of values filling the whole of data."""
    reader = _Reader(data)
    values = []
    while reader.pos < len(reader.data):
        values.append(_decode_value(reader, 0))
    return values


def to_json(value):
    """A JSON-friendly form of a decoded value, for logs."""
    if value is UNDEFINED:
        return {"undefined": True}
    if isinstance(value, Date):
        return {"date": value.millis, "timezone": value.timezone}
    if isinstance(value, float) and value.is_integer() and abs(value) < 2 ** 53:
        return int(value)
    if isinstance(value, TypedObject):
        return {"class": value.class_name, "props": {k: to_json(v) for k, v in value.items()}}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value
