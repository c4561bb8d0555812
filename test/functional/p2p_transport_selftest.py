#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Known answers for the harness's transport code, without a node: ChaCha20, Poly1305 and the AEAD
(RFC 8439), HKDF-SHA256 (RFC 5869), ElligatorSwift decoding and x-only ECDH (answers taken once from
the system's secp256k1 library), encoding round trips, and two harness ciphers talking to each other
across rekeys. Accepts the runner's options and ignores them.
"""

import sys

from test_framework import v2_transport as v2
from test_framework.p2p import read_capture_file

LADIES = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
          b"sunscreen would be it.")

def load_vectors():
    return [line.split() for line in VECTOR_TEXT.strip().splitlines()]


# "dec encoding x": random encodings and the two degenerate ones (u = t = 0; u = p, t = 1).
# "xdh private-key their-encoding shared-x": the responder's side of the x-only exchange.
VECTOR_TEXT = """
dec a54dca182530bb1d6d132cded6237b2ed91e3f721fcb1971174494d6493c9d5c3460be31201e69fedaa0eee8b9997f5c7c2999fdafe593253cd654af4dfad714 28271107bf5a05dc6e2c62dd81ec8abc663e623deec2531cf3a8aa25d3137515
dec 27a0aeb3fee9232f8af2211f9ee491c5b10becb5563bfc1e6f93427ecbc8fe2955e5cd8e46dc8ed4b7c2764d2a5a4d767706f85d8690024ad6bda3401be9c8cb d65ea640b2330066ea3a74ab0c0e85f75a7ecb35a89e890287b9fd7d4457d29c
dec ccc935f6cd1f61226ae15338ae1a34004d33ba0d246ac04c81b1baf23e3bf9eef5f79f2b4934af87f5520b69b94b0d982e85bb55b672a872637acd7466fcb60e 3409565ff14362fd5937f8129e61d397c55c545c46f47e1c95892fdd9b072931
dec 00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000 edd1fd3e327ce90cc7a3542614289aee9682003e9cf7dcc9cf2ca9743be5aa0c
dec fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f0000000000000000000000000000000000000000000000000000000000000001 edd1fd3e327ce90cc7a3542614289aee9682003e9cf7dcc9cf2ca9743be5aa0c
xdh ad38835eddd6ff552fa73207237751aa4462ebfc5f915ef09cfbac6e7687a66f 03aded29ab14c256e7d85056791a384320c434956872d72c886bcb8fae166602d21cc1fb470c79d939013e6567a9042a44082bfe65d723cb622f4a58151b8a4c 6865766713129be28760be4c21ccdc73d821a59ccee21c45ccd03e9c57ffdfcc
xdh 471918ad8fdac9077b1d59222401474348f670b05ac28cfacc76b117f7682c1f 462c973c21d7e748c4568cfdb232188d41582b537106675af2e9c62a58f686220edf9e21992072463433fbe81efa1b0ebf7cea76befd7c122b18d1d023296011 99c3411057c2445f92f7ac57e468bf36283b2bc226fa7f8770a5cb0fad494cd7
"""


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def rfc8439():
    key = bytes(range(32))
    block = v2.chacha20_block(key, 1, bytes.fromhex("000000090000004a00000000"))
    check(block.hex() == "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                         "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e", "ChaCha20 block 2.3.2")
    ct = v2.chacha20_encrypt(key, bytes.fromhex("000000000000004a00000000"), 1, LADIES)
    check(ct.hex() == "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
                      "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                      "5af90bbf74a35be6b40b8eedf2785e42874d", "ChaCha20 encryption 2.4.2")
    tag = v2.poly1305(bytes.fromhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                      b"Cryptographic Forum Research Group")
    check(tag.hex() == "a8061dc1305136c6c22b8baf0c0127a9", "Poly1305 2.5.2")
    aead_key = bytes(range(0x80, 0xA0))
    nonce = bytes.fromhex("070000004041424344454647")
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    sealed = v2.aead_encrypt(aead_key, nonce, aad, LADIES)
    check(sealed.hex() == "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
                          "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                          "3ff4def08e4b7a9de576d26586cec64b6116" "1ae10b594f09e26a7e902ecbd0600691", "AEAD 2.8.2")
    check(v2.aead_decrypt(aead_key, nonce, aad, sealed) == LADIES, "AEAD 2.8.2 decryption")
    for i in (0, len(sealed) - 1):
        broken = bytearray(sealed)
        broken[i] ^= 1
        check(v2.aead_decrypt(aead_key, nonce, aad, bytes(broken)) is None, f"AEAD tampered byte {i}")
    check(v2.aead_decrypt(aead_key, nonce, aad[:-1], sealed) is None, "AEAD other associated data")


def rfc5869():
    ikm = b"\x0b" * 22
    prk = v2.hkdf_extract(bytes(range(13)), ikm)
    check(prk.hex() == "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5", "HKDF case 1 PRK")
    okm = v2.hkdf_expand(prk, bytes(range(0xF0, 0xFA)), 42)
    check(okm.hex() == "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865",
          "HKDF case 1 OKM")


def curve():
    for kind, *fields in load_vectors():
        if kind == "dec":
            encoding, x = fields
            check(v2.ellswift_decode(bytes.fromhex(encoding)).to_bytes(32, "big").hex() == x, f"decode {encoding}")
        elif kind == "xdh":
            privkey, theirs, shared_x = fields
            got = v2.ellswift_ecdh_xonly(int(privkey, 16), bytes.fromhex(theirs))
            check(got.hex() == shared_x, f"x-only ECDH {privkey}")
    rng = v2.make_rng(11)
    for _ in range(4):
        key = rng.randrange(1, v2.N)
        encoding = v2.ellswift_create(key, rng)
        check(v2.ellswift_decode(encoding) == v2.point_mul((v2.GX, v2.GY), key)[0], "encoding round trip")
    # Both sides of one exchange agree on the secret; a third key does not.
    a, b = v2.TransportCipher(b"\xfc\xe7\x1e\xc7", rng), v2.TransportCipher(b"\xfc\xe7\x1e\xc7", rng)
    s1 = v2.transport_ecdh(a.privkey, a.our_pubkey, b.our_pubkey, True)
    s2 = v2.transport_ecdh(b.privkey, b.our_pubkey, a.our_pubkey, False)
    check(s1 == s2, "ECDH agreement")
    check(s1 != v2.transport_ecdh(a.privkey, a.our_pubkey, b.our_pubkey, False), "ECDH sides differ")
    return a, b


def ciphers(a, b):
    a.initialize(b.our_pubkey, True)
    b.initialize(a.our_pubkey, False)
    check(a.session_id == b.session_id, "session ids")
    check(a.send_terminator == b.recv_terminator and a.recv_terminator == b.send_terminator, "terminators")
    check(a.send_terminator != a.recv_terminator, "the two terminators differ")
    # A version packet with garbage as associated data: 21 bytes.
    packet = a.encrypt_packet(b"\x03", aad=b"garbage")
    check(len(packet) == 21, "version packet size")
    check(b.decrypt_length(packet[:3]) == 1, "packet length")
    check(b.decrypt_packet(packet[3:], aad=b"garbage") == (0, b"\x03"), "version packet")
    empty = a.encrypt_packet(b"", ignore=True)
    check(len(empty) == 20, "empty packet size")
    check(b.decrypt_length(empty[:3]) == 0 and b.decrypt_packet(empty[3:]) == (0x80, b""), "empty decoy packet")
    # 500 frames in each direction: past two rekeys of all four ciphers.
    for i in range(500):
        contents = bytes([i % 256]) * (i % 40)
        frame = a.encrypt_frame(contents, more=bool(i % 2))
        check(len(frame) == len(contents) + 25, "frame size")
        length = int.from_bytes(b.recv_length.crypt(frame[:8]), "little")
        plain = b.recv_packet.decrypt(b"", frame[8:])
        check(length == len(contents) and plain == bytes([0x40 if i % 2 else 0]) + contents, f"frame {i}")
        back = b.encrypt_frame(contents, ignore=True)
        int.from_bytes(a.recv_length.crypt(back[:8]), "little")
        check(a.recv_packet.decrypt(b"", back[8:]) == bytes([0x80]) + contents, f"frame back {i}")
    # A different network's message start gives other keys.
    c, d = v2.TransportCipher(b"\xfc\xe1\x1e\xc1", v2.make_rng(1)), v2.TransportCipher(b"\xfc\xe7\x1e\xc7", v2.make_rng(2))
    c.initialize(d.our_pubkey, True)
    d.initialize(c.our_pubkey, False)
    check(c.session_id != d.session_id, "networks differ")


def framing():
    check(v2.encode_message_type("ping") == b"\x12", "ping short id 18")
    check(v2.encode_message_type("") == bytes([29]), "empty type sends as 29")
    check(v2.encode_message_type("version") == b"\x00version\x00\x00\x00\x00\x00", "long form")
    for raw, expected in ((b"\x12", ("ping", 1)), (bytes([30]), ("", 1)), (bytes([33]), None), (b"", None),
                          (b"\x00version\x00\x00\x00\x00\x00", ("version", 13)), (b"\x00ab\x00\x01" + bytes(8), None),
                          (b"\x00\x1f" + bytes(11), None), (b"\x00\x80" + bytes(11), None), (b"\x00abc", None),
                          (b"\x00abcdefghijkl", ("abcdefghijkl", 13))):
        check(v2.decode_message_type(raw) == expected, f"decode type {raw.hex()}")
    frames = v2.split_message("block", bytes(0xFFFFFF - 9))
    check([(len(c), m) for c, m in frames] == [(0xFFFFFF, False)], "one full frame")
    frames = v2.split_message("block", bytes(0xFFFFFF - 8))
    check([(len(c), m) for c, m in frames] == [(0xFFFFFF, True), (1, False)], "full frame and one byte")
    check([(len(c), m) for c, m in v2.split_message("ping", bytes(8))] == [(17, False)], "ping frame")


def capture_reader(tmp):
    import os
    import struct
    path = os.path.join(tmp, "capture.dat")
    with open(path, "wb") as f:
        f.write(struct.pack("<q", 5) + b"ping" + bytes(8) + struct.pack("<I", 8) + bytes(range(8)))
        f.write(struct.pack("<q", 6) + b"abcdefghijkl" + struct.pack("<I", 0))
    check(read_capture_file(path) == [(5, "ping", bytes(range(8))), (6, "abcdefghijkl", b"")], "capture records")
    with open(path, "ab") as f:
        f.write(struct.pack("<q", 7) + b"pong" + bytes(8) + struct.pack("<I", 8) + b"\x01")
    try:
        read_capture_file(path)
        check(False, "a truncated record is reported")
    except ValueError:
        pass


def main():
    import tempfile
    rfc8439()
    rfc5869()
    a, b = curve()
    ciphers(a, b)
    framing()
    with tempfile.TemporaryDirectory() as tmp:
        capture_reader(tmp)
    print("[TransportSelfTest] passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
