"""Server side of the RTMP handshake.

Variants, chosen by what the client sends:
- "simple": C0 = 3 and a C1 without a valid digest: S1 is random, S2 echoes C1.
- "digest": C0 = 3 and a signed C1 (version bytes set): S1 and S2 are signed
  with the server key, C2 is checked against the client key.
- "encrypted": C0 = 6 (or 8, 9): the digest handshake plus Diffie-Hellman
  public keys in C1 and S1, then RC4 both ways, each key stream advanced by
  1536 bytes.

Fault switches make the server misbehave on purpose so that a client's
handling of such servers can be tested:
- "simple-answer": answer an encrypted C0 with S0 = 3 and a zero S1 version,
  i.e. a plain simple handshake without RC4.
- "other-scheme": put the server digest (and public key) at the positions of
  the scheme the client did not use.
- "bad-signature": send an S2 whose signature is wrong.
- "bad-digest": send an S1 whose digest is valid at neither position.
"""

import struct
import time

from . import crypto

SIMPLE = 3
ENCRYPTED_TYPES = (6, 8, 9)
FAULTS = ("simple-answer", "other-scheme", "bad-signature", "bad-digest")

# The version this server announces in S1 bytes 4-7 for the digest variants.
SERVER_VERSION = bytes([4, 5, 0, 1])


class HandshakeError(Exception):
    pass


class HandshakeResult:
    def __init__(self):
        self.variant = None
        self.c0 = None
        self.s0 = None
        self.client_version = None
        self.client_scheme = None
        self.server_scheme = None
        self.client_dh_check = None
        self.c2_valid = None
        self.c2_echo = None
        self.fault = None
        self.rc4_send = None
        self.rc4_recv = None

    def as_event(self):
        return {
            "variant": self.variant,
            "c0": self.c0,
            "s0": self.s0,
            "client_version": self.client_version,
            "client_scheme": self.client_scheme,
            "server_scheme": self.server_scheme,
            "client_dh_subgroup_ok": self.client_dh_check,
            "c2_valid": self.c2_valid,
            "c2_echo": self.c2_echo,
            "fault": self.fault,
            "rc4": self.rc4_send is not None,
        }


def _s1_header(version):
    uptime = int(time.monotonic() * 1000) & 0xFFFFFFFF
    return struct.pack(">I", uptime) + version


def server_handshake(read, write, fault=None, signature_type=None, signature_keys=None):
    """Run the handshake over read(n)/write(data). Answers a HandshakeResult.

    signature_type 8 or 9 makes an encrypted handshake answer S0 with that
    type and transform the signatures of S2 and C2 with signature_keys.
    """
    if fault is not None and fault not in FAULTS:
        raise ValueError(f"unknown handshake fault {fault!r}")
    result = HandshakeResult()
    result.fault = fault
    c0 = read(1)[0]
    c1 = bytearray(read(crypto.BLOCK_SIZE))
    result.c0 = c0
    result.client_version = ".".join(str(b) for b in c1[4:8])

    encrypted = c0 in ENCRYPTED_TYPES
    if c0 != SIMPLE and not encrypted:
        raise HandshakeError(f"unsupported handshake type {c0}")

    # Which scheme signed C1? Encrypting clients tend to use scheme 2, so try
    # that first for them; the result is the same either way for a valid C1.
    client_scheme = None
    if any(c1[4:8]):
        client_scheme = crypto.find_digest_scheme(c1, crypto.CLIENT_KEY_TEXT,
                                                  first=2 if encrypted else 1)
    result.client_scheme = client_scheme

    if encrypted and client_scheme is None:
        raise HandshakeError("encrypted handshake without a valid client digest")

    if client_scheme is None or (encrypted and fault == "simple-answer"):
        return _simple(read, write, c1, result)
    return _digest(read, write, c0, c1, client_scheme, encrypted, fault,
                   signature_type, signature_keys, result)


def _simple(read, write, c1, result):
    result.variant = "simple"
    result.s0 = SIMPLE
    s1 = crypto.random_block()
    s1[0:8] = _s1_header(bytes(4))
    write(bytes([SIMPLE]) + bytes(s1) + bytes(c1))
    c2 = read(crypto.BLOCK_SIZE)
    result.c2_valid = result.c2_echo = c2 == bytes(s1)
    return result


def _digest(read, write, c0, c1, client_scheme, encrypted, fault,
            signature_type, signature_keys, result):
    result.variant = "encrypted" if encrypted else "digest"
    s0 = c0
    if encrypted and signature_type in (8, 9):
        s0 = signature_type
    result.s0 = s0
    server_scheme = client_scheme
    if fault == "other-scheme":
        server_scheme = crypto.other_scheme(client_scheme)
    result.server_scheme = server_scheme

    client_digest_pos = crypto.digest_offset(c1, client_scheme)
    client_digest = bytes(c1[client_digest_pos:client_digest_pos + crypto.DIGEST_SIZE])

    s1 = crypto.random_block()
    s1[0:8] = _s1_header(SERVER_VERSION)
    if encrypted:
        dh_pos = crypto.dh_offset(c1, client_scheme)
        client_public = bytes(c1[dh_pos:dh_pos + crypto.DH_KEY_SIZE])
        try:
            result.client_dh_check = crypto.check_public_key(int.from_bytes(client_public, "big"))
        except crypto.DHKeyError as exc:
            raise HandshakeError(str(exc)) from exc
        keys = crypto.DHKeyPair()
        server_public = keys.public_bytes()
        s1_dh_pos = crypto.dh_offset(s1, server_scheme)
        s1[s1_dh_pos:s1_dh_pos + crypto.DH_KEY_SIZE] = server_public
    server_digest_pos = crypto.sign_block(s1, server_scheme, crypto.SERVER_KEY_TEXT)
    if fault == "bad-digest":
        s1[server_digest_pos] ^= 0xFF
    server_digest = bytes(s1[server_digest_pos:server_digest_pos + crypto.DIGEST_SIZE])

    s2 = crypto.random_block()
    signature = crypto.response_signature(crypto.SERVER_KEY, client_digest, s2, s0, signature_keys)
    if fault == "bad-signature":
        signature = bytes(b ^ 0x5A for b in signature)
    s2[-crypto.DIGEST_SIZE:] = signature

    write(bytes([s0]) + bytes(s1) + bytes(s2))

    c2 = read(crypto.BLOCK_SIZE)
    expected = crypto.response_signature(crypto.CLIENT_KEY, server_digest, c2, s0, signature_keys)
    result.c2_valid = expected == c2[-crypto.DIGEST_SIZE:]
    result.c2_echo = c2 == bytes(s1)

    if encrypted:
        secret = keys.shared_secret(int.from_bytes(client_public, "big"))
        send_key, recv_key = crypto.rc4_keys(secret, server_public, client_public)
        result.rc4_send = crypto.RC4(send_key)
        result.rc4_recv = crypto.RC4(recv_key)
        result.rc4_send.skip(crypto.BLOCK_SIZE)
        result.rc4_recv.skip(crypto.BLOCK_SIZE)
    return result
