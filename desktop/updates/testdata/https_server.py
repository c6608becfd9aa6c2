"""A throwaway HTTPS server on 127.0.0.1 for the update-check tests.

Usage: https_server.py DIR. Makes two certificate authorities (ca.pem signs the server's
certificate, other-ca.pem signs nothing) with the openssl command, then serves until killed and
prints its port on standard output once it listens. A request for /CASE/... answers from
DIR/cases/CASE: the file "status" (default 200), "body" (default empty) and "length" (a
Content-Length to announce instead of the body's); the request's headers are written to
DIR/cases/CASE/request.json before the answer is sent.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_ca(directory, name):
    key = os.path.join(directory, name + ".key")
    pem = os.path.join(directory, name + ".pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", "/CN=Test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, pem


def make_certificates(directory):
    ca_key, ca_pem = make_ca(directory, "ca")
    make_ca(directory, "other-ca")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    extensions = os.path.join(directory, "server.ext")
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", extensions)
    return key, pem


class Handler(http.server.BaseHTTPRequestHandler):
    root = ""

    def read(self, case, name, default):
        try:
            with open(os.path.join(case, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    def do_GET(self):
        name = self.path.lstrip("/").split("/", 1)[0]
        case = os.path.join(self.root, "cases", name)
        os.makedirs(case, exist_ok=True)
        seen = {"path": self.path, "headers": [[k.lower(), v] for k, v in self.headers.items()]}
        with open(os.path.join(case, "request.json.tmp"), "w") as out:
            json.dump(seen, out)
        os.rename(os.path.join(case, "request.json.tmp"), os.path.join(case, "request.json"))
        status = int(self.read(case, "status", b"200"))
        body = self.read(case, "body", b"")
        length = int(self.read(case, "length", str(len(body)).encode()))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes are part of the tests


def main():
    root = sys.argv[1]
    key, pem = make_certificates(root)
    Handler.root = root
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
