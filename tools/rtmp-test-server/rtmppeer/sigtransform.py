"""Signature transforms of the encrypted handshake types 8 and 9.

The 32-byte signature is taken as four 8-byte blocks; block i (at offset
0, 8, 16, 24) is encrypted with the key at index (key_source[offset] mod 15)
of a 15-entry table: XTEA for type 8, Blowfish for type 9. Each block is read
as two little-endian 32-bit words (bytes 0-3 first, the left half) and
written back the same way.

The key tables belong to the servers such a client talks to; this peer takes
them as data (see load_keys): a JSON object with
  "xtea":     15 entries, each four 32-bit words (numbers or "0x..." texts)
  "blowfish": 15 entries, each 24 key bytes as a hex text.
"""

import json
import struct

TABLE_SIZE = 15
XTEA_DELTA = 0x9E3779B9
MASK = 0xFFFFFFFF


class SignatureKeys:
    def __init__(self, xtea=None, blowfish=None):
        self.xtea = xtea
        self.blowfish = blowfish


def load_keys(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return parse_keys(data)


def parse_keys(data):
    xtea = blowfish = None
    if "xtea" in data:
        xtea = []
        for entry in data["xtea"]:
            words = [int(w, 0) if isinstance(w, str) else int(w) for w in entry]
            if len(words) != 4 or any(not 0 <= w <= MASK for w in words):
                raise ValueError("an XTEA key is four 32-bit words")
            xtea.append(tuple(words))
        if len(xtea) != TABLE_SIZE:
            raise ValueError(f"the XTEA table has {TABLE_SIZE} keys")
    if "blowfish" in data:
        blowfish = [bytes.fromhex(entry) for entry in data["blowfish"]]
        if len(blowfish) != TABLE_SIZE or any(len(k) != 24 for k in blowfish):
            raise ValueError(f"the Blowfish table has {TABLE_SIZE} keys of 24 bytes")
    return SignatureKeys(xtea, blowfish)


# ---------------------------------------------------------------- XTEA

def xtea_encrypt(v0, v1, key, cycles=32):
    total = 0
    for _ in range(cycles):
        v0 = (v0 + ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (total + key[total & 3]))) & MASK
        total = (total + XTEA_DELTA) & MASK
        v1 = (v1 + ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (total + key[(total >> 11) & 3]))) & MASK
    return v0, v1


# ---------------------------------------------------------------- Blowfish
# The initial P-array and S-boxes are the fractional hexadecimal digits of
# pi, 18 + 4 * 256 words of them in order. They are computed here (exact
# integer arithmetic) rather than written out.

_PI_WORDS = None


def _pi_fraction_words(count):
    bits = 32 * count
    guard = 64
    one = 1 << (bits + guard)

    def arctan_inv(x):
        total = term = one // x
        x2 = x * x
        n = 1
        sign = -1
        while term:
            term //= x2
            n += 2
            total += sign * (term // n)
            sign = -sign
        return total

    pi = (16 * arctan_inv(5) - 4 * arctan_inv(239)) >> guard
    frac = pi - (3 << bits)
    return [(frac >> (bits - 32 * (i + 1))) & MASK for i in range(count)]


def _initial_tables():
    global _PI_WORDS
    if _PI_WORDS is None:
        _PI_WORDS = _pi_fraction_words(18 + 4 * 256)
    words = _PI_WORDS
    return list(words[:18]), [list(words[18 + 256 * i:18 + 256 * (i + 1)]) for i in range(4)]


class Blowfish:
    def __init__(self, key):
        if not 1 <= len(key) <= 56:
            raise ValueError("Blowfish keys are 1 to 56 bytes")
        self.p, self.s = _initial_tables()
        pos = 0
        for i in range(18):
            word = 0
            for _ in range(4):
                word = (word << 8) | key[pos % len(key)]
                pos += 1
            self.p[i] ^= word
        left = right = 0
        for i in range(0, 18, 2):
            left, right = self.encrypt(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for i in range(0, 256, 2):
                left, right = self.encrypt(left, right)
                box[i], box[i + 1] = left, right

    def _f(self, x):
        s = self.s
        return ((((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) & MASK) ^ s[2][(x >> 8) & 0xFF])
                + s[3][x & 0xFF]) & MASK

    def encrypt(self, left, right):
        p = self.p
        for i in range(16):
            left ^= p[i]
            right ^= self._f(left)
            left, right = right, left
        left, right = right, left
        right ^= p[16]
        left ^= p[17]
        return left, right


# ---------------------------------------------------------------- transform

def transform(handshake_type, signature, key_source, keys):
    """The signature of a type-8 or type-9 handshake, blocks encrypted."""
    if keys is None:
        raise ValueError("handshake type %d needs a key table" % handshake_type)
    out = bytearray(signature)
    for offset in (0, 8, 16, 24):
        index = key_source[offset] % TABLE_SIZE
        v0, v1 = struct.unpack("<II", out[offset:offset + 8])
        if handshake_type == 8:
            if keys.xtea is None:
                raise ValueError("no XTEA key table")
            v0, v1 = xtea_encrypt(v0, v1, keys.xtea[index])
        elif handshake_type == 9:
            if keys.blowfish is None:
                raise ValueError("no Blowfish key table")
            v0, v1 = Blowfish(keys.blowfish[index]).encrypt(v0, v1)
        else:
            raise ValueError(f"no signature transform for type {handshake_type}")
        out[offset:offset + 8] = struct.pack("<II", v0, v1)
    return bytes(out)
