#!/usr/bin/env python3
"""Integration tests: the example host (lvemby-host) with its libcurl
transport against the loopback mock Emby server (mock_emby.py).

    run_integration.py --host PATH --plugin PATH --threads-check PATH CASE

Each CASE starts its own mock server and stops it at the end; CTest runs one
CASE per test. Exit status 0 means the case passed.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import hashlib
import json
import os
import select
import signal
import socket
import ssl
import stat
import subprocess
import sys
import termios
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MOCK = os.path.join(HERE, "mock_emby.py")
SERVER_ID = "5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b"
PASSWORD = "wonderland"  # alice's password on the mock server
API_KEY = "0123456789abcdef0123456789abcdef"
OPT = None  # the parsed command line


class Failure(Exception):
    pass


def check(cond, what, detail=""):
    if not cond:
        raise Failure(what + (("\n" + detail) if detail else ""))


class Mock:
    """One mock server process; stops when its stdin is closed."""

    def __init__(self, *args, ca_file=None):
        self.tls = ssl.create_default_context(cafile=ca_file) if ca_file else None
        self.proc = subprocess.Popen([sys.executable, MOCK, "--idle-timeout", "60", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        check(line.strip().isdigit(), "mock server did not print its port", line)
        self.port = int(line)
        self.base = "%s://127.0.0.1:%d" % ("https" if ca_file else "http", self.port)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def control(self, path, method="GET"):
        req = urllib.request.Request(self.base + "/__control/" + path, method=method,
                                     data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req, timeout=10, context=self.tls) as r:
            return json.loads(r.read())

    def requests(self, path_suffix=None, method=None):
        reqs = self.control("log")["requests"]
        return [r for r in reqs
                if (path_suffix is None or r["path"].endswith(path_suffix))
                and (method is None or r["method"] == method)]


def host(*args, env=None, stdin=None, plugin=True):
    """Runs lvemby-host; returns (exit code, stdout, stderr)."""
    cmd = [OPT.host] + (["--plugin", OPT.plugin] if plugin else []) + list(args)
    full_env = dict(os.environ, MOCK_PW=PASSWORD, MOCK_KEY=API_KEY, WRONG_PW="not-the-password")
    full_env.update(env or {})
    p = subprocess.run(cmd, input=stdin if stdin is not None else "", capture_output=True,
                       text=True, env=full_env, timeout=120)
    return p.returncode, p.stdout, p.stderr


def ok(*args, **kw):
    rc, out, err = host(*args, **kw)
    check(rc == 0, "lvemby-host %s failed with %d" % (" ".join(args), rc), err)
    return out


def failed(status, *args, **kw):
    rc, out, err = host(*args, **kw)
    check(rc == 1, "lvemby-host %s should fail with 1, got %d" % (" ".join(args), rc), out + err)
    check(("lvemby-host: %s: " % status) in err, "expected %s on stderr" % status, err)
    return err


def login(base, user="alice", pw_env="MOCK_PW"):
    return ["--server", base, "--user", user, "--password-env", pw_env]


# --- cases -----------------------------------------------------------------

def case_demo():
    # No --plugin: the host finds the plug-in beside itself in the build tree.
    out = ok(plugin=False)
    for want in ("FullUrl  http://emby.example:8096", "ID       7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d",
                 "Am\u00e9lie", "S01E03 - Thaw", "3 folders, 0 files", "1 folder, 4 files",
                 "url        http://emby.example:8096/videos/101/stream?static=true&api_key=",
                 "size       1.4 GiB (1503238553 bytes)", "container  mkv"):
        check(want in out, "demo output lacks %r" % want, out)
    docs = [json.loads(line) for line in ok("--json", "demo").splitlines()]
    check(len(docs) == 5, "demo --json prints five documents", str(docs))
    check([len(d["items"]) for d in docs[1:4]] == [3, 5, 3], "demo listings", str(docs))
    check(docs[4]["media_source_id"] == "e41f6b8a0c2d4e1fa3b5c7d9e1f30101", "demo stream", str(docs[4]))


def case_validate_emby_path():
    with Mock("--base-path", "/emby", "--api-key", API_KEY) as m:
        table = [("log-in", login(m.base), "/emby/Users/AuthenticateByName"),
                 ("API key", ["--server", m.base, "--api-key-env", "MOCK_KEY"],
                  "/emby/System/Info")]
        for what, creds, auth_path in table:
            before = len(m.requests())
            doc = json.loads(ok(*creds, "--json", "validate"))
            check(doc == {"FullUrl": m.base + "/emby", "ID": SERVER_ID}, what, str(doc))
            reqs = m.requests()[before:]
            check([(r["path"], r["status"]) for r in reqs] ==
                  [("/System/Info/Public", 404), ("/emby/System/Info/Public", 200),
                   (auth_path, 200)], what + ": requests", json.dumps(reqs))
        # A settings file that already carries the server's ID: FullUrl only.
        path = os.path.join(OPT.workdir, "validate-settings.json")
        with open(path, "w") as f:
            json.dump({"RuntimeType": "EMBY", "FullUrl": m.base, "ID": "remembered"}, f)
        out = ok("--settings", path, "--user", "alice", "--password-env", "MOCK_PW", "validate")
        check(out == "FullUrl  %s/emby\n" % m.base, "validation lines", out)


def case_validate_jellyfin():
    with Mock("--jellyfin") as m:
        err = failed("LVRCH_E_CONFIG", *login(m.base), "validate")
        check("Jellyfin, not Emby" in err, "Jellyfin message", err)
        check(m.requests("/AuthenticateByName") == [], "no credentials sent to Jellyfin")


def case_list_pages():
    with Mock("--items", "1234") as m:
        items = json.loads(ok(*login(m.base), "--json", "list", "20"))["items"]
        check([it["id"] for it in items] == [str(2000000 + i) for i in range(1234)],
              "1234 items in the server's order")
        check(items[1233]["name"] == "Clip 001234" and items[1233]["size"] == 1001233,
              "last item", json.dumps(items[1233]))
        pages = m.requests("/Items")
        check([p["query"].get("StartIndex") for p in pages] == ["0", "500", "1000"],
              "three pages", json.dumps(pages))
        for p in pages:
            q = p["query"]
            check(q.get("ParentId") == "20" and q.get("Limit") == "500" and q.get("api_key")
                  and q.get("SortBy") == "SortName" and q.get("UserId"), "page query", str(q))

        # The readable table: folders first, otherwise the server's order,
        # and every column aligned (by characters: one name is not ASCII).
        lines = ok(*login(m.base), "list", "10").splitlines()
        check(lines[-1] == "1 folder, 4 files", "footer", "\n".join(lines))
        names = [l.split("  ")[0].strip() for l in lines[1:-1]]
        check(names == ["Extras", "Alien", "Am\u00e9lie", "The Matrix", "Zodiac"],
              "row order", "\n".join(lines))
        for col in ("KIND", "TYPE", "ID"):
            at = lines[0].index(col)
            check(all(l[at - 2:at] == "  " and l[at] != " " for l in lines[1:-1]),
                  "column %s aligned" % col, "\n".join(lines))
        check(" 1.9 GiB  1002" in lines[3], "size in binary units", lines[3])

        out = ok(*login(m.base), "list", "20").splitlines()
        check(len(out) == 1236 and out[-1] == "0 folders, 1234 files", "1234-row table",
              "\n".join(out[-3:]))


def case_list_empty_folder():
    # An empty listing is confirmed by one more request: the user's item path
    # for a log-in session, an Ids lookup for an API key. --verbose shows
    # every request with its secrets masked.
    with Mock("--api-key", API_KEY) as m:
        table = [(login(m.base), "/Users/%s/Items/40" % hashlib.md5(b"user:alice").hexdigest()),
                 (["--server", m.base, "--api-key-env", "MOCK_KEY"], "/Items")]
        for creds, check_path in table:
            before = len(m.requests())
            rc, out, err = host(*creds, "--verbose", "list", "40")
            check(rc == 0 and out == "(empty folder)\n", "empty folder", out + err)
            reqs = m.requests()[before:]
            last = reqs[-1]
            check(last["path"] == check_path and last["query"].get("Ids", "40") == "40",
                  "existence check", json.dumps(reqs))
            check("/Items?" in err and "api_key=***" in err and "-> HTTP 200" in err,
                  "--verbose trace", err)
            tokens = [r["query"]["api_key"] for r in reqs if "api_key" in r["query"]]
            check(len(tokens) == 2 and not any(t in err for t in tokens),
                  "token masked in the trace", err)


def case_token_renewal():
    # Each access token serves two requests. In one host process (the shell
    # subcommand) the third listing meets the revoked cached token: one new
    # log-in, the page fetched again, the same answer.
    with Mock("--revoke-after", "2") as m:
        out = ok(*login(m.base), "--json", "shell", stdin="list 10\nlist 10\nlist 10\n")
        docs = out.splitlines()
        check(len(docs) == 3 and docs[0] == docs[1] == docs[2], "three equal listings", out)
        check(len(json.loads(docs[0])["items"]) == 5, "five items", docs[0])
        log = m.control("log")
        check(log["logins"] == 2, "one renewal log-in", json.dumps(log))
        statuses = [r["status"] for r in m.requests("/Items")]
        check(statuses == [200, 200, 401, 200], "refused once, then served", str(statuses))


def fetch(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def case_stream_serves():
    table = [([], '{"id":"1002"}', ["GET"]),
             (["--playback-post-only"], "1002", ["GET", "POST"])]
    for mock_args, entry, methods in table:
        with Mock(*mock_args) as m:
            doc = json.loads(ok(*login(m.base), "--json", "stream", entry))
            token = doc["headers"]["X-Emby-Token"]
            check(doc["url"] == m.base + "/videos/1002/stream?static=true&api_key=" + token,
                  "stream url", str(doc))
            check((doc["id"], doc["name"], doc["size"], doc["container"], doc["media_source_id"])
                  == ("1002", "Am\u00e9lie", 2040109465, "mkv", "ms1002"), "stream doc", str(doc))
            info = [(r["method"], r["status"]) for r in m.requests("/PlaybackInfo")]
            check([meth for meth, _ in info] == methods and info[-1][1] == 200,
                  "PlaybackInfo requests", str(info))
            want = b"MOCK-STREAM item=1002\n" * 64
            check(fetch(doc["url"]) == (200, want), "GET of the stream URL")
            bare = doc["url"].split("?")[0]
            check(fetch(bare, {"X-Emby-Token": token}) == (200, want), "header authorises")
            check(fetch(bare)[0] == 401, "no token, no stream")


def case_bad_credentials():
    with Mock("--api-key", API_KEY) as m:
        # (credentials, secret that must not show, label for validate, for list)
        table = [
            (login(m.base, pw_env="WRONG_PW"), "not-the-password", "login: ", "login: "),
            (login(m.base, user="mallory"), PASSWORD, "login: ", "login: "),
            # An API key is checked on /System/Info by validate only.
            (["--server", m.base, "--api-key-env", "WRONG_PW"], "not-the-password",
             "APIKey check: ", "list: "),
        ]
        for creds, secret, *labels in table:
            for cmd, label in zip(("validate", "list"), labels):
                err = failed("LVRCH_E_AUTH", *creds, cmd)
                check(label in err and "answered HTTP 401" in err, cmd + ": message", err)
                check(secret not in err, cmd + ": the secret stays out of the message", err)


def case_failures():
    with Mock() as m:
        table = [
            # Without retries the plug-in's own status for the answer.
            ("inject?status=429&count=1&path=/Items", "LVRCH_E_RATE", ["--retries", "0", "list"],
             "HTTP 429"),
            ("inject?status=503&count=1&path=/Items", "LVRCH_E_NETWORK",
             ["--retries", "0", "list", "10"], "HTTP 503"),
            ("inject?status=500&count=1&path=/Items", "LVRCH_E_NETWORK", ["stream", "1001"],
             "lookup: "),
            (None, "LVRCH_E_NOTFOUND", ["list", "999"], "folder 999 does not exist"),
            (None, "LVRCH_E_NOTFOUND", ["list", "1001"], "(it is a file)"),
            (None, "LVRCH_E_NOTFOUND", ["stream", "10"], "is a folder"),
            (None, "LVRCH_E_NOTFOUND", ["stream", "abc"], "no Emby item id"),
        ]
        for inject, status, cmd, text in table:
            if inject:
                m.control(inject, "POST")
            err = failed(status, *login(m.base), *cmd)
            check(text in err, "%s: message" % " ".join(cmd), err)
        # The injected answers were used up: the same requests work again.
        ok(*login(m.base), "list", "10")

    # Nothing listens: the transport's own error text.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    err = failed("LVRCH_E_NETWORK", *login("http://127.0.0.1:%d" % port), "validate")
    check("onnect" in err and "/System/Info/Public: " in err, "connection failure", err)
    check("retry" not in err, "a refused connection is not retried", err)


def make_cert():
    """A self-signed certificate for 127.0.0.1: (cert, key) paths."""
    cert = os.path.join(OPT.workdir, "mock-cert-%s.pem" % OPT.case)
    key = os.path.join(OPT.workdir, "mock-key-%s.pem" % OPT.case)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def case_redirects():
    # A proxy that redirects to /emby: not followed unless asked (and said
    # so). Followed within the origin, a log-in stays a POST with its body.
    with Mock("--base-path", "/emby", "--redirect-root", "--api-key", API_KEY) as m:
        for creds in (["--server", m.base, "--api-key-env", "MOCK_KEY"], login(m.base)):
            err = failed("LVRCH_E_PROTOCOL", *creds, "validate")
            check("answered HTTP 301" in err, "the redirect is reported", err)
            check("redirect not followed: GET %s/System/Info/Public -> %s/emby/System/Info/Public "
                  "(HTTP 301): following is off" % (m.base, m.base) in err, "where it led", err)
            rc, out, err = host(*creds, "--follow-redirects", "--json", "validate")
            check(rc == 0 and json.loads(out) == {"FullUrl": m.base, "ID": SERVER_ID},
                  "followed", out + err)
            check("redirected: GET %s/System/Info/Public -> %s/emby/System/Info/Public (HTTP 301)"
                  % (m.base, m.base) in err, "the followed redirect is reported", err)
        check(m.control("log")["logins"] == 1, "one log-in through the redirect")

    # Redirects to another origin, from a listener on loopback that redirects
    # the log-in or everything: credentials never follow them, except GETs
    # from http up to https on the same host.
    cert, key = make_cert()
    tls = ["--tls-cert", cert, "--tls-key", key]
    with Mock("--api-key", API_KEY) as plain, \
            Mock("--api-key", API_KEY, *tls, ca_file=cert) as secure:
        login_path = "/Users/AuthenticateByName"
        table = [
            # (redirector's options, its certificate, credentials, the target,
            #  redirect followed, why not)
            (tls + ["--redirect-to", plain.base, "--redirect-path", login_path], cert, "login",
             plain, False, "it leads from https to plain http"),
            (["--redirect-to", secure.base, "--redirect-path", login_path,
              "--redirect-status", "307"], None, "login", secure, False,
             "a log-in body is sent again only to its own origin"),
            (["--redirect-to", secure.base], None, "key", secure, True, ""),
            (tls + ["--redirect-to", secure.base], cert, "key", secure, False,
             "it leads to another port"),
            (["--redirect-to", "http://localhost:%d" % plain.port], None, "key", plain, False,
             "it leads to another host"),
        ]
        for args, ca, creds, target, followed, why in table:
            label = " ".join(args[-4:])
            with Mock(*args, ca_file=ca) as r:
                before = len(target.requests())
                cred = login(r.base) if creds == "login" else \
                    ["--server", r.base, "--api-key-env", "MOCK_KEY"]
                extra = ["--ca-file", cert] if (ca or followed) else []
                rc, out, err = host(*cred, *extra, "--follow-redirects", "--json", "validate")
                reached = target.requests()[before:]
                if followed:
                    check(rc == 0 and json.loads(out)["FullUrl"] == r.base, label, out + err)
                    check([q["path"] for q in reached] == ["/System/Info/Public", "/System/Info"],
                          label + ": requests at the target", json.dumps(reached))
                    check("redirected: GET %s/System/Info/Public -> %s/System/Info/Public"
                          % (r.base, target.base) in err, label + ": reported", err)
                else:
                    check(rc == 1 and "LVRCH_E_PROTOCOL" in err and "answered HTTP 30" in err,
                          label + ": refused", out + err)
                    check(reached == [], label + ": nothing reached the target",
                          json.dumps(reached))
                    check("redirect not followed" in err and why in err, label + ": why", err)
                check(PASSWORD not in err and API_KEY not in err, label + ": no secret shown",
                      err)


def case_tls():
    # A self-signed certificate for 127.0.0.1: refused by default, accepted
    # with it as the CA file, or with verification turned off (and a warning).
    cert, key = make_cert()
    with Mock("--tls-cert", cert, "--tls-key", key, ca_file=cert) as m:
        base = m.base
        err = failed("LVRCH_E_NETWORK", *login(base), "validate")
        check("certificate" in err, "certificate refused", err)
        check(m.requests() == [], "no request got through")
        want = "FullUrl  %s\nID       %s\n" % (base, SERVER_ID)
        out = ok(*login(base), "--ca-file", cert, "validate")
        check(out == want, "verified against the CA file", out)
        rc, out, err = host(*login(base), "--insecure", "validate")
        check(rc == 0 and out == want, "--insecure", out + err)
        check("warning" in err and "not verified" in err, "--insecure warns", err)


def case_threads():
    with Mock("--items", "1234") as m:
        p = subprocess.run([OPT.threads_check, OPT.plugin, m.base], capture_output=True,
                           text=True, env=dict(os.environ, MOCK_PW=PASSWORD), timeout=120)
        check(p.returncode == 0, "threads check failed (%d)" % p.returncode, p.stdout + p.stderr)
        pages = m.requests("/Items")
        check(len(pages) > 8 * 3, "the threads listed through the mock", str(len(pages)))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    global OPT
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--threads-check")
    ap.add_argument("--workdir", default=os.getcwd())
    ap.add_argument("case", choices=sorted(CASES))
    OPT = ap.parse_args()
    try:
        CASES[OPT.case]()
    except Failure as e:
        print("FAILED %s: %s" % (OPT.case, e), file=sys.stderr)
        return 1
    print("passed %s" % OPT.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
