"""Cryptography of the RTMP digest handshake and of encrypted RTMP.

The handshake signs 1536-byte blocks with HMAC-SHA256 under the published
Flash Player / Flash Media Server key texts, agrees a Diffie-Hellman secret
on the 1024-bit MODP group of RFC 2409 (the Second Oakley Group, generator 2)
and derives two RC4 keys from it.
"""

import hashlib
import hmac
import secrets

from . import sigtransform

BLOCK_SIZE = 1536
DIGEST_SIZE = 32
DH_KEY_SIZE = 128

# The 32 bytes that follow each key text to make the full key.
_KEY_TAIL = bytes([
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8,
    0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB,
    0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE,
])

CLIENT_KEY_TEXT = b"Genuine Adobe Flash Player 001"          # 30 bytes
SERVER_KEY_TEXT = b"Genuine Adobe Flash Media Server 001"    # 36 bytes
CLIENT_KEY = CLIENT_KEY_TEXT + _KEY_TAIL                     # 62 bytes
SERVER_KEY = SERVER_KEY_TEXT + _KEY_TAIL                     # 68 bytes

# RFC 2409, 6.2: 2^1024 - 2^960 - 1 + 2^64 * (floor(2^894 pi) + 129093).
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
    "FFFFFFFFFFFFFFFF", 16)
DH_GENERATOR = 2
DH_Q = (DH_PRIME - 1) // 2


def hmac_sha256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


# ------------------------------------------------------- block positions
# Scheme 1 keeps the digest in the first half of the block and the public
# key in the second; scheme 2 the other way round. Each position is derived
# from four bytes of the block itself.

def digest_offset(block, scheme):
    if scheme == 1:
        return sum(block[8:12]) % 728 + 12
    return sum(block[772:776]) % 728 + 776


def dh_offset(block, scheme):
    if scheme == 1:
        return sum(block[1532:1536]) % 632 + 772
    return sum(block[768:772]) % 632 + 8


def other_scheme(scheme):
    return 2 if scheme == 1 else 1


def compute_digest(block, pos, key):
    """HMAC-SHA256 over the block without the 32 digest bytes at pos."""
    return hmac_sha256(key, bytes(block[:pos]) + bytes(block[pos + DIGEST_SIZE:]))


def digest_is_valid(block, pos, key):
    return hmac.compare_digest(compute_digest(block, pos, key),
                               bytes(block[pos:pos + DIGEST_SIZE]))


def find_digest_scheme(block, key, first=1):
    """The scheme (1 or 2) whose position holds a valid digest, or None."""
    for scheme in (first, other_scheme(first)):
        if digest_is_valid(block, digest_offset(block, scheme), key):
            return scheme
    return None


def sign_block(block, scheme, key):
    """Write the block's digest at the scheme's position; answer the position."""
    pos = digest_offset(block, scheme)
    block[pos:pos + DIGEST_SIZE] = compute_digest(block, pos, key)
    return pos


def response_signature(full_key, peer_digest, block, handshake_type=None, signature_keys=None):
    """The signature closing C2/S2, keyed by the peer's block digest; handshake
    types 8 and 9 encrypt it further with the key tables."""
    key = hmac_sha256(full_key, peer_digest)
    signature = hmac_sha256(key, bytes(block[:BLOCK_SIZE - DIGEST_SIZE]))
    if handshake_type in (8, 9):
        signature = sigtransform.transform(handshake_type, signature, key, signature_keys)
    return signature


def random_block():
    return bytearray(secrets.token_bytes(BLOCK_SIZE))


# ------------------------------------------------------- Diffie-Hellman

class DHKeyError(ValueError):
    pass


def check_public_key(y):
    """Range check of a peer's public value; answers whether y^q mod p is 1.

    A value outside 2..p-2 is refused; one that fails the subgroup test is
    still usable (peers differ in whether they insist on it), so the caller
    decides what to make of it.
    """
    if y < 2:
        raise DHKeyError("DH public key must be at least 2")
    if y > DH_PRIME - 2:
        raise DHKeyError("DH public key must be at most p-2")
    return pow(y, DH_Q, DH_PRIME) == 1


class DHKeyPair:
    def __init__(self):
        while True:
            self.private = secrets.randbits(1024) % (DH_PRIME - 1)
            self.public = pow(DH_GENERATOR, self.private, DH_PRIME)
            if 2 <= self.public <= DH_PRIME - 2:
                break

    def public_bytes(self):
        return self.public.to_bytes(DH_KEY_SIZE, "big")

    def shared_secret(self, peer_public):
        check_public_key(peer_public)
        return pow(peer_public, self.private, DH_PRIME).to_bytes(DH_KEY_SIZE, "big")


def rc4_keys(shared_secret, own_public, peer_public):
    """(key for what this side sends, key for what it receives).

    Each side encrypts with the key derived from the peer's public value and
    decrypts with the one derived from its own.
    """
    send_key = hmac_sha256(shared_secret, peer_public)[:16]
    recv_key = hmac_sha256(shared_secret, own_public)[:16]
    return send_key, recv_key


# ------------------------------------------------------- RC4

class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self._s = s
        self._i = 0
        self._j = 0

    def process(self, data):
        s = self._s
        i, j = self._i, self._j
        out = bytearray(data)
        for n in range(len(out)):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] ^= s[(s[i] + s[j]) & 0xFF]
        self._i, self._j = i, j
        return bytes(out)

    def skip(self, count):
        self.process(bytes(count))
