#!/usr/bin/python3
"""A loopback stand-in in front of pebble for what pebble 2.4 lacks.

Forwards every request to pebble with its Host header kept, so the URLs pebble
hands out and the URLs it checks in signed requests name the stand-in. Then:
  ari:       adds renewalInfo to the directory; the first certificate asked
             about gets a window open already (Retry-After: 1), any later one a
             window a month away;
  ariretry:  adds renewalInfo to the directory, every window a month away,
             with the Retry-After the file LOG.retry holds (0 without it);
  ratelimit: answers every new-order with 429 rateLimited and Retry-After;
  badbytes:  as a CA behind a proxy of another code page: the first nonce
             handed out is not base64url (Latin-1 bytes), and every new-order
             is answered with 500 and a Latin-1 HTML page.
Each new-order's payload, and each window handed out, is a JSON line in the
log.

usage: acme_standin.py MODE PORT UPSTREAM_PORT CERT KEY LOG
"""
import base64
import datetime
import http.client
import http.server
import json
import ssl
import sys
import threading
import time

MODE, PORT, UPSTREAM, CERT, KEY, LOG = sys.argv[1:7]
lock = threading.Lock()
state = {"new_order_path": None, "new_nonce_path": None, "open_given": None,
         "bad_nonce_given": False}
BAD_NONCE = "caf\u00e9 n\"once"  # sent as Latin-1 bytes
LATIN1_PAGE = ("<html><body><h1>Erreur interne</h1><p>Le d\u00e9lai d'attente a "
               "\u00e9t\u00e9 d\u00e9pass\u00e9</p></body></html>").encode("latin-1")


def log(entry):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def forward(self, body):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", int(UPSTREAM), context=ctx, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
        conn.request(self.command, self.path, body=body, headers=headers)
        res = conn.getresponse()
        data = res.read()
        out = [(k, v) for k, v in res.getheaders()
               if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        conn.close()
        return res.status, out, data

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        host = self.headers.get("Host")
        if (MODE == "ariretry" and self.command == "GET"
                and self.path.startswith("/renewal-info/")):
            cert_id = self.path[len("/renewal-info/"):]
            try:
                with open(LOG + ".retry") as f:
                    retry = f.read().strip()
            except OSError:
                retry = "0"
            now = time.time()
            log({"renewal_info": cert_id, "retry_after": retry, "at": int(now)})
            window = {"suggestedWindow": {"start": rfc3339(now + 30 * 86400),
                                          "end": rfc3339(now + 31 * 86400)}}
            return self.reply(200, [("Content-Type", "application/json"), ("Retry-After", retry)],
                              json.dumps(window).encode())
        if MODE == "ari" and self.command == "GET" and self.path.startswith("/renewal-info/"):
            cert_id = self.path[len("/renewal-info/"):]
            now = time.time()
            with lock:
                if state["open_given"] in (None, cert_id):
                    state["open_given"] = cert_id
                    start, end = now - 60, now + 10
                else:
                    start, end = now + 30 * 86400, now + 31 * 86400
            log({"renewal_info": cert_id, "start": int(start), "end": int(end)})
            window = {"suggestedWindow": {"start": rfc3339(start), "end": rfc3339(end)}}
            return self.reply(200, [("Content-Type", "application/json"), ("Retry-After", "1")],
                              json.dumps(window).encode())
        if MODE == "badbytes" and self.path == state["new_nonce_path"]:
            with lock:
                first = not state["bad_nonce_given"]
                state["bad_nonce_given"] = True
            if first:
                log({"bad_nonce": True})
                return self.reply(200, [("Replay-Nonce", BAD_NONCE),
                                        ("Cache-Control", "no-store")], b"")
        if self.command == "POST" and self.path == state["new_order_path"]:
            payload = json.loads(b64decode(json.loads(body)["payload"]))
            log({"new_order": payload, "at": int(time.time())})
            if MODE == "ratelimit":
                problem = {"type": "urn:ietf:params:acme:error:rateLimited",
                           "detail": "too many new orders recently", "status": 429}
                return self.reply(429, [("Content-Type", "application/problem+json"),
                                        ("Retry-After", "300")], json.dumps(problem).encode())
            if MODE == "badbytes":
                return self.reply(500, [("Content-Type", "text/html; charset=iso-8859-1"),
                                        ("Replay-Nonce", BAD_NONCE)], LATIN1_PAGE)
        status, headers, data = self.forward(body)
        if self.command == "GET" and self.path == "/dir" and status == 200:
            directory = json.loads(data)
            new_order = directory["newOrder"]
            state["new_order_path"] = new_order[new_order.index("/", len("https://")):]
            new_nonce = directory["newNonce"]
            state["new_nonce_path"] = new_nonce[new_nonce.index("/", len("https://")):]
            if MODE in ("ari", "ariretry"):
                directory["renewalInfo"] = "https://%s/renewal-info" % host
            data = json.dumps(directory).encode()
        self.reply(status, headers, data)

    do_GET = do_HEAD = do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
