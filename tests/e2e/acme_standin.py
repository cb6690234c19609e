#!/usr/bin/python3
"""A loopback stand-in in front of pebble for what pebble 2.4 lacks.

Forwards every request to pebble with its Host header kept, so the URLs pebble
hands out and the URLs it checks in signed requests name the stand-in. Then,
by MODE:
  proxy:     nothing more;
  ari:       adds renewalInfo to the directory; the first certificate asked
             about gets a window open already (Retry-After: 1), any later one a
             window a month away;
  ariretry:  adds renewalInfo to the directory, every window a month away,
             with the Retry-After the file LOG.retry holds (0 without it);
  ratelimit: answers every new-order with 429 rateLimited and Retry-After;
  badbytes:  as a CA behind a proxy of another code page: the first nonce
             handed out is not base64url (Latin-1 bytes), and every new-order
             is answered with 500 and a Latin-1 HTML page;
  lazyready: as a CA that marks an order ready a moment after its last
             authorization became valid: the first look at a ready order says
             pending, and a finalize before the client saw it ready is refused
             with orderNotReady;
  replaced:  as ari, and every new-order that names a certificate in
             "replaces" is answered with 409 alreadyReplaced;
  arifail:   as ari, but a certificate asked about a second time gets 500.

In every mode, each step of an order is a JSON line in the log: new_account,
account_update, new_order (its payload), challenge, finalize, deactivate,
download; each window handed out too.

Holding a step: while the file LOG.hold holds the name of a step (challenge,
validate, finalize, processing, download), the first request of that step is
logged as {"held": step} and held, unanswered and not forwarded, until the
file is gone; it is then answered with 503 (the client is usually dead by
then). "validate" is the first look at an authorization after a challenge
was answered; "processing" the first look at an order after it was finalized,
whose finalize reply then says processing.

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
state = {"paths": {}, "open_given": None, "asked": set(), "bad_nonce_given": False, "ready_shown": set(),
         "pending_shown": set(), "held": set(), "answered_challenge": False,
         "finalized": False}
BAD_NONCE = "caf\u00e9 n\"once"  # sent as Latin-1 bytes
LATIN1_PAGE = ("<html><body><h1>Erreur interne</h1><p>Le d\u00e9lai d'attente a "
               "\u00e9t\u00e9 d\u00e9pass\u00e9</p></body></html>").encode("latin-1")
OFFERS_ARI = MODE in ("ari", "ariretry", "replaced", "arifail")


def log(entry):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def b64decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def path_of(url):
    return url[url.index("/", len("https://")):]


def hold_wanted():
    try:
        with open(LOG + ".hold") as f:
            return f.read().strip()
    except OSError:
        return ""


def problem(kind, detail, status):
    return json.dumps({"type": "urn:ietf:params:acme:error:" + kind, "detail": detail,
                       "status": status}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, headers, body):
        try:
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except OSError:
            pass  # the client went away (killed while held)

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

    def step(self, payload):
        """The step of an order this request is, or None."""
        p = self.path
        if self.command != "POST":
            return None
        if p == state["paths"].get("newAccount"):
            return "new_account"
        if p == state["paths"].get("newOrder"):
            return "new_order"
        if p.startswith("/my-account/") and payload:
            return "account_update"
        if p.startswith("/chalZ/") and payload is not None and payload != "":
            return "challenge"
        if p.startswith("/authZ/") and payload and json.loads(payload).get("status") == "deactivated":
            return "deactivate"
        if p.startswith("/authZ/") and payload == "" and state["answered_challenge"]:
            return "validate"
        if p.startswith("/finalize-order/"):
            return "finalize"
        if p.startswith("/my-order/") and payload == "" and state["finalized"]:
            return "processing"
        if p.startswith("/certZ/"):
            return "download"
        return None

    def hold(self, step):
        """Holds the request while LOG.hold names its step; True when held."""
        with lock:
            if step is None or hold_wanted() != step or step in state["held"]:
                return False
            state["held"].add(step)
        log({"held": step, "path": self.path})
        while hold_wanted() == step:
            time.sleep(0.05)
        self.reply(503, [("Content-Type", "application/problem+json")],
                   problem("serverInternal", "held by the test", 503))
        return True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        host = self.headers.get("Host")
        payload = None
        if self.command == "POST" and body:
            try:
                payload = b64decode(json.loads(body)["payload"]).decode()
            except (ValueError, KeyError):
                payload = None

        if self.command == "GET" and self.path.startswith("/renewal-info/") and OFFERS_ARI:
            return self.renewal_info()
        if (MODE == "badbytes" and self.path == state["paths"].get("newNonce")
                and not state["bad_nonce_given"]):
            state["bad_nonce_given"] = True
            log({"bad_nonce": True})
            return self.reply(200, [("Replay-Nonce", BAD_NONCE), ("Cache-Control", "no-store")],
                              b"")

        step = self.step(payload)
        if self.hold(step):
            return
        if step == "new_account":
            j = json.loads(payload)
            log({"new_account": {"contact": j.get("contact"),
                                 "eab": "externalAccountBinding" in j}})
        elif step == "new_order":
            log({"new_order": json.loads(payload), "at": int(time.time())})
            state["answered_challenge"] = False
            state["finalized"] = False
            if MODE == "ratelimit":
                return self.reply(429, [("Content-Type", "application/problem+json"),
                                        ("Retry-After", "300")],
                                  problem("rateLimited", "too many new orders recently", 429))
            if MODE == "badbytes":
                return self.reply(500, [("Content-Type", "text/html; charset=iso-8859-1"),
                                        ("Replay-Nonce", BAD_NONCE)], LATIN1_PAGE)
            if MODE == "replaced" and "replaces" in json.loads(payload):
                return self.reply(409, [("Content-Type", "application/problem+json")],
                                  problem("alreadyReplaced",
                                          "the certificate has been replaced already", 409))
        elif step in ("account_update", "deactivate"):
            log({step: json.loads(payload), "path": self.path})
        elif step in ("challenge", "finalize", "download"):
            log({step: self.path})
        if step == "finalize" and MODE == "lazyready":
            order_id = self.path[len("/finalize-order/"):]
            if order_id not in state["ready_shown"]:
                log({"finalize_refused": order_id})
                return self.reply(403, [("Content-Type", "application/problem+json")],
                                  problem("orderNotReady", "the order is not ready", 403))

        status, headers, data = self.forward(body)
        if step == "challenge":
            state["answered_challenge"] = True
        if step == "finalize" and status == 200:
            state["finalized"] = True
            if hold_wanted() == "processing":
                # A CA still signing: the client must look again.
                order = json.loads(data)
                order["status"] = "processing"
                order.pop("certificate", None)
                data = json.dumps(order).encode()
        if (MODE == "lazyready" and self.path.startswith("/my-order/") and payload == ""
                and status == 200):
            order_id = self.path[len("/my-order/"):]
            order = json.loads(data)
            if order.get("status") == "ready":
                if order_id not in state["pending_shown"]:
                    state["pending_shown"].add(order_id)
                    order["status"] = "pending"
                    data = json.dumps(order).encode()
                else:
                    state["ready_shown"].add(order_id)
        if self.command == "GET" and self.path == "/dir" and status == 200:
            directory = json.loads(data)
            for key in ("newNonce", "newAccount", "newOrder"):
                state["paths"][key] = path_of(directory[key])
            if OFFERS_ARI:
                directory["renewalInfo"] = "https://%s/renewal-info" % host
            data = json.dumps(directory).encode()
        self.reply(status, headers, data)

    def renewal_info(self):
        cert_id = self.path[len("/renewal-info/"):]
        now = time.time()
        retry = "1"
        if MODE == "ariretry":
            try:
                with open(LOG + ".retry") as f:
                    retry = f.read().strip()
            except OSError:
                retry = "0"
            start, end = now + 30 * 86400, now + 31 * 86400
        else:
            if MODE == "arifail":
                with lock:
                    again = cert_id in state["asked"]
                    state["asked"].add(cert_id)
                if again:
                    log({"renewal_info_failed": cert_id})
                    return self.reply(500, [("Content-Type", "application/problem+json")],
                                      problem("serverInternal", "try later", 500))
            with lock:
                if state["open_given"] in (None, cert_id):
                    state["open_given"] = cert_id
                    start, end = now - 60, now + 10
                else:
                    start, end = now + 30 * 86400, now + 31 * 86400
        log({"renewal_info": cert_id, "start": int(start), "end": int(end),
             "retry_after": retry, "at": int(now)})
        window = {"suggestedWindow": {"start": rfc3339(start), "end": rfc3339(end)}}
        return self.reply(200, [("Content-Type", "application/json"), ("Retry-After", retry)],
                          json.dumps(window).encode())

    do_GET = do_HEAD = do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
