"""An independent Noise peer for the interoperability test, built on dissononce.

Usage: noise_peer.py initiator|responder FD PSK_HEX PROLOGUE_HEX

Runs the handshake on the inherited socket FD, then receives one framed message (a 4-byte
big-endian length frame and one piece) and answers with one framed message: b"echo:" + body.
"""
import socket
import sys

from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory

PROTOCOL = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s"


def read_exactly(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data.extend(chunk)
    return bytes(data)


def main():
    role, fd, psk_hex, prologue_hex = sys.argv[1:5]
    sock = socket.socket(fileno=int(fd))
    protocol = NoiseProtocolFactory().get_noise_protocol(PROTOCOL)
    state = protocol.create_handshakestate()
    initiator = role == "initiator"
    state.initialize(protocol.pattern, initiator, bytes.fromhex(prologue_hex),
                     psks=[bytes.fromhex(psk_hex)])
    if initiator:
        message = bytearray()
        state.write_message(b"", message)
        sock.sendall(message)
        sending, receiving = state.read_message(read_exactly(sock, 48), bytearray())
    else:
        state.read_message(read_exactly(sock, 48), bytearray())
        message = bytearray()
        receiving, sending = state.write_message(b"", message)
        sock.sendall(message)

    length = int.from_bytes(receiving.decrypt_with_ad(b"", read_exactly(sock, 20)), "big")
    body = receiving.decrypt_with_ad(b"", read_exactly(sock, length + 16))
    reply = b"echo:" + body
    sock.sendall(sending.encrypt_with_ad(b"", len(reply).to_bytes(4, "big")))
    sock.sendall(sending.encrypt_with_ad(b"", reply))
    sock.close()


if __name__ == "__main__":
    main()
