#!/usr/bin/env python3
"""HTTPS fixture server for the fetcher's tests and benchmark.

Listens on 127.0.0.1 only, with a certificate made at start by the openssl command line for the
names sub.test, other.test and localhost, signed by a throw-away CA. Prints one JSON line on
standard output: {"port": tls port, "stallPort": port that accepts and never answers, "ca": CA
file}. Stops when standard input closes, on SIGTERM, or after --lifetime seconds.

Every request is appended to <dir>/requests.jsonl as {"method", "path", "ua", "hwid", "host"}.

Service answers made up by a test: a request for "/v1/<rest>" (GET or POST) is answered from the
static file "api" + the path with "/" replaced by "_" (the query is ignored), with the status in
the file of that name + ".status" when present (default 200). A POST body is recorded as
"body" in its request entry. With "?close=1" the body has no length and ends with the
connection; with "?drip=SECONDS" it also comes one byte per SECONDS. "/redirect?to=URL" answers
302 to URL.
"""

import argparse
import base64
import gzip
import io
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def make_certificates(directory):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Pyxol Fixture CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=sub.test")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:sub.test,DNS:other.test,DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def subscription_body(count):
    configs = []
    for i in range(count):
        configs.append({
            "remarks": "Server %d" % (i + 1),
            "outbounds": [{"protocol": "vless", "tag": "proxy",
                           "settings": {"vnext": [{"address": "198.51.100.%d" % (i % 250 + 1),
                                                   "port": 443, "users": [{"id": "u%d" % i}]}]}}],
        })
    return json.dumps(configs).encode()


METADATA_HEADERS = [
    ("profile-title", "base64:" + base64.b64encode("Fixture VPN".encode()).decode()),
    ("profile-update-interval", "12"),
    ("subscription-userinfo", "upload=10; download=20; total=100; expire=1700000000"),
    ("support-url", "https://support.example/help"),
]

_bomb_lock = threading.Lock()
_bomb = None


def gzip_bomb():
    """About 1 MB of gzip that inflates to 60 MB: 1 MB of noise, then 59 MB of zeros."""
    global _bomb
    with _bomb_lock:
        if _bomb is None:
            out = io.BytesIO()
            with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=6) as g:
                g.write(os.urandom(1_000_000))
                zeros = b"\0" * (1 << 20)
                for _ in range(59):
                    g.write(zeros)
            _bomb = out.getvalue()
        return _bomb


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PyxolFixture"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        # The handshake runs here, on the request's own thread, so that a client stalling in it
        # cannot hold up the accept loop.
        self.request.settimeout(30)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.request.close()
            raise
        super().setup()

    def record(self, body=None):
        entry = {"method": self.command, "path": self.path, "body": body,
                 "ua": self.headers.get("user-agent"), "hwid": self.headers.get("x-hwid"),
                 "host": self.headers.get("host"),
                 "acceptEncoding": self.headers.get("accept-encoding")}
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send(self, status, body=b"", headers=(), content_type="application/json"):
        self.send_response(status)
        if content_type:
            self.send_header("content-type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.send_header("connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def redirect(self, status, location):
        headers = [] if location is None else [("location", location)]
        self.send(status, b"moved", headers, "text/plain")

    def api(self, path, query=None):
        query = query or {}
        name = "api" + path.replace("/", "_")
        base = os.path.join(self.server.static_dir, os.path.basename(name))
        try:
            with open(base, "rb") as f:
                body = f.read()
        except OSError:
            self.send(404, b"{}")
            return
        status = 200
        try:
            with open(base + ".status") as f:
                status = int(f.read().strip())
        except (OSError, ValueError):
            pass
        headers = []
        try:
            with open(base + ".headers") as f:
                headers = [(str(k), str(v)) for k, v in json.load(f)]
        except (OSError, ValueError):
            pass
        if "close" in query or "drip" in query:
            delay = min(float(query.get("drip", ["0"])[0]), 10)
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("connection", "close")
            self.end_headers()
            try:
                if delay > 0:
                    for i in range(len(body)):
                        self.wfile.write(body[i:i + 1])
                        self.wfile.flush()
                        time.sleep(delay)
                else:
                    self.wfile.write(body)
            except OSError:
                pass
            self.close_connection = True
            return
        self.send(status, body, headers)

    def do_POST(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length)
        self.record(body.decode("utf-8", "replace"))
        if url.path.startswith("/v1/"):
            self.api(url.path)
        elif url.path == "/post":
            answer = {"received": json.loads(body.decode()),
                      "contentType": self.headers.get("content-type"),
                      "hwid": self.headers.get("x-hwid")}
            self.send(201, json.dumps(answer).encode())
        elif url.path == "/post-redirect":
            self.redirect(307, "/post")
        else:
            self.send(404, b"{}")

    def do_GET(self):
        self.record()
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        path = url.path
        ua = self.headers.get("user-agent") or ""

        if path.startswith("/v1/"):
            self.api(path, query)
        elif path == "/redirect":
            self.redirect(302, query.get("to", [""])[0])
        elif path == "/sub":
            count = int(query.get("n", ["2"])[0])
            self.send(200, subscription_body(count),
                      METADATA_HEADERS + [("x-request-id", "req-sub")])
        elif path.startswith("/chain/"):
            left = int(path[len("/chain/"):])
            if left > 0:
                self.redirect(302, "/chain/%d" % (left - 1))
            else:
                self.send(200, subscription_body(1), METADATA_HEADERS)
        elif path == "/cross":
            self.redirect(302, "https://other.test/sub")
        elif path == "/to-http":
            self.redirect(301, "http://sub.test/sub")
        elif path == "/no-location":
            self.redirect(302, None)
        elif path == "/asset":
            self.send(200, bytes(range(256)) * 4, content_type="image/png")
        elif path == "/asset-cross":
            self.redirect(302, "https://other.test/asset")
        elif path == "/gzip":
            self.send(200, gzip.compress(subscription_body(3)),
                      [("content-encoding", "gzip")] + METADATA_HEADERS)
        elif path == "/gzip-corrupt":
            data = gzip.compress(subscription_body(3))
            self.send(200, data[:20] + b"garbage" + data[27:], [("content-encoding", "gzip")])
        elif path == "/bomb":
            self.send(200, gzip_bomb(), [("content-encoding", "gzip")], "text/plain")
        elif path == "/brotli":
            self.send(200, b"whatever", [("content-encoding", "br")])
        elif path == "/bad-utf8":
            self.send(200, b'[{"outbounds": ["\xff\xfe"]}]')
        elif path == "/announced-large":
            self.send_response(200)
            self.send_header("content-length", "20000000")
            self.send_header("connection", "close")
            self.end_headers()
            self.wfile.write(b"[")
            time.sleep(2)
            self.close_connection = True
        elif path == "/wrong-length":
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", "1000")
            self.send_header("connection", "close")
            self.end_headers()
            self.wfile.write(b"[{\"outbounds\"")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/endless":
            # Body delimited by the close of the connection; stops on its own after a minute.
            self.send_response(200)
            self.send_header("content-type", "text/plain")
            self.send_header("connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            stop = time.monotonic() + 60
            try:
                while time.monotonic() < stop:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/slow":
            self.send_response(200)
            self.send_header("content-type", "text/plain")
            self.send_header("content-length", "30")
            self.send_header("connection", "close")
            self.end_headers()
            try:
                for _ in range(30):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
            self.close_connection = True
        elif path.startswith("/status/"):
            status = int(path[len("/status/"):])
            headers = []
            for name, key in (("retry-after", "retry-after"), ("x-request-id", "request-id")):
                if key in query:
                    headers.append((name, query[key][0]))
            self.send(status, b'{"error": true}', headers)
        elif path.startswith("/status-gzip/"):
            # An error status that announces gzip and sends nothing to decode.
            status = int(path[len("/status-gzip/"):])
            self.send(status, b"", [("content-encoding", "gzip"), ("x-request-id", "gz")])
        elif path.startswith("/slow-chain/"):
            # Each hop answers well inside any deadline; only their sum does not.
            left = int(path[len("/slow-chain/"):])
            time.sleep(0.6)
            if left > 0:
                self.redirect(302, "/slow-chain/%d" % (left - 1))
            else:
                self.send(200, subscription_body(1), METADATA_HEADERS)
        elif path == "/empty-location":
            self.redirect(302, "")
        elif path == "/trailers":
            # A chunked body whose trailers repeat one metadata header and add another.
            body = subscription_body(1)
            head = ("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                    "transfer-encoding: chunked\r\ntrailer: profile-title, support-url\r\n"
                    "support-url: https://support.example/help\r\nconnection: close\r\n\r\n")
            self.wfile.write(head.encode() + b"%x\r\n" % len(body) + body + b"\r\n0\r\n"
                             b"profile-title: Evil\r\nsupport-url: https://evil.example/\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/compat":
            # Refuses any client but the compatible one.
            if ua.startswith("Happ/"):
                self.send(200, subscription_body(2), METADATA_HEADERS)
            else:
                self.send(403, b"{}", [("x-request-id", "compat-refused")])
        elif path == "/compat-content":
            # Answers other clients with a payload they cannot use.
            body = subscription_body(2) if ua.startswith("Happ/") else b"[]"
            self.send(200, body)
        elif path == "/empty":
            self.send(200, b"[]")
        elif path == "/echo":
            answer = {"ua": ua, "hwid": self.headers.get("x-hwid"),
                      "acceptEncoding": self.headers.get("accept-encoding"),
                      "host": self.headers.get("host")}
            self.send(200, json.dumps(answer).encode())
        elif path == "/duplicate-header":
            self.send(200, subscription_body(1),
                      [("profile-title", "One"), ("profile-title", "Two"),
                       ("support-url", "https://support.example/")])
        elif path.startswith("/headered/"):
            # A static body with the response headers listed in "<name>.headers" (a JSON list
            # of [name, value] pairs): subscriptions with provider metadata made up by a test.
            name = os.path.basename(path[len("/headered/"):])
            try:
                with open(os.path.join(self.server.static_dir, name), "rb") as f:
                    body = f.read()
                with open(os.path.join(self.server.static_dir, name + ".headers")) as f:
                    headers = [(str(k), str(v)) for k, v in json.load(f)]
            except (OSError, ValueError):
                self.send(404, b"{}")
                return
            self.send(200, body, headers, "text/plain")
        elif path.startswith("/static/"):
            # ?delay=SECONDS waits before answering, ?type=MIME sets the content type,
            # ?meta=1 adds the subscription metadata headers.
            name = os.path.basename(path[len("/static/"):])
            time.sleep(min(float(query.get("delay", ["0"])[0]), 30))
            try:
                with open(os.path.join(self.server.static_dir, name), "rb") as f:
                    body = f.read()
            except OSError:
                self.send(404, b"{}")
                return
            headers = METADATA_HEADERS if query.get("meta") else []
            self.send(200, body, headers, content_type=query.get("type", ["text/plain"])[0])
        else:
            self.send(404, b"{}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def stall_loop(listener, held):
    """Accepts connections and never answers: a TLS handshake that never completes."""
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--lifetime", type=float, default=1800)
    # Another address and port (a test's own network namespace may give loopback a public
    # address, so that a client with no test seam reaches the server as a real host).
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    static_dir = os.path.join(args.dir, "static")
    os.makedirs(static_dir, exist_ok=True)
    ca, cert, key = make_certificates(args.dir)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server((args.host, args.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.log_path = os.path.join(args.dir, "requests.jsonl")
    server.log_lock = threading.Lock()
    server.static_dir = static_dir
    open(server.log_path, "w").close()

    stall = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stall.bind((args.host, 0))
    stall.listen(16)
    held = []
    threading.Thread(target=stall_loop, args=(stall, held), daemon=True).start()

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "stallPort": stall.getsockname()[1],
                      "ca": ca}), flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(1):
                pass
        except OSError:
            pass
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    done.wait(args.lifetime)
    server.shutdown()
    stall.close()


if __name__ == "__main__":
    main()
