import struct
import unittest

from rtmppeer import auth, crypto, sigtransform


class KnownAnswerTest(unittest.TestCase):
    """Vectors from outside this code: the published RC4, Blowfish and XTEA
    test vectors, RFC 2409's formula for its prime, and authentication
    responses computed with the openssl command line tool
    (`printf %s TEXT | openssl md5 -binary | base64`, `... | openssl md5 -r`)."""

    def test_rc4(self):
        for key, plain, cipher in [
            (b"Key", b"Plaintext", "BBF316E8D940AF0AD3"),
            (b"Wiki", b"pedia", "1021BF0420"),
            (b"Secret", b"Attack at dawn", "45A01F645FC35B383552544B9BF5"),
        ]:
            with self.subTest(key=key):
                self.assertEqual(crypto.RC4(key).process(plain).hex().upper(), cipher)

    def test_rc4_stream_continues_across_calls(self):
        whole = crypto.RC4(b"k").process(bytes(3000))
        parts = crypto.RC4(b"k")
        parts.skip(1536)
        self.assertEqual(parts.process(bytes(1464)), whole[1536:])

    def test_oakley_group_2_prime(self):
        one = 1 << (894 + 32)

        def arctan_inv(x):
            total = term = one // x
            n, sign = 1, -1
            while term:
                term //= x * x
                n += 2
                total += sign * (term // n)
                sign = -sign
            return total

        pi_894 = (16 * arctan_inv(5) - 4 * arctan_inv(239)) >> 32
        expected = (1 << 1024) - (1 << 960) - 1 + (1 << 64) * (pi_894 + 129093)
        self.assertEqual(crypto.DH_PRIME, expected)

    def test_blowfish(self):
        for key, plain, cipher in [
            ("0000000000000000", "0000000000000000", "4EF997456198DD78"),
            ("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"),
        ]:
            with self.subTest(key=key):
                bf = sigtransform.Blowfish(bytes.fromhex(key))
                out = bf.encrypt(*struct.unpack(">II", bytes.fromhex(plain)))
                self.assertEqual(struct.pack(">II", *out).hex().upper(), cipher)

    def test_xtea(self):
        key = struct.unpack(">4I", bytes(range(16)))
        out = sigtransform.xtea_encrypt(*struct.unpack(">II", b"ABCDEFGH"), key)
        self.assertEqual(struct.pack(">II", *out).hex().upper(), "497DF3D072612CB5")

    def test_adobe_response(self):
        self.assertEqual(auth.adobe_response("alice", "SALT1234", "s3cret", "OPAQ99", "CHAL77"),
                         "KonB953vxPlAK4WTMDgcwg==")
        self.assertEqual(auth.adobe_response("alice", "SALT1234", "s3cret", "CHALxy", "CHAL77"),
                         "kK2u1cigDgPwA8YxKjKioA==")

    def test_llnw_response(self):
        for app, hash2_input, response in [
            ("live", "publish:/live/_definst_", "db031a53f5e7b04a3ce3715306983f54"),
            ("live/inst", "publish:/live/inst", "e5050ea2e4d93bc7d14b67eadcfa29db"),
            ("live?authmod=llnw&user=bob", "publish:/live/_definst_",
             "db031a53f5e7b04a3ce3715306983f54"),
        ]:
            with self.subTest(app=app):
                self.assertEqual(auth.llnw_hash2_path(app), hash2_input)
                self.assertEqual(
                    auth.llnw_response("bob", "pw0rd", "NONCE42", "00000001", "0badcafe", app),
                    response)


class HandshakeBlockTest(unittest.TestCase):
    def test_positions(self):
        block = bytearray(crypto.BLOCK_SIZE)
        block[8:12] = bytes([200] * 4)         # 800 mod 728 = 72
        block[772:776] = bytes([255] * 4)      # 1020 mod 728 = 292
        block[1532:1536] = bytes([1, 2, 3, 4])  # 10 mod 632
        block[768:772] = bytes([250] * 4)      # 1000 mod 632 = 368
        self.assertEqual(crypto.digest_offset(block, 1), 84)
        self.assertEqual(crypto.digest_offset(block, 2), 1068)
        self.assertEqual(crypto.dh_offset(block, 1), 782)
        self.assertEqual(crypto.dh_offset(block, 2), 376)

    def test_key_lengths(self):
        self.assertEqual((len(crypto.CLIENT_KEY_TEXT), len(crypto.CLIENT_KEY)), (30, 62))
        self.assertEqual((len(crypto.SERVER_KEY_TEXT), len(crypto.SERVER_KEY)), (36, 68))

    def test_digest_found_only_at_its_scheme(self):
        for scheme in (1, 2):
            with self.subTest(scheme=scheme):
                block = crypto.random_block()
                pos = crypto.sign_block(block, scheme, crypto.SERVER_KEY_TEXT)
                self.assertEqual(crypto.find_digest_scheme(block, crypto.SERVER_KEY_TEXT, 1), scheme)
                self.assertEqual(crypto.find_digest_scheme(block, crypto.SERVER_KEY_TEXT, 2), scheme)
                self.assertIsNone(crypto.find_digest_scheme(block, crypto.CLIENT_KEY_TEXT))
                block[(pos + 40) % crypto.BLOCK_SIZE] ^= 1
                self.assertFalse(crypto.digest_is_valid(block, pos, crypto.SERVER_KEY_TEXT))

    def test_dh_agreement_and_rc4_pairing(self):
        a, b = crypto.DHKeyPair(), crypto.DHKeyPair()
        secret = a.shared_secret(b.public)
        self.assertEqual(secret, b.shared_secret(a.public))
        self.assertEqual(len(secret), 128)
        a_send, a_recv = crypto.rc4_keys(secret, a.public_bytes(), b.public_bytes())
        b_send, b_recv = crypto.rc4_keys(secret, b.public_bytes(), a.public_bytes())
        self.assertEqual((a_send, a_recv), (b_recv, b_send))
        self.assertNotEqual(a_send, a_recv)
        self.assertTrue(crypto.check_public_key(a.public))

    def test_public_key_range(self):
        for bad in (0, 1, crypto.DH_PRIME - 1, crypto.DH_PRIME):
            with self.subTest(y=bad):
                with self.assertRaises(crypto.DHKeyError):
                    crypto.check_public_key(bad)
        # p - 2 is in range but outside the prime-order subgroup.
        self.assertFalse(crypto.check_public_key(crypto.DH_PRIME - 2))


class SignatureTransformTest(unittest.TestCase):
    KEYS = sigtransform.parse_keys({
        "xtea": [[i, i + 1, i + 2, "0x%08x" % (i * 0x01010101)] for i in range(15)],
        "blowfish": [bytes([i] * 24).hex() for i in range(15)],
    })

    def test_blocks_use_the_indexed_keys(self):
        signature = bytes(range(32))
        key_source = bytes([16, 0, 0, 0, 0, 0, 0, 0, 3] + [0] * 7 + [29] + [0] * 7 + [14] + [0] * 7)
        for kind in (8, 9):
            with self.subTest(type=kind):
                out = sigtransform.transform(kind, signature, key_source, self.KEYS)
                for block, index in zip(range(4), (1, 3, 14, 14)):
                    v = struct.unpack("<II", signature[8 * block:8 * block + 8])
                    if kind == 8:
                        enc = sigtransform.xtea_encrypt(*v, self.KEYS.xtea[index])
                    else:
                        enc = sigtransform.Blowfish(self.KEYS.blowfish[index]).encrypt(*v)
                    self.assertEqual(out[8 * block:8 * block + 8], struct.pack("<II", *enc))

    def test_bad_tables_are_refused(self):
        for data in ({"xtea": [[1, 2, 3]] * 15}, {"xtea": [[1, 2, 3, 4]] * 14},
                     {"blowfish": ["00" * 23] * 15}, {"xtea": [[1, 2, 3, 1 << 32]] * 15}):
            with self.subTest(data=str(data)[:30]):
                with self.assertRaises(ValueError):
                    sigtransform.parse_keys(data)


if __name__ == "__main__":
    unittest.main()
