#!/usr/bin/env python3
"""Integration tests: the example host (lvemby-host) with its libcurl
transport against the loopback mock Emby server (mock_emby.py).

    run_integration.py --host PATH --plugin PATH --threads-check PATH CASE
    run_integration.py --list | --list-hostile

Each CASE starts its own mock server and stops it at the end; CTest runs one
CASE per test. Exit status 0 means the case passed. The cases are the
case_* functions below; --list prints their names, one a line, and CMake
reads that list at configure time, so a new function is a new CTest test.
A case decorated with @hostile (a server, a file or a line that sends what
no real one would) is also labelled "hostile": --list-hostile prints those,
and `ctest -L hostile` runs them alone, in the sanitizer build as in any.
"""

import argparse
import ctypes
import ctypes.util
import fcntl
import hashlib
import html
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import termios
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MOCK = os.path.join(HERE, "mock_emby.py")
SERVER_ID = "5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b"
PASSWORD = "wonderland"  # alice's password on the mock server
API_KEY = "0123456789abcdef0123456789abcdef"
OPT = None  # the parsed command line
# The host's exit status for each status of the plug-in, by class.
EXIT_STATUS = {"LVRCH_E_CONFIG": 4, "LVRCH_E_AUTH": 5, "LVRCH_E_NOTFOUND": 6,
               "LVRCH_E_NETWORK": 7, "LVRCH_E_RATE": 8, "LVRCH_E_PROTOCOL": 9}


class Failure(Exception):
    pass


HOSTILE = []  # the names of the cases decorated with @hostile


def hostile(case):
    """Marks a case_* function as one of the hostile cases (CTest label
    "hostile" beside "integration")."""
    HOSTILE.append(case.__name__[len("case_"):])
    return case


def validated(base):
    """The document a validation of the mock at `base` writes (settings
    without an ID): the one spelling of it in this runner."""
    return {"FullUrl": base, "ID": SERVER_ID}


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


def host(*args, env=None, stdin=None, plugin=True, new_session=False):
    """Runs lvemby-host (with new_session, without a controlling terminal);
    returns (exit code, stdout, stderr). A `stdin` of bytes is given as it
    stands (what is not UTF-8 too)."""
    cmd = [OPT.host] + (["--plugin", OPT.plugin] if plugin else []) + list(args)
    full_env = dict(os.environ, MOCK_PW=PASSWORD, MOCK_KEY=API_KEY, WRONG_PW="not-the-password")
    full_env.update(env or {})
    raw = isinstance(stdin, bytes)
    p = subprocess.run(cmd, input=stdin if stdin is not None else "", capture_output=True,
                       text=not raw, env=full_env, timeout=120, start_new_session=new_session)
    if raw:
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    return p.returncode, p.stdout, p.stderr


def ok(*args, **kw):
    rc, out, err = host(*args, **kw)
    check(rc == 0, "lvemby-host %s failed with %d" % (" ".join(args), rc), err)
    return out


def failed(status, *args, **kw):
    rc, out, err = host(*args, **kw)
    want = EXIT_STATUS[status]
    check(rc == want, "lvemby-host %s should fail with %d, got %d" % (" ".join(args), want, rc),
          out + err)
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
            check(doc == validated(m.base + "/emby"), what, str(doc))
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
        # The page size is the plug-in's: read from its first request.
        pages = m.requests("/Items")
        limit = int(pages[0]["query"].get("Limit", "0")) if pages else 0
        check(limit > 0 and [p["query"].get("StartIndex") for p in pages] ==
              [str(start) for start in range(0, 1234, limit)], "pages in order", json.dumps(pages))
        for p in pages:
            q = p["query"]
            check(q.get("ParentId") == "20" and q.get("Limit") == str(limit) and q.get("api_key")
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

    # A result larger than the host's first buffer (1 MiB) is written, and
    # read for the table, where the plug-in keeps it; in shell each command's
    # own, though the next command replaces it.
    with Mock("--items", "5000") as m:
        out = ok(*login(m.base), "--json", "shell", stdin="list 20\nlist 10\nlist 20\n")
        docs = [json.loads(line)["items"] for line in out.splitlines()]
        check(len(out) > 1 << 20 and [len(d) for d in docs] == [5000, 5, 5000] and
              docs[0] == docs[2] and docs[2][4999]["name"] == "Clip 005000",
              "5000 items in --json, twice", str([len(d) for d in docs]))
        out = ok(*login(m.base), "list", "20").splitlines()
        check(len(out) == 5002 and out[-1] == "0 folders, 5000 files", "5000-row table",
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


def derived_device_id(base, user):
    """The device id the plug-in sends without DeviceId: "lv-" and the 64-bit
    FNV-1a hash of the base URL, a line feed and the user name."""
    h = 14695981039346656037
    for byte in (base + "\n" + user).encode():
        h = ((h ^ byte) * 1099511628211) % (1 << 64)
    return "lv-%016x" % h


def take_turns(m, users, settings_file=None, rounds=3):
    """Lists folder 10 in turn from one long-running host per (user, password
    variable), as two devices of one household would; returns the answers."""
    env = dict(os.environ, MOCK_PW=PASSWORD, BOB_PW="builder")
    extra = ["--settings", settings_file] if settings_file else []
    shells = [subprocess.Popen([OPT.host, "--plugin", OPT.plugin, *extra,
                                *login(m.base, user=user, pw_env=pw_env), "--json", "shell"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
              for user, pw_env in users]
    answers = []
    try:
        for _ in range(rounds):
            for sh in shells:
                sh.stdin.write("list 10\n")
                sh.stdin.flush()
                answers.append(sh.stdout.readline())
    finally:
        for sh in shells:
            sh.stdin.close()
            sh.wait(timeout=30)
    return answers


def case_device_ids():
    # Emby keeps one session per device id: a log-in ends the session of the
    # same id. Two users of one server each log in as a device of their own
    # (the id derived from server and user name), so listing in turn meets no
    # 401 and needs one log-in each.
    users = [("alice", "MOCK_PW"), ("bob", "BOB_PW")]
    with Mock("--device-sessions", "--user", "alice:" + PASSWORD, "--user", "bob:builder") as m:
        answers = take_turns(m, users)
        check(all(len(json.loads(a)["items"]) == 5 for a in answers), "six listings",
              "".join(answers))
        statuses = [r["status"] for r in m.requests("/Items")]
        check(statuses == [200] * 6, "no token refused", str(statuses))
        ids = [r["query"].get("X-Emby-Device-Id") for r in m.requests("/AuthenticateByName")]
        check(ids == [derived_device_id(m.base, user) for user, _ in users], "two derived ids",
              str(ids))
        check(m.control("log")["revoked"] == 0, "no session ended", json.dumps(m.control("log")))

    # One DeviceId for both, as every installation had before: each log-in
    # ends the other's session, and every listing after the first two meets
    # 401 and logs in again.
    path = os.path.join(OPT.workdir, "shared-device.json")
    with open(path, "w") as f:
        json.dump({"RuntimeType": "EMBY", "DeviceId": "shared-tv", "DeviceName": "Living Room"}, f)
    with Mock("--device-sessions", "--user", "alice:" + PASSWORD, "--user", "bob:builder") as m:
        answers = take_turns(m, users, settings_file=path)
        check(all(len(json.loads(a)["items"]) == 5 for a in answers), "renewed listings",
              "".join(answers))
        statuses = [r["status"] for r in m.requests("/Items")]
        check(statuses == [200, 200] + [401, 200] * 4, "refused, renewed", str(statuses))
        sent = [(r["query"].get("X-Emby-Device-Id"), r["query"].get("X-Emby-Device-Name"))
                for r in m.requests("/AuthenticateByName")]
        check(sent == [("shared-tv", "Living Room")] * 6, "the given id and name", str(sent))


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
    # In shell the rest of a stream line is its one argument: an entry
    # document with spaces in it is not split into words.
    with Mock() as m:
        lines = 'stream {"id": "1002"}\nstream  { "id" : "1003" } \nstream 1004\n'
        out = ok(*login(m.base), "--json", "shell", stdin=lines)
        docs = [json.loads(line) for line in out.splitlines()]
        check([d["id"] for d in docs] == ["1002", "1003", "1004"], "shell: entries with spaces",
              str(docs))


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
            check("redirect not followed: GET /System/Info/Public -> /emby/System/Info/Public "
                  "(HTTP 301): following is off" in err, "where it led", err)
            rc, out, err = host(*creds, "--follow-redirects", "--json", "validate")
            check(rc == 0 and json.loads(out) == validated(m.base),
                  "followed", out + err)
            check("redirected: GET /System/Info/Public -> /emby/System/Info/Public (HTTP 301)"
                  in err, "the followed redirect is reported", err)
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
                    check("redirected: GET /System/Info/Public -> %s/System/Info/Public"
                          % target.base in err, label + ": reported", err)
                else:
                    check(rc == 9 and "LVRCH_E_PROTOCOL" in err and "answered HTTP 30" in err,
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
        check("certificate" in err and "--ca-file FILE" in err and "--insecure" in err,
              "certificate refused, with the options that change it", err)
        check(m.requests() == [], "no request got through")
        want = "FullUrl  %s\nID       %s\n" % (base, SERVER_ID)
        out = ok(*login(base), "--ca-file", cert, "validate")
        check(out == want, "verified against the CA file", out)
        rc, out, err = host(*login(base), "--insecure", "validate")
        check(rc == 0 and out == want, "--insecure", out + err)
        check("warning" in err and "not verified" in err, "--insecure warns", err)

    # A CA file that cannot serve is a usage error before any request: no
    # certificate in it, or one that is not whole.
    with open(cert) as f:
        good = f.read()
    begin, end = "-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n"
    broken = {"not-a-ca": ("not a certificate\n", "not a PEM file of CA certificates"),
              "garbage": (begin + "this is not base64!\n" + end,
                          "certificate 1 (line 1) is not base64 between its lines"),
              "not-x509": (begin + "AAAA\n" + end, "certificate 1 (line 1) is not a certificate"),
              # The outline of one (a SEQUENCE of two SEQUENCEs and a BIT
              # STRING) with nothing in it, which libcurl would not load.
              "hollow": (good + begin + "MAYwADAAAwA=\n" + end,
                         "certificate 2 (line %d) is not a certificate"
                         % (good.count("\n") + 1)),
              "cut": (good + "# a second one, cut\n" + good[:200],
                      "certificate 2 (line %d) has no \"-----END CERTIFICATE-----\" line"
                      % (good.count("\n") + 2))}
    table = [(os.path.join(OPT.workdir, "missing.pem"), "No such file or directory"),
             (OPT.workdir, "is a directory")]
    for name, (text, why) in broken.items():
        path = os.path.join(OPT.workdir, "ca-%s.pem" % name)
        with open(path, "w") as f:
            f.write(text)
        table.append((path, why))
    for path, text in table:
        rc, out, err = host("--ca-file", path, "--server", "https://127.0.0.1:9", "--api-key-env",
                            "MOCK_KEY", "validate")
        check(rc == 2 and ("--ca-file %s: " % path) in err and text in err, "--ca-file " + path,
              out + err)


def case_proxies():
    # The proxy that the environment names gets the requests, the log-in
    # with its password among them, as with curl (a second mock stands in
    # for it: it serves what it is sent), unless NO_PROXY or --noproxy names
    # the server.
    with Mock() as server, Mock() as proxy:
        none = {k: "" for k in ("http_proxy", "https_proxy", "ALL_PROXY", "all_proxy",
                                "NO_PROXY", "no_proxy")}
        # (environment, options, who answers)
        table = [
            ({"http_proxy": proxy.base}, [], proxy),
            ({"ALL_PROXY": proxy.base}, [], proxy),
            ({"http_proxy": proxy.base, "NO_PROXY": "127.0.0.1"}, [], server),
            ({"http_proxy": proxy.base}, ["--noproxy", "127.0.0.1"], server),
            ({"http_proxy": proxy.base}, ["--noproxy", "*"], server),
            ({"http_proxy": proxy.base, "NO_PROXY": "127.0.0.1"}, ["--noproxy", "example.org"],
             proxy),
        ]
        for env, opts, answers in table:
            label = "%s %s" % (env, opts)
            counts = [len(server.requests()), len(proxy.requests())]
            out = ok(*login(server.base), *opts, "validate", env=dict(none, **env))
            check(out.startswith("FullUrl  " + server.base), label + ": validated", out)
            got = [len(server.requests()) - counts[0], len(proxy.requests()) - counts[1]]
            want = [2, 0] if answers is server else [0, 2]  # the public information, the log-in
            check(got == want, label + ": requests at the server and at the proxy", str(got))


def case_validate_save():
    # A server that answers only under /emby: validate --save keeps the
    # validated FullUrl and ID (mode 0600, no secret unless asked), and the
    # saved file is what later commands take.
    with Mock("--base-path", "/emby") as m:
        path = os.path.join(OPT.workdir, "saved-settings.json")
        if os.path.exists(path):
            os.remove(path)  # a file from an earlier run may hold a secret, which is kept
        for secrets in (False, True):
            if os.path.exists(path):
                os.chmod(path, 0o644)  # an existing file is replaced, 0600 again
            rc, out, err = host(*login(m.base), "validate", "--save", path,
                                *(["--save-secrets"] if secrets else []))
            check(rc == 0 and out == "FullUrl  %s/emby\nID       %s\n" % (m.base, SERVER_ID),
                  "validate --save", out + err)
            check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "mode 0600",
                  oct(os.stat(path).st_mode))
            with open(path) as f:
                doc = json.load(f)
            want = {"RuntimeType": "EMBY", "FullUrl": m.base + "/emby", "ID": SERVER_ID,
                    "UserName": "alice"}
            if secrets:
                want["Password"] = PASSWORD
            check(doc == want, "the saved settings", json.dumps(doc))
            env_opts = [] if secrets else ["--password-env", "MOCK_PW"]
            before = len(m.requests())
            out = ok("--settings", path, *env_opts, "list", "10")
            check(out.splitlines()[-1] == "1 folder, 4 files", "list with the saved file", out)
            paths = [r["path"] for r in m.requests()[before:]]
            check(paths[0] == "/emby/Users/AuthenticateByName" and
                  all(p.startswith("/emby/") for p in paths), "straight to /emby", str(paths))
        # Validated again in place, a file that holds the password keeps it,
        # so the next command needs none, unless --no-save-secrets drops it.
        for opts, kept in (([], True), (["--no-save-secrets"], False)):
            rc, out, err = host("--settings", path, "validate", "--save", path, *opts,
                                new_session=True)
            check(rc == 0 and ("as the file held them" in err) == kept, "in place %s" % opts, err)
            with open(path) as f:
                check(("Password" in json.load(f)) == kept, "in place %s: the password" % opts)
            rc, out, err = host("--settings", path, "list", "10", new_session=True)
            check(rc == (0 if kept else 2), "in place %s: then list" % opts, out + err)
        # Without a secret in the file, nor a variable, nor a terminal: refused.
        os.chmod(path, 0o600)
        with open(path, "w") as f:
            json.dump({"RuntimeType": "EMBY", "FullUrl": m.base + "/emby", "UserName": "alice"}, f)
        rc, out, err = host("--settings", path, "list", "10", new_session=True)
        check(rc == 2 and "no terminal" in err and "--password-env" in err,
              "no password at all is a usage error", out + err)

        # In shell, a successful validate makes later commands use its document.
        before = len(m.requests())
        out = ok(*login(m.base), "--json", "shell", stdin="validate\nlist 10\n")
        docs = [json.loads(line) for line in out.splitlines()]
        check(docs[0]["FullUrl"] == m.base + "/emby" and len(docs[1]["items"]) == 5,
              "shell: list after validate", out)
        statuses = [(r["path"], r["status"]) for r in m.requests()[before:]]
        check(statuses[-1][0].startswith("/emby/") and all(s < 300 for _, s in statuses[2:]),
              "shell: the listing went to /emby", str(statuses))


def case_save_targets():
    # validate --save over what is not a regular file: refused with status
    # 10, the target left as it was, and what validation found is shown
    # all the same.
    work = os.path.join(OPT.workdir, "save-targets")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    real = os.path.join(work, "real.json")
    with open(real, "w") as f:
        f.write("{}\n")
    fifo, link, folder = (os.path.join(work, n) for n in ("fifo", "link.json", "folder"))
    os.mkfifo(fifo)
    os.symlink(real, link)
    os.mkdir(folder)
    with Mock() as m:
        # (target, what it is, the test of its kind)
        table = [(fifo, "a FIFO", stat.S_ISFIFO), (link, "a symbolic link", stat.S_ISLNK),
                 (folder, "a directory", stat.S_ISDIR)]
        for target, kind, is_kind in table:
            rc, out, err = host(*login(m.base), "validate", "--save", target)
            check(rc == 10 and "cannot save the settings to %s: it is %s, not a regular file"
                  % (target, kind) in err, kind + ": refused", "%d %r" % (rc, err))
            check(is_kind(os.lstat(target).st_mode), kind + ": left as it was")
            check(out == "FullUrl  %s\nID       %s\n" % (m.base, SERVER_ID), kind + ": shown", out)
        check(os.readlink(link) == real and open(real).read() == "{}\n", "the link's file kept")
        # The longest legal name: the temporary file beside it has a shorter one.
        longest = os.path.join(work, "s" * 250 + ".json")
        rc, out, err = host(*login(m.base), "validate", "--save", longest)
        check(rc == 0 and json.load(open(longest))["ID"] == SERVER_ID, "a name of 255 bytes",
              "%d %r" % (rc, err))
        check(stat.S_IMODE(os.stat(longest).st_mode) == 0o600, "mode 0600")
        check(sorted(os.listdir(work)) == ["fifo", "folder", "link.json", "real.json",
                                           os.path.basename(longest)],
              "no temporary file left", str(os.listdir(work)))


@hostile
def case_unreadable_save():
    # A settings file just under 1 MiB and a server whose ID is as long as
    # the plug-in takes (1 KiB): validate --save would write settings that
    # the next run cannot read (over 1 MiB). The file is kept as it was,
    # status 10 with the reason, and what validation found is shown.
    work = os.path.join(OPT.workdir, "unreadable-save")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    path = os.path.join(work, "ann.json")
    with Mock("--server-id-size", "1024") as m:
        doc = {"RuntimeType": "EMBY", "FullUrl": m.base, "UserName": "alice", "Note": ""}
        doc["Note"] = "n" * ((1 << 20) - 600 - len(json.dumps(doc)))
        kept = json.dumps(doc)
        with open(path, "w") as f:
            f.write(kept)
        rc, out, err = host("--settings", path, "--password-env", "MOCK_PW", "validate",
                            "--save", path)
        check(rc == 10 and "lvemby-host: cannot save the settings to %s: the validated "
              "settings take " % path in err and " bytes, more than the 1 MiB the plug-in "
              "reads; the file is left as it was\n" in err, "refused", "%d %r" % (rc, err[:600]))
        check(open(path).read() == kept and os.listdir(work) == ["ann.json"],
              "the old file kept, no temporary file left", str(os.listdir(work)))
        check(out.startswith("FullUrl  %s\nID       %s" % (m.base, SERVER_ID)), "shown", out[:200])
        out = ok("--settings", path, "--password-env", "MOCK_PW", "list", "10")
        check(out.endswith("1 folder, 4 files\n"), "the kept file still works", out)


def case_retries():
    # Throttling and 5xx answers every few requests: the listing completes
    # (2345 items, 5 pages), each retry is reported; with Retry-After
    # (seconds, or an HTTP date) or the backoff.
    table = [
        ("429:4:1:/Items", "(Retry-After)"),
        ("503:4:@1:/Items", "(Retry-After)"),
        ("503:2::/Items", "in 0.0 s"),
        ("502:3::/Items", "in 0.0 s"),
        ("504:3::/Items", "in 0.0 s"),
        ("0:3::/Items", "failed: "),  # connection closed with no answer
    ]
    for throttle, reason in table:
        status = int(throttle.split(":")[0])
        if status == 0:
            mock = Mock("--items", "2345")
        else:
            mock = Mock("--items", "2345", "--throttle", throttle)
        with mock as m:
            if status == 0:
                # libcurl itself sends a request again once when a kept-alive
                # connection closes unanswered; the second close is the host's.
                m.control("inject?status=0&count=2&path=/Items", "POST")
            rc, out, err = host(*login(m.base), "--retry-delay", "0.01", "--json", "list", "20")
            check(rc == 0, throttle + ": the listing completes", err)
            items = json.loads(out)["items"]
            check(len(items) == 2345, throttle + ": every item", str(len(items)))
            retried = [r for r in m.requests("/Items") if r["status"] != 200]
            reported = err.count("; retry 1 of 3 in ")
            check(retried and reported == len(retried) - (status == 0),
                  throttle + ": each retry reported", err)
            check(reason in err, throttle + ": the reason", err)

    with Mock() as m:
        # (injected answers, host options, status, requests sent, on stderr);
        # each injection is used up by its row.
        table = [
            ("status=503&count=3&path=/Items", ["--retries", "2"], "LVRCH_E_NETWORK", 3,
             "giving up after 2 retries"),
            ("status=429&count=1&path=/Items&retry_after=30", ["--retry-wait-max", "2"],
             "LVRCH_E_RATE", 1, "with Retry-After 30, longer than the 2.0 s left to wait"),
            ("status=503&count=3&path=/Items", ["--retries", "9", "--retry-delay", "0.2",
                                                "--retry-wait-max", "0.3"],
             "LVRCH_E_NETWORK", 3, "no time left to wait"),
            # The log-in POST is sent again after 429 and 503 only.
            ("status=502&count=1&path=/Users/AuthenticateByName", [], "LVRCH_E_NETWORK", 1, ""),
        ]
        for inject, opts, status, sent, text in table:
            m.control("inject?" + inject, "POST")
            path = "/" + inject.split("path=/")[1].split("&")[0]
            before = len(m.requests(path))
            start = time.monotonic()
            err = failed(status, *login(m.base), "--retry-delay", "0.01", *opts, "list", "10")
            check(len(m.requests(path)) - before == sent, inject + ": requests sent",
                  json.dumps(m.requests(path)[before:]))
            check(text in err, inject + ": message", err)
            check(time.monotonic() - start < 5, inject + ": no long wait")
        m.control("inject?status=503&count=1&path=/Users/AuthenticateByName", "POST")
        before = len(m.requests("/Users/AuthenticateByName"))
        out = ok(*login(m.base), "--retry-delay", "0.01", "list", "10")
        check(len(m.requests("/Users/AuthenticateByName")) - before == 2,
              "a log-in answered 503 is sent again")


def pty_host(*args, stdin="", env=None):
    """Starts lvemby-host with a pseudo-terminal as its controlling terminal
    and its stderr; stdout is a pipe, and so is stdin unless `stdin` is None,
    which makes the terminal stdin too. `env` is added to the environment.
    Returns (process, terminal)."""
    master, slave = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    cmd = [OPT.host, "--plugin", OPT.plugin] + list(args)
    full_env = dict(os.environb)
    full_env[b"MOCK_PW"] = PASSWORD.encode()
    full_env.update({os.fsencode(k): os.fsencode(v) for k, v in (env or {}).items()})
    p = subprocess.Popen(cmd, stdin=slave if stdin is None else subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=slave, preexec_fn=own_terminal,
                         env=full_env)
    if stdin is not None:
        p.stdin.write(stdin.encode() if isinstance(stdin, str) else stdin)
        p.stdin.close()
    return p, Terminal(master, slave)


def catching_sigint(p, timeout=10):
    """Waits until the host `p` catches SIGINT (its cancellation set up), so
    that a signal sent now is its to handle."""
    end = time.monotonic() + timeout
    while True:
        with open("/proc/%d/status" % p.pid) as f:
            caught = [l for l in f if l.startswith("SigCgt:")][0].split()[1]
        if int(caught, 16) & (1 << (signal.SIGINT - 1)):
            return
        check(p.poll() is None and time.monotonic() < end, "the host never caught SIGINT")
        time.sleep(0.02)


# A stand-in for a job-control shell: the session leader of a terminal
# that runs one command as the foreground job in a process group of its own,
# says "stopped SIG" when the job stops, puts it in the foreground again and
# continues it on "fg", and says "exit STATUS" at its end. It leaves the
# terminal's settings alone, as the worst shell would.
JOB_SHELL = r"""
import os, signal, sys
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(2, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except OSError:
    pass
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        print("stopped %d" % os.WSTOPSIG(status), flush=True)
        if sys.stdin.readline().strip() == "fg":
            os.tcsetpgrp(2, pid)
            os.killpg(pid, signal.SIGCONT)
        continue
    print("exit %d" % os.waitstatus_to_exitcode(status), flush=True)
    break
"""


class Job:
    """The test's side of JOB_SHELL: its lines (the job's stdout among
    them) and what it is told."""

    def __init__(self, proc):
        self.proc, self.buf = proc, b""

    def line(self, timeout=10):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            check(left > 0, "the job shell said nothing", repr(self.buf))
            if select.select([self.proc.stdout], [], [], left)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                check(chunk, "the job shell ended", repr(self.buf))
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def say(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()


def pty_job(*args):
    """Runs lvemby-host as the foreground job of JOB_SHELL on a new
    pseudo-terminal. Returns (the shell's process, terminal, Job)."""
    master, slave = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    cmd = [sys.executable, "-c", JOB_SHELL, OPT.host, "--plugin", OPT.plugin] + list(args)
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave,
                         preexec_fn=own_terminal, env=dict(os.environ, MOCK_PW=PASSWORD))
    return p, Terminal(master, slave), Job(p)


class Terminal:
    """The test's side of a pseudo-terminal: what was written to it, typing."""

    def __init__(self, master, slave):
        self.master, self.slave, self.text = master, slave, ""

    def expect(self, word, timeout=10):
        end = time.monotonic() + timeout
        while word not in self.text:
            left = end - time.monotonic()
            check(left > 0, "the terminal never showed %r" % word, repr(self.text))
            if select.select([self.master], [], [], left)[0]:
                try:
                    self.text += os.read(self.master, 65536).decode("utf-8", "replace")
                except OSError:
                    check(False, "the terminal closed before %r" % word, repr(self.text))

    def drain(self):
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.text += chunk.decode("utf-8", "replace")

    def echo(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def type(self, text):
        os.write(self.master, text.encode())

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def case_cancel():
    # A long listing (20000 items, 40 slow pages of 500) cancelled by Ctrl-C
    # on its terminal, or by SIGTERM or SIGHUP from the test: exit 130 (129
    # for a hang-up), no result on stdout, the progress line ended, the
    # terminal's echo as it was, and what was fetched on stderr.
    with Mock("--items", "20000", "--delay", "0.1") as m:
        for how, opts, status in (("SIGINT", [], 130), ("SIGTERM", ["--quiet"], 130),
                                  ("SIGHUP", [], 129)):
            before = len(m.requests("/Items"))
            p, term = pty_host(*login(m.base), *opts, "list", "20")
            deadline = time.monotonic() + 30
            while len(m.requests("/Items")) == before and time.monotonic() < deadline:
                time.sleep(0.05)
            if "--quiet" not in opts:
                # The progress line, its page count from the page size asked.
                limit = int(m.requests("/Items")[before]["query"]["Limit"])
                term.expect(" items, page 1 of %d, " % -(-20000 // limit))
            while len(m.requests("/Items")) - before < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            if how == "SIGINT":
                term.type("\x03")
            else:
                p.send_signal(getattr(signal, how))
            out = p.stdout.read()
            rc = p.wait(timeout=10)
            term.drain()
            check(rc == status, how + ": exit status %d" % status, str(rc) + repr(term.text))
            check("--quiet" in opts or "\r\x1b[Klvemby-host: cancelled" in term.text,
                  how + ": the progress line erased first", repr(term.text))
            check(out == b"", how + ": no result on stdout", repr(out[:200]))
            check("lvemby-host: cancelled (%s): list 20 after " % how in term.text and
                  " of 20000 items in " in term.text, how + ": what was cancelled", term.text)
            cancel_lines = [l for l in term.text.splitlines() if "cancelled" in l]
            check(len(cancel_lines) == 1 and cancel_lines[0].endswith(", during GET /Items"),
                  how + ": one line, with the request it stopped", term.text)
            check(("items, page" in term.text) == ("--quiet" not in opts),
                  how + ": progress line only without --quiet", repr(term.text))
            check(term.echo(), how + ": echo on")
            check(len(m.requests("/Items")) - before < 20, how + ": the listing stopped early")
            term.close()


def case_cancel_while_writing():
    # SIGINT or SIGTERM while a long result is written to a reader that has
    # stopped reading: the host stops writing, says it was cancelled and
    # exits 130, rather than calling the interrupted write a write error.
    with Mock("--items", "5000") as m:
        for how, opts in (("SIGINT", []), ("SIGTERM", ["--json"])):
            p = subprocess.Popen([OPT.host, "--plugin", OPT.plugin, *login(m.base), *opts,
                                  "list", "20"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(os.environ, MOCK_PW=PASSWORD))
            size = fcntl.fcntl(p.stdout, 1031, 4096)  # F_SETPIPE_SZ: a small pipe, soon full
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and struct.unpack(
                    "i", fcntl.ioctl(p.stdout, termios.FIONREAD, b"\0" * 4))[0] < size:
                time.sleep(0.05)
            check(p.poll() is None, how + ": still writing")
            p.send_signal(getattr(signal, how))
            out = p.stdout.read()
            err = p.stderr.read().decode()
            rc = p.wait(timeout=10)
            check(rc == 130 and err == "lvemby-host: cancelled (%s): list 20 while writing its "
                  "result\n" % how, how + ": cancelled", "%d %r" % (rc, err))
            check(len(out) < 100000, how + ": the writing stopped (the whole is 250 kB or more)",
                  str(len(out)))


def case_password_prompt():
    # Standard input piped, a terminal present: the password is asked for on
    # the terminal without echo, and Ctrl-C there restores the echo.
    with Mock() as m:
        creds = ["--server", m.base, "--user", "alice"]
        p, term = pty_host(*creds, "shell", stdin="validate\nlist 10\n")
        term.expect("Password for alice at %s: " % m.base)
        check(not term.echo(), "no echo while the password is typed")
        term.type(PASSWORD + "\n")
        out = p.stdout.read().decode()
        rc = p.wait(timeout=10)
        term.drain()
        check(rc == 0 and out.startswith("FullUrl  " + m.base) and
              out.endswith("1 folder, 4 files\n"), "shell with the typed password", out)
        check(term.echo() and PASSWORD not in term.text, "echo back on, password not shown",
              repr(term.text))
        term.close()

        logins = len(m.requests("/AuthenticateByName"))
        p, term = pty_host(*creds, "validate")
        term.expect("Password for alice")
        term.type("\x03")
        rc = p.wait(timeout=10)
        term.drain()
        check(rc == 130 and "cancelled (SIGINT): at the password prompt" in term.text,
              "Ctrl-C at the prompt", repr(term.text))
        check(term.echo(), "echo restored after Ctrl-C")
        check(len(m.requests("/AuthenticateByName")) == logins, "nothing sent")
        term.close()

        # End of input (Ctrl-D) on an empty line, or after some typing: no
        # password is sent (an empty one would count as a failed log-in), and
        # the message starts a line of its own.
        for typed in ("\x04", "wonder\x04\x04"):
            p, term = pty_host(*creds, "validate")
            term.expect("Password for alice at %s: " % m.base)
            term.type(typed)
            rc = p.wait(timeout=10)
            term.drain()
            check(rc == 2 and term.text.endswith(": \r\nlvemby-host: no password entered (end of "
                                                  "input at the prompt); nothing was sent\r\n"),
                  "Ctrl-D at the prompt: %r" % typed, "%d %r" % (rc, term.text))
            check(term.echo(), "echo restored after Ctrl-D")
            check(len(m.requests("/AuthenticateByName")) == logins, "nothing sent after Ctrl-D")
            term.close()

        rc, out, err = host(*creds, "validate", new_session=True)
        check(rc == 2 and "no terminal to ask for the password of alice" in err,
              "no terminal, no password variable", out + err)
        check(len(m.requests("/AuthenticateByName")) == logins, "no empty password sent")


def case_prompt_signals():
    # Signals at the password prompt, with no job-control shell to restore
    # the terminal: each way out leaves the echo on, and nothing is sent.
    with Mock() as m:
        creds = ["--server", m.base, "--user", "alice"]
        table = [
            # (how, what the test does, exit status, on the terminal)
            ("SIGHUP", lambda p, term: p.send_signal(signal.SIGHUP), 129,
             "lvemby-host: cancelled (SIGHUP): at the password prompt"),
            ("Ctrl-\\", lambda p, term: term.type("\x1c"), -signal.SIGQUIT, ""),
            ("SIGUSR1", lambda p, term: p.send_signal(signal.SIGUSR1), -signal.SIGUSR1, ""),
            ("SIGALRM", lambda p, term: p.send_signal(signal.SIGALRM), -signal.SIGALRM, ""),
        ]
        for how, deliver, status, said in table:
            p, term = pty_host(*creds, "validate")
            term.expect("Password for alice at %s: " % m.base)
            check(not term.echo(), how + ": no echo at the prompt")
            deliver(p, term)
            rc = p.wait(timeout=10)
            term.drain()
            check(rc == status and said in term.text, how + ": exit status %d" % status,
                  "%d %r" % (rc, term.text))
            check(term.echo(), how + ": echo restored")
            term.close()
        check(m.requests("/AuthenticateByName") == [], "nothing sent")

        # Ctrl-Z at the prompt, then fg, under a stand-in for a shell that
        # restores nothing: the echo is on while the host is stopped, off
        # again when it goes on, and the prompt is asked anew.
        p, term, job = pty_job(*creds, "validate")
        term.expect("Password for alice at %s: " % m.base)
        term.type("wonder\x1a")
        check(job.line() == "stopped %d" % signal.SIGTSTP, "Ctrl-Z stops the host", term.text)
        check(term.echo(), "echo on while the host is stopped")
        job.say("fg")
        prompt = "Password for alice at %s: " % m.base
        term.expect(prompt + "\r\n" + prompt)
        # Asked once more, not twice: a second prompt would follow at once.
        term.drain()
        check(term.text.count(prompt) == 2, "the prompt asked anew once", repr(term.text))
        check(not term.echo(), "no echo once the host goes on")
        term.type(PASSWORD + "\n")
        lines = [job.line() for _ in range(3)]
        check(lines == ["FullUrl  " + m.base, "ID       " + SERVER_ID, "exit 0"],
              "the typed password logs in", repr(lines) + repr(term.text))
        check(p.wait(timeout=10) == 0, "the job shell ends")
        term.drain()
        check(term.text.count(prompt) == 2, "two prompts in all", repr(term.text))
        check(term.echo() and PASSWORD not in term.text and "wonder" not in term.text,
              "the password not shown, echo on at the end", repr(term.text))
        term.close()


# A stand-in for a job-control shell that runs its one command in the
# background: the terminal set to stop background writers (`stty
# tostop`), the command in a process group of its own that is not the
# terminal's, its pid said first. When the command stops the shell says
# "stopped SIG" and reads a word: "fg" puts the command in the foreground,
# a signal's name sends it that signal in the background; either way the
# command is continued. At its end the shell says "exit STATUS".
BACKGROUND_SHELL = r"""
import os, signal, sys, termios
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
attrs = termios.tcgetattr(2)
attrs[3] |= termios.TOSTOP
termios.tcsetattr(2, termios.TCSANOW, attrs)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
try:
    os.setpgid(pid, pid)
except OSError:
    pass
print("pid %d" % pid, flush=True)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        print("stopped %d" % os.WSTOPSIG(status), flush=True)
        word = sys.stdin.readline().strip()
        if word == "fg":
            os.tcsetpgrp(2, pid)
        elif word:
            os.killpg(pid, getattr(signal, word))
        os.killpg(pid, signal.SIGCONT)
        continue
    print("exit %d" % os.waitstatus_to_exitcode(status), flush=True)
    break
"""


def case_background_prompt():
    # The password prompt of a host started in the background of a
    # terminal that stops background writers: its writes to the terminal
    # are not tried again and again (each one raises SIGTTOU anew) but stop
    # the host. "fg" then asks anew and the typed password logs in; SIGTERM
    # while it goes on in the background ends it at the prompt (130, its
    # message written once it is in the foreground again). Every wait is
    # bounded: a host that loops is killed at the end.
    with Mock() as m:
        table = [
            # (what the shell is told at each stop, typed at the prompt, the end)
            (["fg"], PASSWORD + "\n", ["FullUrl  " + m.base, "ID       " + SERVER_ID, "exit 0"]),
            (["SIGTERM", "fg"], None, ["exit 130"]),
        ]
        for words, typed, end in table:
            master, slave = os.openpty()

            def own_terminal():
                os.setsid()
                fcntl.ioctl(2, termios.TIOCSCTTY, 0)

            p = subprocess.Popen([sys.executable, "-c", BACKGROUND_SHELL, OPT.host, "--plugin",
                                  OPT.plugin, "--server", m.base, "--user", "alice", "validate"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave,
                                 preexec_fn=own_terminal)
            term, job = Terminal(master, slave), Job(p)
            pid = int(job.line().split()[1])
            label = " then ".join(words)
            try:
                said = []
                for word in words:
                    said.append(job.line())
                    check(said[-1] == "stopped %d" % signal.SIGTTOU,
                          label + ": stopped by SIGTTOU", repr(said) + repr(term.text))
                    job.say(word)
                if typed:
                    term.expect("Password for alice at %s: " % m.base)
                    term.type(typed)
                said = [job.line() for _ in end]
                check(said == end, label + ": the end", repr(said) + repr(term.text))
                p.wait(timeout=10)
                term.drain()
                check(typed is not None or
                      "cancelled (SIGTERM): at the password prompt" in term.text,
                      label + ": the cancellation said", repr(term.text))
                check(term.echo(), label + ": echo on at the end")
            finally:
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.kill()
                p.wait()
                term.close()


def settings_file(name, doc):
    """Writes `doc` (a dict, or the text itself) to the file `name` in the
    work directory; returns its path."""
    path = os.path.join(OPT.workdir, name)
    with open(path, "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
    return path


@hostile
def case_settings_bounds():
    # A settings input is read up to the plug-in's bound, 1 MiB, and no
    # further: /dev/zero, a larger file, a FIFO or standard input of 2 MiB
    # are refused (2) at once with little memory, nothing sent; a file of
    # exactly 1 MiB is read and works.
    with Mock() as m:
        doc = json.dumps({"FullUrl": m.base, "UserName": "alice", "Password": PASSWORD})
        exact = settings_file("settings-1mib.json", doc + " " * ((1 << 20) - len(doc)))
        over = settings_file("settings-1mib-1.json", doc + " " * ((1 << 20) + 1 - len(doc)))
        fifo = os.path.join(OPT.workdir, "settings-fifo")
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        big = doc + " " * (2 << 20)

        def feed_fifo():
            # The host stops reading at the bound: the writer meets EPIPE.
            with open(fifo, "w") as f:
                try:
                    f.write(big)
                except BrokenPipeError:
                    pass

        rc, out, err = host("--settings", exact, "validate", new_session=True)
        check(rc == 0 and out.startswith("FullUrl  " + m.base), "a file of exactly 1 MiB",
              out + err)
        sent = len(m.requests())
        for label, settings, stdin in (("/dev/zero", "/dev/zero", None),
                                       ("a file 1 byte over", over, None),
                                       ("a FIFO", fifo, None), ("standard input", "-", big)):
            writer = None
            if settings == fifo:
                writer = threading.Thread(target=feed_fifo)
                writer.start()
            p = subprocess.run([OPT.host, "--plugin", OPT.plugin, "--settings", settings, "list"],
                               input=big.encode() if stdin else b"", capture_output=True,
                               timeout=60, start_new_session=True)
            if writer:
                writer.join(timeout=10)
            want = "lvemby-host: settings file %s is larger than 1 MiB, the most the plug-in " \
                "takes\n" % settings
            check(p.returncode == 2 and p.stderr.decode().startswith(want), label + ": refused",
                  "%s %r" % (p.returncode, p.stderr))
        check(len(m.requests()) == sent, "nothing sent for the refused settings")
        rc, err, peak_kb = run_measured("--settings", "/dev/zero", "list")
        check(rc == 2 and peak_kb < 50 * 1000, "/dev/zero: peak memory %d kB" % peak_kb, err)


def case_settings_cancel():
    # A cancelling signal while the settings are read is a cancellation:
    # Ctrl-C with standard input a terminal (--settings -), SIGINT or
    # SIGTERM while a FIFO has no writer: one line, 130, nothing sent.
    fifo = os.path.join(OPT.workdir, "settings-cancel-fifo")
    if os.path.exists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    table = [("Ctrl-C", "-", lambda p, term: term.type("\x03"), "SIGINT"),
             ("SIGINT", fifo, lambda p, term: p.send_signal(signal.SIGINT), "SIGINT"),
             ("SIGTERM", fifo, lambda p, term: p.send_signal(signal.SIGTERM), "SIGTERM")]
    for how, settings, deliver, name in table:
        p, term = pty_host("--settings", settings, "list", stdin=None)
        catching_sigint(p)
        deliver(p, term)
        rc = p.wait(timeout=10)
        term.drain()
        said = "lvemby-host: cancelled (%s): reading settings file %s\r\n" % (name, settings)
        check(rc == 130 and term.text.count("lvemby-host:") == 1 and
              term.text in (said, "^C\r\n" + said), how + ": cancelled",
              "%d %r" % (rc, term.text))
        term.close()


def case_prompt_escaped():
    # A settings file's user name full of terminal escapes (a window title,
    # a clear screen, a right-to-left override), or too long for a line:
    # the prompt shows it escaped and cut, as every line does.
    with Mock() as m:
        table = [("\x1b]0;PWNED\x07\x1b[2J\u202eeve",
                  "Password for \\u001B]0;PWNED\\u0007\\u001B[2J\\u202Eeve at %s: " % m.base),
                 ("b" * 300, "Password for %s\u2026 at %s: " % ("b" * 64, m.base))]
        for user, prompt in table:
            path = settings_file("escaped.json", {"FullUrl": m.base, "UserName": user})
            p, term = pty_host("--settings", path, "--server", m.base, "validate")
            term.expect(prompt)
            term.type("\x03")
            check(p.wait(timeout=10) == 130, "the prompt cancelled")
            term.drain()
            raw = sorted(set(term.text) & TERMINAL_CONTROLS - set("\r"))
            check(not raw, "no raw control on the terminal: %r" % raw, repr(term.text))
            term.close()


def latin1_locale():
    """The name of an ISO-8859-1 locale and the LOCPATH that holds it (made
    with localedef in the work directory), or None where it cannot be made."""
    where = os.path.join(OPT.workdir, "locales")
    name = "en_US.ISO-8859-1"
    if not os.path.isdir(os.path.join(where, name)):
        if not shutil.which("localedef"):
            return None
        os.makedirs(where, exist_ok=True)
        p = subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                            os.path.join(where, name)], capture_output=True, timeout=60)
        if p.returncode != 0:
            return None
    env = dict(LOCPATH=where, LC_ALL=name)
    check(subprocess.run(["locale", "charmap"], env=dict(os.environ, **env), capture_output=True,
                         text=True).stdout.strip() == "ISO-8859-1", "the made locale is Latin-1")
    # glibc's setlocale leaks its copy of LOCPATH, which LeakSanitizer (the
    # sanitizer build) would report as the host's: that one is suppressed.
    leaks = os.path.join(where, "lsan-suppressions.txt")
    with open(leaks, "w") as f:
        f.write("leak:argz_add_sep\n")
    lsan = os.environ.get("LSAN_OPTIONS", "")
    env["LSAN_OPTIONS"] = (lsan + ":" if lsan else "") + "suppressions=" + leaks
    return env


def case_locale_text():
    # A user name and password in the locale's character set, from --user,
    # --password-env or the prompt, reach the server as UTF-8 (zoë, crème
    # brûlée in Latin-1 log in); bytes that are not of the locale's
    # character set (Latin-1 in a UTF-8 locale) are refused (2), naming the
    # option; a C locale takes UTF-8 as it stands. Without a Latin-1 locale
    # (no localedef, no locale sources) its part is skipped.
    user, pw = "zo\u00eb", "cr\u00e8me br\u00fbl\u00e9e"
    with Mock("--user", user + ":" + pw) as m:
        def run(locale, user_arg, pw_env):
            env = dict(os.environb)
            env.update({os.fsencode(k): os.fsencode(v) for k, v in locale.items()})
            env[b"PW"] = pw_env
            p = subprocess.run([OPT.host, "--plugin", OPT.plugin, "--server", m.base, "--user",
                                user_arg, "--password-env", "PW", "validate"], env=env,
                               capture_output=True, timeout=60, start_new_session=True)
            return p.returncode, p.stdout.decode(), p.stderr.decode("utf-8", "replace")

        table = [
            # (locale, --user, the variable, exit status, on stderr)
            ({"LC_ALL": "C.UTF-8"}, user.encode(), pw.encode(), 0, ""),
            ({"LC_ALL": "C"}, user.encode(), pw.encode(), 0, ""),
            ({"LC_ALL": "C.UTF-8"}, user.encode("latin-1"), pw.encode(), 2,
             "--user is not UTF-8 text, the character set of the locale"),
            ({"LC_ALL": "C.UTF-8"}, user.encode(), pw.encode("latin-1"), 2,
             "--password-env PW is not UTF-8 text"),
        ]
        latin1 = latin1_locale()
        if latin1:
            table.append((latin1, user.encode("latin-1"), pw.encode("latin-1"), 0, ""))
        else:
            print("skipped the Latin-1 locale: localedef cannot make en_US.ISO-8859-1")
        for locale, user_arg, pw_env, status, text in table:
            rc, out, err = run(locale, user_arg, pw_env)
            check(rc == status and text in err, "%s %r %r" % (locale, user_arg, pw_env),
                  "%d %r" % (rc, err))
            check((status == 0) == out.startswith("FullUrl  " + m.base), "the result", out)
            check(pw not in err, "no password on stderr")
        if latin1:
            # Typed at the prompt of a Latin-1 terminal: the prompt in
            # Latin-1 too, the typed bytes converted.
            p, term = pty_host("--server", m.base, "--user", user.encode("latin-1"), "validate",
                               env=latin1)
            term.expect("Password for zo\ufffd at %s: " % m.base)
            os.write(term.master, pw.encode("latin-1") + b"\n")
            out = p.stdout.read().decode()
            check(p.wait(timeout=10) == 0 and out.startswith("FullUrl  " + m.base),
                  "the Latin-1 password typed logs in", out + repr(term.text))
            term.close()
        logins = [r["status"] for r in m.requests("/AuthenticateByName")]
        check(logins == [200] * (4 if latin1 else 2),
              "only the good ones logged in", str(logins))


def case_password_given():
    # Whether a password or API key is given is decided as the plug-in reads
    # the settings: a user name that is a number is one, a null password is
    # none, a null or blank key is none. Without a terminal such settings
    # are refused (2) with nothing sent; on one the password is asked for.
    with Mock("--user", "alice:" + PASSWORD, "--user", "1001:sesame") as m:
        table = [
            ({"UserName": 1001}, [], "no terminal to ask for the password of 1001 on"),
            ({"UserName": "alice", "Password": None}, [], "password of alice on"),
            ({"UserName": "alice", "APIKey": ""}, [], "password of alice on"),
            ({"UserName": "alice", "APIKey": None}, [], "password of alice on"),
            ({"UserName": "alice", "APIKey": " \t"}, [], "password of alice on"),
            ({"UserName": "alice"}, ["--api-key-env", "BLANK"],
             "environment variable BLANK holds no API key (empty or blank)"),
        ]
        for doc, opts, text in table:
            path = settings_file("given.json", dict(FullUrl=m.base, **doc))
            rc, out, err = host("--settings", path, *opts, "validate", env={"BLANK": " "},
                                new_session=True)
            check(rc == 2 and text in err, "%s %s: refused" % (doc, opts), "%d %r" % (rc, err))
        check(m.requests("/AuthenticateByName") == [], "nothing sent",
              json.dumps(m.requests("/AuthenticateByName")))
        path = settings_file("given.json", {"FullUrl": m.base, "UserName": 1001})
        p, term = pty_host("--settings", path, "validate")
        term.expect("Password for 1001: ")
        term.type("sesame\n")
        out = p.stdout.read().decode()
        check(p.wait(timeout=10) == 0 and out.startswith("FullUrl  " + m.base),
              "the number's password asked for", out + term.text)
        term.close()
        check([r["status"] for r in m.requests("/AuthenticateByName")] == [200],
              "one log-in, with 1001's password")


@hostile
def case_settings_values():
    # A settings file whose key holds a value the plug-in would take as none
    # (a port written as a real number, an array, an object, a number beyond
    # 64 bits) is refused (2), naming the key and the value as written, cut
    # and escaped, a secret's value never; nothing is sent. The port as an
    # integer or a string works.
    with Mock() as m:
        base = {"HostName": "127.0.0.1", "UserName": "alice", "Password": PASSWORD}
        table = [
            ('"ServerPort":%d.0' % m.port, '"ServerPort" in settings file %s is a real number, '
             '%d.0, which the plug-in would ignore' % ("{path}", m.port)),
            ('"ServerPort":[%d]' % m.port, '"ServerPort" in settings file {path} is an array, '
             '[%d], which' % m.port),
            ('"ServerPort":18446744073709551616', "is a real number, 18446744073709551616, which"),
            ('"ServerPort":{"port":%d}' % m.port, 'is an object, {"port":%d}, which' % m.port),
            ('"UseHttps":1.0', '"UseHttps" in settings file {path} is a real number, 1.0,'),
            ('"EmbyTree":["user"]', '"EmbyTree" in settings file {path} is an array, ["user"],'),
            ('"DeviceName":[%s]' % ",".join([r'"\u001b]0;T\u0007"'] * 20),
             '"DeviceName" in settings file {path} is an array, ["\\u001B]0;T\\u0007",'),
            ('"APIKey":{"key":"%s"}' % API_KEY, '"APIKey" in settings file {path} is an object, '
             'which the plug-in would ignore as if it were missing: give a string, an integer '
             'or true/false\n'),
        ]
        for extra, text in table:
            doc = json.dumps(base)[:-1] + "," + extra + "}"
            path = settings_file("values.json", doc)
            rc, out, err = host("--settings", path, "validate", new_session=True)
            check(rc == 2 and text.replace("{path}", path) in err, extra[:30] + ": refused",
                  "%d %r" % (rc, err))
            check(API_KEY not in err and len(err) < 400 and not set(err) & TERMINAL_CONTROLS,
                  extra[:30] + ": the value cut, escaped, no secret", repr(err))
        for port in (m.port, str(m.port)):
            path = settings_file("values.json", dict(base, ServerPort=port))
            out = ok("--settings", path, "validate", new_session=True)
            check(out.startswith("FullUrl  " + m.base), "ServerPort %r" % port, out)
        check(len(m.requests("/AuthenticateByName")) == 2, "only the good ports logged in")


def utf8proc_clusters(text):
    """The grapheme clusters of `text` and their widths, by utf8proc: per
    cluster the widest of its code points."""
    lib = ctypes.CDLL(ctypes.util.find_library("utf8proc") or "libutf8proc.so.2")
    lib.utf8proc_charwidth.restype = ctypes.c_int
    lib.utf8proc_charwidth.argtypes = [ctypes.c_int32]
    lib.utf8proc_grapheme_break_stateful.restype = ctypes.c_bool
    lib.utf8proc_grapheme_break_stateful.argtypes = [ctypes.c_int32, ctypes.c_int32,
                                                     ctypes.POINTER(ctypes.c_int32)]
    state = ctypes.c_int32(0)
    clusters = []
    prev = None
    for ch in text:
        if prev is None or lib.utf8proc_grapheme_break_stateful(ord(prev), ord(ch),
                                                                ctypes.byref(state)):
            clusters.append(["", 0])
        clusters[-1][0] += ch
        clusters[-1][1] = max(clusters[-1][1], lib.utf8proc_charwidth(ord(ch)))
        prev = ch
    return clusters


def width(text):
    return sum(w for _, w in utf8proc_clusters(text))


def case_awkward_names():
    # Wide, combining and zero-width characters line up by the widths
    # utf8proc gives; long names are cut between grapheme clusters; C1 and
    # bidirectional controls never reach the terminal.
    sys.path.insert(0, HERE)
    from mock_emby import AWKWARD_NAMES
    # Each row shows the display title, every control escaped alike (C0 as
    # C1), not the plug-in's name for the item ("_" for a control, U+2215
    # for "/").
    escaped = {"5007": "\\u009B31mRed", "5008": "\\u202Eexe.txt",
               "5011": "\\u001B[31mRed\\u0009Tab"}
    with Mock() as m:
        items = {it["id"]: it for it in json.loads(ok(*login(m.base), "--json", "list", "50"))["items"]}
        check(items["5011"]["name"] != items["5011"]["title"] and
              items["5012"]["name"] != items["5012"]["title"], "names differ from the titles",
              json.dumps([items["5011"], items["5012"]]))
        out = ok(*login(m.base), "list", "50")
        check(not any(c in out for c in "\x9b\u202e\x1b\t"), "no control reaches the terminal",
              repr(out))
        lines = out.splitlines()
        head = lines[0]
        kind_col = head.index("KIND")
        check(head.startswith("NAME") and kind_col == 52, "a name column of 50", head)
        rows = {line.split()[-1]: line for line in lines[1:-1]}
        check(sorted(rows) == sorted(i for i, _ in AWKWARD_NAMES), "every row", out)
        for iid, name in AWKWARD_NAMES:
            line = rows[iid]
            cell = line[:line.index("  file  ")]
            check(width(line[:line.index("file  ")]) == kind_col, iid + ": KIND column aligned",
                  line)
            if width(name) <= 50:
                check(cell.rstrip(" ") == escaped.get(iid, name), iid + ": shown whole", line)
                continue
            shown = cell.rstrip(" ")
            check(shown.endswith("\u2026"), iid + ": cut with an ellipsis", line)
            kept, taken = "", 0
            for text, w in utf8proc_clusters(name):
                if taken + w + 1 > 50:
                    break
                kept += text
                taken += w
            check(shown[:-1] == kept, iid + ": cut after whole clusters, as many as fit", line)
        # Plain names keep their look.
        films = ok(*login(m.base), "list", "10").splitlines()
        check(films[0] == "NAME        KIND  TYPE    YEAR       SIZE  ID", "plain header",
              films[0])


# What must never reach a terminal as it stands: C0 controls but the line
# end, DEL, C1 controls and the bidirectional controls.
TERMINAL_CONTROLS = set(chr(c) for c in range(0x20) if c != 0x0A) | \
    set(chr(c) for c in range(0x7F, 0xA0)) | set("\u061c\u200e\u200f\u2028\u2029") | \
    set(chr(c) for c in range(0x202A, 0x202F)) | set(chr(c) for c in range(0x2066, 0x206A))


@hostile
def case_hostile_text():
    # Header values that a server fills with terminal escapes (a window
    # title set by OSC, colours, a right-to-left override, a C1 control
    # sequence introducer): the notices quoting them show every control
    # escaped, as the table does.
    title = "Fri, 01 Jan 2100 00:00:00 GMT \x1b]0;PWNED-TITLE\x07 \x1b[41m"
    location = "http://ev\u202eil\u009b31m.example/x\u202eyz"
    table = [
        # (injected answer, exit status, shown on stderr)
        ("status=503&path=/Items&retry_after=" + urllib.parse.quote(title), 7,
         "with Retry-After Fri, 01 Jan 2100 00:00:00 GMT \\u001B]0;PWNED-TITLE\\u0007 "
         "\\u001B[41m, longer than"),
        ("status=302&path=/Users&header=" + urllib.parse.quote("Location: " + location), 9,
         "-> http://ev\\u202Eil\\u009B31m.example:80/x\\u202Eyz (HTTP 302)"),
    ]
    with Mock() as m:
        for inject, status, shown in table:
            m.control("inject?count=1&" + inject, "POST")
            rc, out, err = host(*login(m.base), "list", "10")
            check(rc == status and shown in err, inject[:30] + ": the notice", "%d %r" % (rc, err))
            raw = sorted(set(err) & TERMINAL_CONTROLS)
            check(not raw, inject[:30] + ": raw controls %r on stderr" % raw, repr(err))


def case_exit_codes():
    version = ok("--version")
    check(version.startswith("lvemby-host 1.0.1\nplug-in libcorvane-lumiview-emby-client.so "
                             "1.0.1 ("), "--version", version)
    helptext = ok("--help")
    for want in ("Subcommands:", "Shell commands", "Exit status:\n  0    success",
                 "  130  cancelled", "Examples:", "validate --save"):
        check(want in helptext, "--help shows %r" % want, helptext)
    statuses = helptext.split("Exit status:\n")[1].split("\nshell exits")[0].splitlines()
    check([int(line.split()[0]) for line in statuses] == list(range(11)) + [129, 130],
          "--help lists every exit status", helptext)
    with Mock() as m:
        # (arguments, standard input, exit status, on stderr)
        table = [
            (["--bogus"], "", 2, "unknown option --bogus"),
            (login(m.base) + ["list", "10", "20"], "", 2, "at most one folder id"),
            (login(m.base) + ["frobnicate"], "", 2, "unknown subcommand"),
            (["--server", "http://ann:secret@127.0.0.1:%d" % m.port, "--user", "ann",
              "--password-env", "MOCK_PW", "list"], "", 2, "--user NAME and the password in a "
                                                           "variable with --password-env VAR"),
            (login(m.base) + ["--save", "x.json", "list"], "", 2, "--save goes with validate"),
            # An empty file name names no file: refused, as a shell line without one is.
            (login(m.base) + ["--save", "", "validate"], "", 2,
             "--save needs a file name, not an empty one"),
            (login(m.base) + ["--save=", "validate"], "", 2, "--save needs a file name"),
            (login(m.base) + ["validate", "--save", ""], "", 2, "--save needs a file name"),
            (login(m.base) + ["shell"], "validate --save\nlist 10\n", 2,
             "validate takes no argument but --save FILE"),
            (login(m.base) + ["--no-save-secrets", "validate"], "", 2,
             "--no-save-secrets goes with --save FILE"),
            (login(m.base) + ["--save-secrets", "--no-save-secrets", "validate", "--save", "x"],
             "", 2, "--save-secrets and --no-save-secrets contradict each other"),
            (["list"], "", 2, "no settings"),
            (["--settings", "-", "shell"], '{"FullUrl":"%s"}\nlist 20\n' % m.base, 2,
             "--settings - and shell both read standard input"),
            (login(m.base) + ["--retries", "-1", "list"], "", 2, "--retries wants a number"),
            (login(m.base) + ["--retries", "1.5", "list"], "", 2, "wants a whole number"),
            (login(m.base) + ["list", "999"], "", 6, "LVRCH_E_NOTFOUND"),
            # shell: a bad line is a usage error, and the session goes on.
            (login(m.base) + ["shell"], "list 10 20\nfrobnicate\nlist 10\n", 2,
             "unknown shell command frobnicate"),
            (login(m.base) + ["shell"], "list 999\nlist 10\n", 6, "LVRCH_E_NOTFOUND"),
            # The first failed line gives the status.
            (login(m.base) + ["shell"], "list 10\nlist 999\nfrobnicate\nlist 10\n", 6,
             "unknown shell command frobnicate"),
            (login(m.base) + ["shell"], "# a comment\n\nlist 10\nquit\nlist 999\n", 0, ""),
        ]
        for args, stdin, status, text in table:
            before = len(m.requests())
            rc, out, err = host(*args, stdin=stdin)
            label = " ".join(args[-2:]) + " " + repr(stdin)
            check(rc == status, label + ": exit status %d, got %d" % (status, rc), out + err)
            check(text in err, label + ": message", err)
            if status == 2 and not stdin:
                check(len(m.requests()) == before, label + ": nothing sent")
            if "list 10\n" in stdin:
                check(out.endswith("1 folder, 4 files\n"), label + ": the shell went on", out)
        check("secret" not in json.dumps(m.requests()), "the URL's password was not used")


def host_to(stdout, *args, stdin=""):
    """Runs lvemby-host with standard output on the open file `stdout`;
    returns (exit code, stderr)."""
    cmd = [OPT.host, "--plugin", OPT.plugin] + list(args)
    p = subprocess.run(cmd, input=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True,
                       env=dict(os.environ, MOCK_PW=PASSWORD), timeout=60)
    return p.returncode, p.stderr


def case_write_errors():
    # A full device: the write error is said once, with its reason, and the
    # exit status says so; a shell stops at the first line it cannot print.
    full_msg = "lvemby-host: write error: No space left on device\n"
    with Mock("--items", "5000") as m, open("/dev/full", "w") as full:
        table = [(login(m.base) + ["list", "10"], ""),
                 (login(m.base) + ["--json", "list", "20"], ""),
                 (["--help"], ""),
                 (login(m.base) + ["shell"], "list 10\nlist 10\nlist 10\n")]
        for args, stdin in table:
            before = len(m.requests("/Items"))
            rc, err = host_to(full, *args, stdin=stdin)
            check(rc == 10 and err == full_msg, "%s > /dev/full: exit 10" % " ".join(args[-2:]),
                  "%d %r" % (rc, err))
            if stdin:
                check(len(m.requests("/Items")) - before == 1, "the shell stopped after one line")
        # A settings file that cannot be written is a write error too.
        missing = os.path.join(OPT.workdir, "no-such-dir", "s.json")
        rc, out, err = host(*login(m.base), "validate", "--save", missing)
        check(rc == 10 and "cannot save the settings to " + missing in err, "--save fails", err)
        check(out.startswith("FullUrl  " + m.base), "--save fails: the result shown", out)

        # A reader that goes away (`| head -1`): the host ends quietly, killed
        # by SIGPIPE as git or cat would be. 5000 rows outgrow the pipe's buffer.
        for args in (["list", "20"], ["--json", "list", "20"], ["shell"]):
            p = subprocess.Popen([OPT.host, "--plugin", OPT.plugin, *login(m.base), *args],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, MOCK_PW=PASSWORD))
            p.stdin.write(b"list 20\nlist 20\n" if args == ["shell"] else b"")
            p.stdin.close()
            p.stdout.read(100)
            p.stdout.close()
            err = p.stderr.read()
            rc = p.wait(timeout=30)
            check(rc == -signal.SIGPIPE and err == b"", " ".join(args) + " | head: quiet SIGPIPE",
                  "%d %r" % (rc, err))


def case_closed_streams():
    # Standard streams closed at start: /dev/null takes their place, so
    # nothing the host opens (libcurl's socketpair, the --save file)
    # receives the result or a message, and a closed stdout is the write
    # error it is.
    with Mock() as m:
        # (the stream closed, arguments, exit status, the end of stdout, stderr)
        table = [
            (1, login(m.base) + ["validate"], 10, "", "lvemby-host: write error: Bad file "
                                                      "descriptor\n"),
            (1, login(m.base) + ["validate", "--save", os.path.join(OPT.workdir, "fd1.json")], 10,
             "", "lvemby-host: saved the validated settings to %s (mode 0600, no secrets: give "
             "--password-env VAR or --api-key-env VAR with --settings)\nlvemby-host: write "
             "error: Bad file descriptor\n" % os.path.join(OPT.workdir, "fd1.json")),
            (1, ["--help"], 10, "", "lvemby-host: write error: Bad file descriptor\n"),
            (0, login(m.base) + ["shell"], 0, "", ""),
            (0, login(m.base) + ["list", "10"], 0, "1 folder, 4 files\n", ""),
            (2, login(m.base) + ["list", "10"], 0, "1 folder, 4 files\n", ""),
            (2, login(m.base, pw_env="WRONG_PW") + ["--json", "list", "10"], 5,
             ' answered HTTP 401: Invalid username or password entered."}\n', ""),
        ]
        for fd, args, status, out_end, err_text in table:
            label = "fd %d closed: %s" % (fd, " ".join(args[-2:]))
            before = len(m.requests())
            p = subprocess.run([OPT.host, "--plugin", OPT.plugin, *args], capture_output=True,
                               text=True, env=dict(os.environ, MOCK_PW=PASSWORD,
                                                   WRONG_PW="not-the-password"),
                               timeout=60, preexec_fn=lambda: os.close(fd))
            check(p.returncode == status, label + ": exit status %d" % status,
                  "%d %r %r" % (p.returncode, p.stdout, p.stderr))
            check(p.stdout.endswith(out_end) and (out_end or not p.stdout), label + ": stdout",
                  repr(p.stdout))
            check(p.stderr == err_text, label + ": stderr", repr(p.stderr))
            check((len(m.requests()) > before) == ("shell" not in args and "--help" not in args),
                  label + ": the server was asked")


def case_exit_classes():
    # One exit status per class of failure, each from what a user meets.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    closed_port = s.getsockname()[1]
    s.close()
    settings = os.path.join(OPT.workdir, "ftp-settings.json")
    with open(settings, "w") as f:
        json.dump({"RuntimeType": "EMBY", "FullUrl": "ftp://127.0.0.1", "UserName": "alice"}, f)
    with Mock("--delay", "2") as m:
        ftp = ["--server", "ftp://127.0.0.1", "--user", "alice", "--password-env", "MOCK_PW"]
        # (injected answer, arguments, exit status, on stderr)
        table = [
            (None, ["--plugin", "/nonexistent.so", *login(m.base), "list"], 3,
             "cannot load the plug-in"),
            # A settings error names what the user typed: the option, or the key.
            (None, ftp + ["list"], 4, "LVRCH_E_CONFIG: --server scheme is not http or https"),
            (None, ["--settings", settings, "--password-env", "MOCK_PW", "list"], 4,
             "LVRCH_E_CONFIG: FullUrl scheme is not http or https"),
            (None, login(m.base, pw_env="WRONG_PW") + ["list"], 5, "LVRCH_E_AUTH: "),
            (None, login(m.base) + ["stream", "999"], 6, "LVRCH_E_NOTFOUND: "),
            (None, login("http://127.0.0.1:%d" % closed_port) + ["list"], 7, "LVRCH_E_NETWORK: "),
            (None, login(m.base) + ["--timeout", "0.3", "--retries", "0", "list", "20"], 7,
             "LVRCH_E_NETWORK: "),
            ("status=429&count=1&path=/Items", login(m.base) + ["--retries", "0", "list", "10"],
             8, "LVRCH_E_RATE: "),
            ("status=200&count=1&path=/Items&body=badjson", login(m.base) + ["list", "10"], 9,
             "LVRCH_E_PROTOCOL: "),
        ]
        for inject, args, status, text in table:
            if inject:
                m.control("inject?" + inject, "POST")
            plugin = "--plugin" not in args
            rc, out, err = host(*args, plugin=plugin)
            label = " ".join(args[-3:])
            check(rc == status, label + ": exit status %d, got %d" % (status, rc), err)
            check(text in err and out == "", label + ": message", out + err)
        check(m.requests("/AuthenticateByName", "POST")[0]["status"] == 401,
              "the wrong password reached the server")


def case_server_hints():
    # A server reached at the wrong base path answers 404 to everything: with
    # settings never validated the host suggests validate. An HTML page (a
    # proxy's) is called one rather than quoted.
    hint = 'hint: these settings were never validated and the server answered 404; it may ' \
        'answer under "/emby": run validate'
    with Mock("--base-path", "/emby", "--api-key", API_KEY) as m:
        validated = os.path.join(OPT.workdir, "hint-validated.json")
        with open(validated, "w") as f:
            json.dump({"RuntimeType": "EMBY", "FullUrl": m.base, "ID": SERVER_ID}, f)
        key = ["--server", m.base, "--api-key-env", "MOCK_KEY"]
        # (arguments, exit status, on stderr, hint shown)
        table = [
            (login(m.base) + ["list"], 9, "login: ", True),
            (key + ["list", "10"], 6, "answered HTTP 404", True),
            (login(m.base) + ["shell"], 9, "login: ", True),
            (["--settings", validated, "--api-key-env", "MOCK_KEY", "list"], 9, "HTTP 404", False),
        ]
        for args, status, text, hinted in table:
            rc, out, err = host(*args, stdin="list\n")
            label = " ".join(args[-3:])
            check(rc == status and text in err, label + ": the failure", "%d %s" % (rc, err))
            check((hint in err) == hinted, label + ": hint %s" % hinted, err)
    with Mock() as m:
        # (injected answer, arguments, exit status, on stderr)
        table = [
            (None, ["list", "999"], 6, "folder 999 does not exist"),  # 404 after answers
            ("status=200&path=/Items&body=html", ["list", "10"], 9,
             "LVRCH_E_PROTOCOL: /Items answered an HTML page, not a JSON object\n"),
            ("status=502&path=/Items&body=html", ["--retries", "0", "list", "10"], 7,
             "answered HTTP 502: an HTML page\n"),
            ("status=404&path=/Users/AuthenticateByName&body=html", ["list"], 9,
             "answered HTTP 404: an HTML page\n"),
        ]
        for inject, args, status, text in table:
            if inject:
                m.control("inject?" + inject, "POST")
            rc, out, err = host(*login(m.base), *args)
            label = " ".join(args)
            check(rc == status and text in err, label + ": the failure", "%d %s" % (rc, err))
            check("<" not in err, label + ": no HTML quoted", err)
            check((hint in err) == ("AuthenticateByName" in (inject or "")),
                  label + ": hint only when nothing but 404 came", err)


# The subcommand parts of --help and the shell's help line, which the host
# makes from its table of subcommands: byte for byte, as their layout is the
# point.
HELP_SUBCOMMANDS = """\
usage: lvemby-host [OPTIONS] [demo]
       lvemby-host [OPTIONS] validate [--save FILE]
       lvemby-host [OPTIONS] list [FOLDER_ID]
       lvemby-host [OPTIONS] stream ENTRY_OR_ID
       lvemby-host [OPTIONS] shell
       lvemby-host help | version

Subcommands:
  demo                   the plug-in on its scripted fake transport (no server)
  validate               check the settings against the server; prints FullUrl
                         (the address to use from now on) and the server's ID
  list [FOLDER_ID]       list a folder, or the top level
  stream ENTRY_OR_ID     resolve the direct-stream URL of an entry document
                         ({"id":"123"}) or a bare item id
  shell                  run commands from standard input in one process
  help, version          this text; the host's and the plug-in's versions

Shell commands, one a line (# starts a comment):
  validate [--save FILE] a success makes later commands use the validated settings
  list [FOLDER_ID]       stream ENTRY_OR_ID       forget (drop cached log-ins)
  help                   quit, exit

Settings (for validate, list, stream, shell):
"""
SHELL_HELP = ("commands: validate [--save FILE], list [FOLDER_ID], stream ENTRY_OR_ID, forget, "
              "help, quit\n")


def case_help_and_suggestions():
    # help and version as subcommands; a mistyped subcommand, option or
    # shell command is answered with the nearest name, but only a close one.
    helptext, version = ok("--help"), ok("--version")
    check(helptext.startswith(HELP_SUBCOMMANDS + "  --settings FILE "), "--help's subcommands",
          helptext)
    shell_help = ok("--server", "http://127.0.0.1:9", "--api-key-env", "MOCK_KEY", "shell",
                    stdin="help\n")
    check(shell_help == SHELL_HELP, "the shell's help", shell_help)
    for args, want in ((["help"], helptext), (["help", "list"], helptext),
                       (["version"], version)):
        check(ok(*args) == want, " ".join(args), ok(*args))
    # (arguments, standard input, the first line on stderr)
    table = [
        (["lsit"], "", "unknown subcommand lsit: did you mean list?"),
        (["valdiate"], "", "unknown subcommand valdiate: did you mean validate?"),
        (["frobnicate"], "", "unknown subcommand frobnicate"),
        (["ls"], "", "unknown subcommand ls"),
        (["version", "2"], "", "version takes no argument"),
        (["--jsno", "list"], "", "unknown option --jsno: did you mean --json?"),
        (["--folow-redirect", "list"], "", "unknown option --folow-redirect: did you mean "
                                            "--follow-redirects?"),
        (["--retry", "2", "list"], "", "unknown option --retry"),
        (["--server", "http://127.0.0.1:9", "--api-key-env", "MOCK_KEY", "shell"], "qiut\n",
         "unknown shell command qiut: did you mean quit? (validate, list [ID], stream ENTRY, "
         "forget, help, quit)"),
    ]
    for args, stdin, want in table:
        rc, out, err = host(*args, stdin=stdin)
        first = err.splitlines()[0] if err else ""
        check(rc == 2 and first == "lvemby-host: " + want, " ".join(args), err)


JSON_ESCAPE = re.compile(r'\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}|'
                         r'\\u[0-9a-fA-F]{4}|\\["\\/bfnrt]')


def readings(text):
    """`text` and what it reads as once its JSON escapes (surrogate pairs
    too), HTML references or percent-encoding are undone, up to three levels
    deep in any order."""
    forms = {text}
    for _ in range(3):
        for f in list(forms):
            forms |= {JSON_ESCAPE.sub(lambda m: json.loads('"%s"' % m.group(0)), f),
                      html.unescape(f), urllib.parse.unquote(f), urllib.parse.unquote_plus(f)}
    return forms


def assert_no_secret(text, secrets, label):
    """No secret in any reading of `text`: neither plain nor percent-encoded
    (in any mix and hex case, also twice) nor JSON-escaped nor as HTML."""
    forms = readings(text)
    for secret in secrets:
        check(secret and not any(secret in f for f in forms), label + ": %r shown" % secret, text)


def sent_secrets(m):
    """The password and every token the host sent to the mock server `m`."""
    return [PASSWORD] + sorted({r["query"]["api_key"] for r in m.requests() if "api_key" in r["query"]})


@hostile
def case_leaky_redirects():
    # Redirects whose Location echoes the token and the log-in body (plain,
    # percent-encoded in lower and upper case): the notices show the method
    # and the path only, and no line, the --json envelope included, shows a
    # secret in any form.
    table = [
        # (redirected prefix, host options, exit status, notice)
        ("/", ["--follow-redirects", "--verbose"], 0,
         "redirected: POST /Users/AuthenticateByName -> /Users/AuthenticateByName (HTTP 307)"),
        ("/Items", ["--follow-redirects"], 0, "redirected: GET /Items -> /Items (HTTP 307)"),
        ("/Items", ["--json"], EXIT_STATUS["LVRCH_E_PROTOCOL"],
         "redirect not followed: GET /Items -> /Items (HTTP 307): following is off"),
        ("/Users/AuthenticateByName", ["--json"], EXIT_STATUS["LVRCH_E_PROTOCOL"],
         "redirect not followed: POST /Users/AuthenticateByName -> /Users/AuthenticateByName"),
    ]
    for prefix, opts, status, notice in table:
        label = prefix + " " + " ".join(opts)
        with Mock("--leaky-redirect", prefix) as m:
            rc, out, err = host(*login(m.base), *opts, "list", "10")
            check(rc == status, label + ": exit status %d, got %d" % (status, rc), out + err)
            check(notice in err, label + ": the notice", err)
            check("tok=" not in err and "body=" not in err, label + ": no query shown", err)
            assert_no_secret(out + err, sent_secrets(m), label)
    # A server URL with a password is refused without repeating it.
    rc, out, err = host("--server", "http://ann:%s@127.0.0.1:9" % PASSWORD, "--user", "ann",
                        "--password-env", "MOCK_PW", "validate")
    check(rc == 2 and "--server http://ann:***@127.0.0.1:9 carries" in err, "user-info refused",
          out + err)
    assert_no_secret(out + err, [PASSWORD], "user-info")


@hostile
def case_echoed_secrets():
    # A server that echoes the password of a failed log-in in its answer,
    # in the spellings of a JSON or an HTML writer, or cut off at the end of
    # the line: no reading of stderr or of the --json envelope shows it, and
    # the envelope is JSON with its one member.
    table = [("json", 'pa"ss\\wd/x'), ("slash", 'pa"ss\\wd/x'), ("html", 'pa"ss\\wd/x'),
             ("ascii", "p\u00e4ssw\u00f6rd"), ("ascii", "k\U0001F600y!x"),
             ("upper", "k\U0001F600y!x"), ("cut", 'pa"ss\\wd/x'), ("cut", "p\u00e4ssw\u00f6rd")]
    for kind, pw in table:
        label = "%s %r" % (kind, pw)
        with Mock("--echo-password", kind) as m:
            rc, out, err = host(*login(m.base, pw_env="ODD_PW"), "--json", "validate",
                                env={"ODD_PW": pw})
            check(rc == EXIT_STATUS["LVRCH_E_AUTH"] and "answered HTTP 401: Invalid password" in err,
                  label + ": refused", "%d %s" % (rc, err))
            doc = json.loads(out)
            check(list(doc) == ["error"] and "Invalid password" in doc["error"],
                  label + ": the envelope", out)
            shown = [pw] + ([pw.encode()[:4].decode()] if kind == "cut" else [])
            assert_no_secret(out, shown, label + ": stdout")
            assert_no_secret(err, shown, label + ": stderr")


def case_short_secrets():
    # Secrets of one to three bytes, a password or a token the server hands
    # out, are left as they stand: every line stays readable, and the --json
    # envelope stays JSON.
    with Mock("--user", "alice:e", "--user", 'bob:"', "--access-token", "e") as m:
        for user, pw in (("alice", "e"), ("bob", '"')):
            rc, out, err = host("--server", m.base, "--user", user, "--password-env", "SHORT_PW",
                                "--verbose", "--json", "list", "999", env={"SHORT_PW": pw})
            check(rc == 6 and json.loads(out) == {"error": "folder 999 does not exist"},
                  "%r: the envelope" % pw, "%d %r" % (rc, out))
            check("LVRCH_E_NOTFOUND: folder 999 does not exist\n" in err and
                  "/Users/AuthenticateByName?X-Emby-Client=" in err, "%r: stderr" % pw, err)


@hostile
def case_stalled_servers():
    # Servers that accept and never answer, or answer a few bytes a second:
    # each limit ends the request and is named in the message, retries stay
    # within the deadline, and nothing waits for long.
    table = [
        # (misbehaviour, host options, the option named in the last line)
        ("hang", ["--speed-time", "1", "--retries", "0"], "--speed-time SEC"),
        ("drip", ["--speed-time", "1", "--retries", "0"], "--speed-limit BYTES"),
        ("hang", ["--timeout", "1", "--speed-limit", "0", "--retries", "0"], "--timeout SEC"),
        ("drip", ["--timeout", "0.6", "--speed-limit", "0", "--retries", "9", "--retry-delay",
                  "0.05", "--deadline", "2"], "--deadline SEC"),
    ]
    for kind, opts, option in table:
        label = kind + " " + " ".join(opts)
        with Mock("--stall", kind + ":/System/Info/Public", "--drip-interval", "0.2",
                  "--stall-max", "20") as m:
            start = time.monotonic()
            err = failed("LVRCH_E_NETWORK", *login(m.base), *opts, "validate")
            took = time.monotonic() - start
            last = err.strip().splitlines()[-1]
            check("GET " in last and "/System/Info/Public: " in last and option in last,
                  label + ": the option named", err)
            check(took < 10, label + ": ended within 10 s, took %.1f s" % took, err)
            if "--deadline" in opts:
                retried = err.count("; retry ")
                check(1 <= retried < 9, label + ": retried within the deadline", err)
            check(m.requests("/AuthenticateByName") == [], label + ": no log-in sent")


def case_max_time():
    # --max-time bounds a whole command, however many requests it sends: a
    # listing of slow pages ends when it is up, naming the option; in shell
    # each command has a bound of its own.
    with Mock("--items", "20000", "--delay", "0.3") as m:
        start = time.monotonic()
        err = failed("LVRCH_E_NETWORK", *login(m.base), "--max-time", "1", "list", "20")
        took = time.monotonic() - start
        check(err.strip().splitlines()[-1].endswith(
            ": no answer before the command's 1.0 s were up (--max-time SEC)"), "the message", err)
        check(took < 10 and len(m.requests("/Items")) < 10, "ended early, %.1f s" % took, err)
    with Mock("--delay", "1") as m:
        out = ok(*login(m.base), "--max-time", "2", "shell", stdin="list 10\n" * 3)
        check(out.count("1 folder, 4 files\n") == 3, "three commands of a second each", out)


def run_measured(*args, stdin=subprocess.DEVNULL):
    """Runs lvemby-host (standard input from the open file `stdin`);
    returns (exit code, stderr, its peak resident memory in kB)."""
    cmd = [OPT.host, "--plugin", OPT.plugin] + list(args)
    p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=dict(os.environ, MOCK_PW=PASSWORD))
    err = p.stderr.read().decode()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err, usage.ru_maxrss


@hostile
def case_endless_body():
    # An answer without end stops at the body cap, which names its option,
    # and the host's memory stays well below 100 MB with the default cap.
    table = [([], "answer larger than 32 MiB (--max-body SIZE)"),
             (["--max-body", "512K"], "answer larger than 512 KiB (--max-body SIZE)")]
    for opts, text in table:
        with Mock("--stall", "endless:/Items", "--stall-max", "20") as m:
            rc, err, peak_kb = run_measured(*login(m.base), *opts, "list", "10")
            check(rc == EXIT_STATUS["LVRCH_E_PROTOCOL"] and "LVRCH_E_PROTOCOL: GET " in err and
                  text in err, "endless body " + " ".join(opts), err)
            check(peak_kb < 100 * 1000, "peak memory %d kB" % peak_kb, err)
    rc, out, err = host("--max-body", "2T", "list")
    check(rc == 2 and "--max-body wants a size" in err, "--max-body 2T refused", out + err)


@hostile
def case_not_http():
    # Answers that are no HTTP to be read: the server answered, wrongly, so
    # the status is 9 and the label the host's (LVRCH_E_PROTOCOL), though
    # the plug-in saw a failed exchange; none is sent again. Chunk sizes
    # that do not frame the body (2^64-1, -5, one byte short of the chunk)
    # and Content-Length headers that disagree (the connection held open,
    # as a client that believes the longer one would wait for the rest
    # until its deadline) are such answers too.
    # (the answer, in libcurl's text: its versions word it differently)
    table = [("http09", "HTTP/0.9"), ("badstatus", ""), ("badgzip", "unencoding"),
             ("bigheader", ""), ("chunkmax", "chunk"), ("chunkneg", "chunk"),
             ("chunkshort", "chunk"),
             ("twolengths", ": Content-Length headers that disagree (2, 40) (the answer")]
    for kind, text in table:
        with Mock("--stall", kind + ":/System/Info/Public") as m:
            err = failed("LVRCH_E_PROTOCOL", *login(m.base), "validate")
            check(text in err and "/System/Info/Public: " in err and
                  err.endswith(" (the answer is no HTTP that can be read)\n"), kind + ": message",
                  err)
            # The mock logs a request once its connection has ended.
            deadline = time.monotonic() + 10
            while not m.requests("/System/Info/Public") and time.monotonic() < deadline:
                time.sleep(0.05)
            check(len(m.requests("/System/Info/Public")) == 1 and "retry" not in err,
                  kind + ": not retried", err)


@hostile
def case_shell_lines():
    # Shell lines that no person types: a NUL byte, bytes that are not
    # UTF-8, a line of 100 MB. Each is refused (2) in one message that
    # quotes at most its start, escaped (a byte that is no UTF-8 as \xFF);
    # nothing of it is sent, and the shell goes on to the next line.
    with Mock() as m:
        before = len(m.requests("/Items"))
        ok(*login(m.base), "shell", stdin="list 10\n")
        one_listing = len(m.requests("/Items")) - before
        longest = b"list " + b"a" * ((1 << 20) - 5)
        # (the line, exit status, on stderr)
        table = [
            # A NUL byte ended the line that the words were read from.
            (b"list \0", 2, 'shell line 1 holds a NUL byte and is not run: "list \\u0000"\n'),
            (b"list 3\0junk", 2, 'holds a NUL byte and is not run: "list 3\\u0000junk"\n'),
            (b"list 10\xff", 2, 'shell line 1 is not UTF-8 and is not run: "list 10\\xFF"\n'),
            (b"list \xc0\xb1\xc0\xb0", 2, "is not UTF-8"),  # "10", overlong
            (b"list \xed\xa0\x80", 2, "is not UTF-8"),  # a surrogate
            (b"stream {\"id\":\"\xe2\x80\xae\xc2\"}", 2,
             'is not UTF-8 and is not run: "stream {\\"id\\":\\"\\u202E\\xC2\\"}"\n'),
            (b"x" * 200, 2, "unknown shell command " + "x" * 64 + "\u2026 ("),
            # A line of 1 MiB is the shell's to take, one byte more is not.
            (longest, 6, "LVRCH_E_NOTFOUND: folder id is not an Emby item id"),
            (longest + b"a", 2, 'shell line 1 is longer than 1 MiB and is not run: "list ' +
             "a" * 59 + '\u2026"\n'),
        ]
        for line, status, text in table:
            label = repr(line[:20]) + " (%d bytes)" % len(line)
            before = len(m.requests("/Items"))
            rc, out, err = host(*login(m.base), "shell", stdin=line + b"\nlist 10\n")
            check(rc == status and text in err, label + ": exit status %d, the message" % status,
                  "%d %r" % (rc, err[:300]))
            check(len(err) < 1000, label + ": a short message", "%d bytes" % len(err))
            check(out.endswith("1 folder, 4 files\n"), label + ": the shell went on", out)
            sent = len(m.requests("/Items")) - before
            check(sent == one_listing, label + ": nothing else sent", str(sent))
        # 100 MB in one line: read through, not held, and quoted by its start.
        path = os.path.join(OPT.workdir, "long-shell-line.txt")
        with open(path, "wb") as f:
            f.write(b"list ")
            for _ in range(100):
                f.write(b"a" * 1000000)
            f.write(b"\nlist 10\n")
        before = len(m.requests("/Items"))
        with open(path, "rb") as f:
            rc, err, peak_kb = run_measured(*login(m.base), "shell", stdin=f)
        os.remove(path)
        check(rc == 2 and err.startswith("lvemby-host: shell line 1 is longer than 1 MiB") and
              len(err) < 200, "a 100 MB line: exit 2, its start quoted", "%d %r" % (rc, err[:300]))
        check(peak_kb < 100 * 1000, "a 100 MB line: peak memory %d kB" % peak_kb)
        check(len(m.requests("/Items")) - before == one_listing, "a 100 MB line: the shell went on")


def case_boundaries():
    # The documented bounds of the limits hold at their edges: the smallest
    # --max-body (1K) takes an answer of exactly that size and refuses one
    # byte more; 0 turns --deadline and --max-time off rather than ending
    # every request at once, and nothing else does.
    table = [
        # (mock options, host options and command, exit status, on stderr)
        (["--pad-public", "1024"], ["--max-body", "1K", "validate"], 0, ""),
        (["--pad-public", "1025"], ["--max-body", "1K", "validate"], 9,
         "/System/Info/Public: answer larger than 1 KiB (--max-body SIZE)"),
        (["--pad-public", "1025"], ["--max-body", "1025", "validate"], 0, ""),
        (["--delay", "0.2"], ["--deadline", "0", "--max-time", "0", "list", "10"], 0, ""),
        # Any time above 0 is a limit of at least 1 ms, never "none", and
        # its message gives it to the millisecond.
        (["--delay", "0.2"], ["--max-time", "0.0004", "list", "10"], 7,
         ": no answer before the command's 0.001 s were up (--max-time SEC)\n"),
        (["--delay", "0.2"], ["--deadline", "0.0004", "list", "10"], 7,
         ": no answer within 0.001 s for the request, retries included (--deadline SEC)\n"),
        (["--delay", "0.5"], ["--max-time", "0.25", "list", "10"], 7,
         ": no answer before the command's 0.25 s were up (--max-time SEC)\n"),
        ([], ["--timeout", "0", "validate"], 2, "--timeout wants a number of seconds above 0"),
        ([], ["--max-body", "1023", "validate"], 2, "--max-body wants a size from 1K to 1G"),
    ]
    for mock_opts, args, status, text in table:
        label = " ".join(mock_opts + args)
        with Mock(*mock_opts) as m:
            rc, out, err = host(*login(m.base), *args)
            check(rc == status and text in err, label + ": exit status %d" % status,
                  "%d %s" % (rc, err))
            check(bool(out) == (status == 0), label + ": the result", out)


@hostile
def case_huge_totals():
    # Pages that claim a TotalRecordCount no folder has: LLONG_MAX, beyond
    # it, or below zero. The listing and its progress line go on, the counts
    # saturated rather than overflowed (a sanitizer build would stop at the
    # overflow), the page count rounded up from the page size asked.
    table = [("9223372036854775807", " of 9223372036854775807 items, page 1 of %d, "),
             ("99999999999999999999", " of 9223372036854775807 items, page 1 of %d, "),
             ("-5", " items, page 1, ")]
    for total, shown in table:
        with Mock("--items", "700", "--total", total) as m:
            p, term = pty_host(*login(m.base), "list", "20")
            out = p.stdout.read().decode()
            rc = p.wait(timeout=60)
            term.drain()
            term.close()
            limit = int(m.requests("/Items")[0]["query"]["Limit"])
            if "%d" in shown:
                shown %= -(-(2 ** 63 - 1) // limit)
            check(rc == 0 and out.endswith("0 folders, 700 files\n"), total + ": the listing",
                  "%d %r" % (rc, term.text[-2000:]))
            check(shown in term.text and "runtime error" not in term.text,
                  total + ": the progress line", repr(term.text[-2000:]))


@hostile
def case_long_texts():
    # A server's text does not size the table: one item of 500 with a
    # Name and a Type of 200000 characters (ASCII and wide letters) gives
    # the table of 500 short rows, each cell cut to its column's width with
    # an ellipsis, instead of every row padded to 200000 columns.
    with Mock("--items", "500", "--long", "Name:200000", "--long", "Type:200000") as m:
        out = ok(*login(m.base), "list", "20")
    lines = out.splitlines()
    check(len(lines) == 502 and lines[-1] == "0 folders, 500 files", "the table", out[-500:])
    check(len(out.encode()) < 100000, "%d bytes for 500 rows" % len(out.encode()), out[:500])
    head = lines[0]
    cols = [head.index(c) for c in ("KIND", "TYPE", "YEAR")]
    name, kind, kind_of, year = re.split("  +", lines[1])[:4]
    check(name.endswith("\u2026") and width(name) <= cols[0] - 2 and kind == "file",
          "the long name cut", lines[1])
    check(kind_of.endswith("\u2026") and width(kind_of) <= cols[2] - cols[1] - 2 and
          year == "2000", "the long type cut to its column", lines[1])
    check(max(width(l) for l in lines) == width(head) + len("2000000") - len("ID"),
          "no row wider than its columns", "\n".join(lines[:3]))


@hostile
def case_many_tokens():
    # A log-in answer whose AccessToken is longer than 8 KiB (no server
    # sends one) is refused, status 9, neither remembered nor shown; one
    # of 8 KiB is taken. A --verbose shell that logs in 800 times remembers
    # 800 tokens and masks each in every line after it (each takes as long
    # as the first: the masker's time does not grow with the tokens seen).
    refused = "the answer's AccessToken is longer than 8 KiB, which no server sends"
    for size, is_refused in ((8000000, True), (8193, True), (8192, False)):
        with Mock("--login-token-size", str(size)) as m:
            rc, out, err = host(*login(m.base), "list", "10")
        check((rc == 9 and "LVRCH_E_PROTOCOL: POST " in err and err.endswith(refused + "\n"))
              if is_refused else (rc != 0 and refused not in err),
              "a token of %d bytes" % size, "%d %s" % (rc, err[:1000]))
        check(len(err) < 2000 and out == "", "%d: short messages, no result" % size, err[:1000])
    with Mock() as m:
        rc, out, err = host(*login(m.base), "--verbose", "shell", stdin="forget\nlist 10\n" * 800)
        tokens = {r["query"]["api_key"] for r in m.requests("/Items")}
        check(rc == 0 and out.count("1 folder, 4 files\n") == 800 and len(tokens) == 800,
              "800 log-ins", "%d %d %s" % (rc, len(tokens), err[-1000:]))
        check(err.count(" -> HTTP ") == len(m.requests()) and
              not [t for t in tokens if t in err], "every request traced, its token masked",
              err[-1000:])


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
    ap.add_argument("--list", action="store_true", help="print the case names and stop")
    ap.add_argument("--list-hostile", action="store_true",
                    help="print the names of the hostile cases and stop")
    ap.add_argument("--host")
    ap.add_argument("--plugin")
    ap.add_argument("--threads-check")
    ap.add_argument("--workdir", default=os.getcwd())
    ap.add_argument("case", nargs="?", choices=sorted(CASES))
    OPT = ap.parse_args()
    if OPT.list or OPT.list_hostile:
        print("\n".join(HOSTILE if OPT.list_hostile else CASES))
        return 0
    if not (OPT.host and OPT.plugin and OPT.case):
        ap.error("--host, --plugin and a CASE are required (or --list)")
    try:
        CASES[OPT.case]()
    except Failure as e:
        print("FAILED %s: %s" % (OPT.case, e), file=sys.stderr)
        return 1
    print("passed %s" % OPT.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
