#!/usr/bin/env python3
"""Derives the pinned chunk vector independently of the C++ code (python3-cryptography)."""
import base64
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization

sender = X25519PrivateKey.from_private_bytes(bytes(range(32)))
receiver = X25519PrivateKey.from_private_bytes(bytes(range(32, 64)))
raw = lambda k: k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
transfer_id, offset = "transfer-1", 4194304
label = f"vexlor-file-chunk-v1:{transfer_id}:{offset}".encode()
secret = sender.exchange(receiver.public_key())
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b"vexlor-v1", info=label).derive(secret)
nonce = bytes(range(12))
sealed = ChaCha20Poly1305(key).encrypt(nonce, b"Vexlor test chunk", label)  # ciphertext | tag
wire = nonce + sealed[-16:] + sealed[:-16]
print("sender public", base64.b64encode(raw(sender)).decode())
print("receiver public", base64.b64encode(raw(receiver)).decode())
print("chunk", wire.hex())
