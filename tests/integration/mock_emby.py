#!/usr/bin/env python3
"""A loopback Emby server for the integration tests of the EMBY plug-in.

Standard library only. It answers the endpoints the plug-in uses, with
Emby's answer shapes, over a generated media library:

  GET  /System/Info/Public              public server information (no token)
  GET  /System/Info                     full information (token or API key)
  POST /Users/AuthenticateByName        log-in by {"Username","Pw"}
  GET  /Items                           ParentId / Ids / UserId / Fields /
                                        SortBy=SortName / StartIndex / Limit
  GET  /Users/{user}/Items/{id}         one item
  GET  /Items/{id}/PlaybackInfo         media sources (POST works as well)
  GET  /videos/{id}/stream              some bytes of the "video"

Every path but the public ones wants a token: the api_key query parameter
(or an X-Emby-Token header), either an access token from a log-in or a
configured API key. Access tokens can be revoked. With --device-sessions,
as on Emby, one device id (the log-in's X-Emby-Device-Id) holds one
session: a log-in revokes the earlier access tokens of that device id,
whichever user they belong to.

The library:
  10 "Films"       a handful of films (years, provider ids, sizes, one
                   non-ASCII name) and a sub-folder
  20 "Big Folder"  --items generated videos (ids 2000000 and up), made page
                   by page on demand
  30 "Shows"       a series (3001) with three episodes
  40 "Empty"       an empty folder
  50 "Awkward"     names that are hard to show on a terminal: wide, combining
                   and zero-width characters, emoji, C0, C1 and bidirectional
                   controls, a "/", names longer than a table column

Control endpoints (never behind --base-path, no token needed):
  GET  /__control/log      {"requests":[{"method","path","query","status"}],
                            "logins":N,"revoked":N}
  POST /__control/revoke   revokes every access token issued so far
  POST /__control/inject?status=S&count=N[&path=PREFIX][&retry_after=V][&body=B]
                          [&header=NAME:VALUE]
                           the next N requests under PREFIX answer S (0: the
                           connection is closed without an answer); a 429
                           carries Retry-After: 1 unless retry_after says
                           otherwise (empty: none); body=html answers a proxy's
                           HTML error page, body=badjson a cut JSON document;
                           header adds one header, sent byte for byte (control
                           characters included)

--full-items gives the big folder's videos the other members that Emby
sends with every item (dates, tags, path, user data: about 1.1 KB an item
instead of 0.2 KB), and --cache-pages keeps each folder page's bytes once
made, so that a second listing is served as fast as a socket takes them
(the end-to-end benchmark measures its clients, not the mock).

--throttle makes every Nth request answer a status (with or without a
Retry-After), --delay slows the folder pages down, and --redirect-to sends
requests to another server with a redirect.

Text no real server sends: --long FIELD:CHARS gives the big folder's first
video a Name, Type or Id of CHARS characters (ASCII and wide letters),
--total N makes every /Items answer say TotalRecordCount N, and
--login-token-size BYTES makes each log-in hand out an access token that
long.

Servers off the happy path: --stall KIND:PREFIX makes requests under PREFIX
never answer (hang), answer one byte every --drip-interval seconds (drip) or
answer a body without end (endless), each for at most --stall-max seconds,
or answer what is no HTTP to be read (http09: no status line; badstatus;
badgzip: a body that is not its Content-Encoding; bigheader: a 300 KB
header line; chunkmax, chunkneg, chunkshort: a chunked body whose chunk
size is 2^64-1, -5 or one byte short of its data; twolengths: two
Content-Length headers that disagree, the connection then held open);
--leaky-redirect PREFIX answers a request under PREFIX once with a 307 to
the same URL whose query echoes the token and the request body, plain and
percent-encoded; --echo-password KIND makes the answer to a wrong password
echo it, escaped as a JSON or HTML writer would or cut off at the line end.

With --tls-cert and --tls-key it speaks HTTPS. It binds 127.0.0.1 on a port chosen by the system and prints the port as
its first line on stdout. It stops when its standard input reaches end of
file (unless --ignore-stdin) or after --idle-timeout seconds without a
request.
"""

import argparse
import hashlib
import json
import re
import email.utils
import secrets
import select
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVER_ID = "5e6f7a8b9c0d4e1f8a2b3c4d5e6f7a8b"
BIG_FOLDER = "20"
BIG_FIRST_ID = 2000000
AWKWARD_FOLDER = "50"
# (id, name) of the awkward folder's videos.
AWKWARD_NAMES = [
    ("5001", "\u5343\u3068\u5343\u5c0b\u306e\u795e\u96a0\u3057"),  # CJK
    ("5002", "\uae30\uc0dd\ucda9"),  # Hangul
    ("5003", "\U0001F3AC Premiere"),  # emoji
    ("5004", "\U0001F468\u200d\U0001F469\u200d\U0001F467 Family"),  # one ZWJ sequence
    ("5005", "Ame\u0301lie"),  # a combining accent
    ("5006", "Zero\u200bWidth"),
    ("5007", "\u009b31mRed"),  # C1 control sequence introducer
    ("5008", "\u202eexe.txt"),  # right-to-left override
    ("5009", "e\u0301" * 60),  # cut between clusters, never inside one
    ("5010", "\u6f22" * 30),  # wide letters at the cut
    ("5011", "\x1b[31mRed\tTab"),  # C0 controls: the escape sequence introducer, a tab
    ("5012", "AC/DC: Live"),  # a title that the plug-in's name changes ("/")
]
# Fields that Emby sends only when the query's Fields parameter asks for them.
OPTIONAL_FIELDS = ("ParentId", "ProductionYear", "Size", "ProviderIds", "Container", "SortName")


def user_id(name):
    return hashlib.md5(("user:" + name).encode()).hexdigest()


def sort_name(name):
    low = name.lower()
    for article in ("the ", "a ", "an "):
        if low.startswith(article):
            return low[len(article):]
    return low


def item(iid, name, kind, parent, folder=False, year=None, size=None, container=None,
         imdb=None, tmdb=None):
    it = {"Name": name, "ServerId": SERVER_ID, "Id": iid, "Type": kind, "IsFolder": folder,
          "SortName": sort_name(name)}
    if parent is not None:
        it["ParentId"] = parent
    if not folder:
        it["MediaType"] = "Video"
    if year is not None:
        it["ProductionYear"] = year
    if size is not None:
        it["Size"] = size
    if container is not None:
        it["Container"] = container
    ids = {}
    if imdb:
        ids["Imdb"] = imdb
    if tmdb:
        ids["Tmdb"] = tmdb
    if ids:
        it["ProviderIds"] = ids
    return it


def emby_extras(it, i):
    """The members Emby sends with every item beside the requested ones."""
    tag = hashlib.md5(it["Id"].encode()).hexdigest()
    year = it["ProductionYear"]
    path = "/media/clips/%s (%d)/%s (%d).mp4" % (it["Name"], year, it["Name"], year)
    return {"Etag": tag, "DateCreated": "2019-03-14T09:26:53.0000000Z", "CanDelete": False,
            "CanDownload": True, "PresentationUniqueKey": tag[:16] + "_",
            "PremiereDate": "%d-06-01T00:00:00.0000000Z" % year,
            "ExternalUrls": [{"Name": "IMDb", "Url": "https://www.imdb.com/title/tt%07d" % i},
                             {"Name": "TheMovieDb", "Url": "https://www.themoviedb.org/movie/%d" % i}],
            "Path": path, "FileName": path.rsplit("/", 1)[1], "OfficialRating": "PG-13",
            "CommunityRating": 6.5 + (i % 30) / 10, "RunTimeTicks": 54000000000 + i,
            "IsHD": True, "Width": 1920, "Height": 1080, "LocationType": "FileSystem",
            "UserData": {"PlaybackPositionTicks": 0, "PlayCount": 0, "IsFavorite": False,
                         "Played": False, "Key": tag},
            "PrimaryImageAspectRatio": 1.7777777777777777,
            "ImageTags": {"Primary": tag, "Thumb": tag[::-1]},
            "BackdropImageTags": [tag[8:] + tag[:8]]}


class Library:
    """The media library; the big folder's items are made when asked for."""

    def __init__(self, big_count, full_items=False, long_fields=()):
        self.big_count = big_count
        self.full_items = full_items
        self.long_fields = long_fields  # [(member, characters)] of the first big-folder video
        listed = [
            item("10", "Films", "CollectionFolder", None, folder=True),
            item("20", "Big Folder", "CollectionFolder", None, folder=True),
            item("30", "Shows", "CollectionFolder", None, folder=True),
            item("40", "Empty", "CollectionFolder", None, folder=True),
            item(AWKWARD_FOLDER, "Awkward", "CollectionFolder", None, folder=True),
            # Films, deliberately not in name order.
            item("1001", "The Matrix", "Movie", "10", year=1999, size=1503238553,
                 container="mkv", imdb="tt0133093", tmdb="603"),
            item("1002", "Am\u00e9lie", "Movie", "10", year=2001, size=2040109465,
                 container="mkv", imdb="tt0211915", tmdb="194"),
            item("1003", "Zodiac", "Movie", "10", year=2007, size=3758096384,
                 container="mp4", imdb="tt0443706", tmdb="1949"),
            item("1004", "Alien", "Movie", "10", year=1979, size=734003200,
                 container="avi", imdb="tt0078748", tmdb="348"),
            item("1005", "Extras", "Folder", "10", folder=True),
            item("3001", "Northern Line", "Series", "30", folder=True, year=2019),
            item("3101", "S01E01 - Arrival", "Episode", "3001", year=2019, size=912680550,
                 container="mkv"),
            item("3102", "S01E02 - The Long Night", "Episode", "3001", year=2019,
                 size=897581056, container="mkv"),
            item("3103", "S01E03 - Thaw", "Episode", "3001", year=2019, size=934281216,
                 container="mkv"),
        ]
        listed += [item(iid, name, "Video", AWKWARD_FOLDER, year=2020, size=1000,
                        container="mkv") for iid, name in AWKWARD_NAMES]
        self.items = {it["Id"]: it for it in listed}
        self.children = {}
        for it in listed:
            self.children.setdefault(it.get("ParentId"), []).append(it)

    def big(self, i):
        it = item(str(BIG_FIRST_ID + i), "Clip %06d" % (i + 1), "Video", BIG_FOLDER,
                  year=2000 + i % 25, size=1000000 + i, container="mp4")
        if self.full_items:
            it.update(emby_extras(it, i))
        if i == 0:
            for field, chars in self.long_fields:
                it[field] = ("Movie\u6f22" * (chars // 6 + 1))[:chars]
        return it

    def get(self, iid):
        if iid in self.items:
            return self.items[iid]
        if iid.isdigit():
            i = int(iid) - BIG_FIRST_ID
            if 0 <= i < self.big_count and str(BIG_FIRST_ID + i) == iid:
                return self.big(i)
        return None

    def page(self, parent, start, limit, by_name, descending):
        """(total, items of the page) of a folder, None being the top level."""
        if parent == BIG_FOLDER:
            total = self.big_count
            idx = range(total)  # generated in name order already
            if descending:
                idx = range(total - 1, -1, -1)
            return total, [self.big(i) for i in idx[start:start + limit]]
        kids = list(self.children.get(parent, []))
        if by_name:
            kids.sort(key=lambda it: it["SortName"], reverse=descending)
        return len(kids), kids[start:start + limit]


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.library = Library(args.items, args.full_items,
                               [(f, int(n)) for f, _, n in (x.partition(":") for x in args.long or [])])
        self.pages = {}  # with --cache-pages: the query of a folder page -> its bytes
        self.users = {}
        for entry in args.user or ["alice:wonderland"]:
            name, _, pw = entry.partition(":")
            self.users[name] = {"password": pw, "id": user_id(name)}
        self.user_ids = {u["id"]: name for name, u in self.users.items()}
        # token -> {"user": name or None for an API key, "device": the log-in's
        # device id (None for an API key), "uses": n, "revoked": bool}
        self.tokens = {k: {"user": None, "device": None, "uses": 0, "revoked": False}
                       for k in args.api_key or []}
        self.rules = []  # [status, remaining, prefix, retry_after, body kind, extra header]
        for rule in args.inject or []:
            parts = rule.split(":", 2)
            self.rules.append([int(parts[0]), int(parts[1]), parts[2] if len(parts) > 2 else "/",
                               None, None, None])
        self.throttles = []  # [status, every, retry_after, prefix, seen]
        for rule in args.throttle or []:
            parts = rule.split(":", 3)
            self.throttles.append([int(parts[0]), int(parts[1]),
                                   parts[2] if len(parts) > 2 and parts[2] else None,
                                   parts[3] if len(parts) > 3 else "/", 0])
        self.log = []
        self.logins = 0
        self.server_id = SERVER_ID.ljust(args.server_id_size, "0")
        self.revoked = 0
        self.last_activity = time.monotonic()

    def issue(self, name, device):
        size = self.args.login_token_size
        token = self.args.access_token or (secrets.token_hex(size // 2 + 1)[:size] if size
                                           else secrets.token_hex(16))
        with self.lock:
            if self.args.device_sessions:
                self.end_session(device)
            self.tokens[token] = {"user": name, "device": device, "uses": 0, "revoked": False}
            self.logins += 1
        return token

    def end_session(self, device):
        """Revokes the live access tokens of `device` (the lock held)."""
        for rec in self.tokens.values():
            if rec["device"] == device and not rec["revoked"]:
                rec["revoked"] = True
                self.revoked += 1

    def authorise(self, token):
        """The token's record when it may be used now (and counts the use)."""
        with self.lock:
            rec = self.tokens.get(token)
            if rec is None or rec["revoked"]:
                return None
            rec["uses"] += 1
            limit = self.args.revoke_after
            if rec["user"] is not None and limit and rec["uses"] >= limit:
                rec["revoked"] = True  # this request is its last
                self.revoked += 1
            return rec

    def revoke_all(self):
        with self.lock:
            n = 0
            for rec in self.tokens.values():
                if rec["user"] is not None and not rec["revoked"]:
                    rec["revoked"] = True
                    n += 1
            self.revoked += n
            return n

    def injected(self, path):
        """(status, Retry-After or None, body kind or None, "Name: value" or
        None) of an injected or throttled answer, or None."""
        with self.lock:
            for rule in self.rules:
                if rule[1] > 0 and path.lower().startswith(rule[2].lower()):
                    rule[1] -= 1
                    default = "1" if rule[0] == 429 else None
                    return (rule[0], default if rule[3] is None else (rule[3] or None),
                            rule[4], rule[5])
            for rule in self.throttles:
                if path.lower().startswith(rule[3].lower()):
                    rule[4] += 1
                    if rule[4] % rule[1] == 0:
                        return rule[0], rule[2], None, None
        return None


# Answers that are not what Emby sends: (body, content type).
INJECTED_BODIES = {
    "html": ("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
             "<body><h1>Bad Gateway</h1><p>nginx</p></body></html>\n", "text/html"),
    "badjson": ('{"Items":[{"Name":"Alien","Id":', "application/json; charset=utf-8"),
}


def raw_header(value):
    """A header value sent as its UTF-8 bytes, control characters and all
    (http.server writes header values as Latin-1)."""
    return value.encode("utf-8").decode("latin-1")


# Answers that are not HTTP as a client can take it, for --stall KIND: no
# status line at all (HTTP/0.9), a status line that is not one, a body
# that does not decode as its Content-Encoding says, a header line larger
# than clients take, chunk sizes that do not frame the body, lengths that
# disagree.
CHUNKED = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n")
NOT_HTTP = {
    "http09": b'{"Items":[],"TotalRecordCount":0}\n',
    "badstatus": b"HTTP/1.1 2OO OK\r\nContent-Length: 2\r\n\r\n{}",
    "badgzip": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
               b"Content-Length: 16\r\n\r\nthis is not gzip",
    "bigheader": b"HTTP/1.1 200 OK\r\nX-Padding: " + b"a" * 300000 + b"\r\nContent-Length: 2"
                 b"\r\n\r\n{}",
    "chunkmax": CHUNKED + b"ffffffffffffffff\r\n{}\r\n0\r\n\r\n",
    "chunkneg": CHUNKED + b"-5\r\n{}\r\n0\r\n\r\n",
    "chunkshort": CHUNKED + b"1\r\n{}\r\n0\r\n\r\n",
    "twolengths": b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  b"Content-Length: 40\r\n\r\n{}",
}
# Answers after which the connection stays open, as a keep-alive server
# leaves it: a client that believes the longer length waits for the rest.
HELD_OPEN = ("twolengths",)


def retry_after_value(value):
    """A Retry-After header value: "@N" is an HTTP date N seconds ahead."""
    if value.startswith("@"):
        return email.utils.formatdate(time.time() + float(value[1:]), usegmt=True)
    return value


class HttpError(Exception):
    def __init__(self, status, text, headers=None):
        super().__init__(text)
        self.status = status
        self.text = text
        self.headers = headers or {}


REASONS = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           405: "Method Not Allowed", 415: "Unsupported Media Type", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
           504: "Gateway Timeout"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MockEmby/1.0"
    state = None  # set in main
    stop = None  # set in main: the event that stops the server

    # An answer's headers and body go out in two writes; without this the
    # body waits for the client's delayed acknowledgement of the headers
    # (40 ms on Linux), and every request takes that long.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *a):
        if self.state.args.log:
            sys.stderr.write("mock_emby: " + (fmt % a) + "\n")

    # --- plumbing ---------------------------------------------------------

    def log_request(self, status):
        """Logs the request (a control request never) with the status it is
        answered by, once: before the answer goes out, so that a client
        that has read the answer finds its request in the log."""
        if self.log_entry is not None:
            self.log_entry["status"] = status
            with self.state.lock:
                self.state.log.append(self.log_entry)
            self.log_entry = None

    def send(self, status, body, ctype="application/json; charset=utf-8", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.log_request(status)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.status_sent = status

    def send_json(self, obj, status=200):
        self.send(status, json.dumps(obj, ensure_ascii=False, separators=(",", ":")))

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        st = self.state
        st.last_activity = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        self.status_sent = 0
        self.log_entry = None if url.path.startswith("/__control/") else \
            {"method": method, "path": url.path, "query": self.query}
        try:
            if url.path.startswith("/__control/"):
                self.control(method, url.path)
                return
            self.route(method, url.path, url.query)
        except HttpError as e:
            self.send(e.status, e.text, "text/plain; charset=utf-8", e.headers)
        except (BrokenPipeError, ConnectionResetError):  # the client went away
            self.close_connection = True
        except Exception:  # a fault of the mock itself: say so loudly
            traceback.print_exc()
            self.send(500, "mock server error", "text/plain")
        finally:
            self.log_request(self.status_sent)  # not answered by send(): when it ends

    # --- control ----------------------------------------------------------

    def control(self, method, path):
        st = self.state
        if path == "/__control/log" and method == "GET":
            with st.lock:
                self.send_json({"requests": list(st.log), "logins": st.logins,
                                "revoked": st.revoked})
        elif path == "/__control/revoke" and method == "POST":
            self.send_json({"revoked": st.revoke_all()})
        elif path == "/__control/inject" and method == "POST":
            with st.lock:
                st.rules.append([int(self.query["status"]), int(self.query.get("count", "1")),
                                 self.query.get("path", "/"), self.query.get("retry_after"),
                                 self.query.get("body"), self.query.get("header")])
            self.send_json({"ok": True})
        else:
            raise HttpError(404, "no such control endpoint")

    # --- Emby ---------------------------------------------------------------

    def route(self, method, path, raw_query):
        st = self.state
        target = st.args.redirect_to
        if target and path.lower().startswith(st.args.redirect_path.lower()):
            loc = target + path + ("?" + raw_query if raw_query else "")
            raise HttpError(st.args.redirect_status, "Redirected", {"Location": loc})
        kind = stall_kind(st.args.stall, path)
        if kind:
            return self.stall(kind)
        if st.args.leaky_redirect and path.lower().startswith(st.args.leaky_redirect.lower()) \
                and "echo" not in self.query:
            raise HttpError(307, "Temporary Redirect", {"Location": self.leaky_location(path, raw_query)})
        base = st.args.base_path
        if base:
            if path.lower() == base.lower() or path.lower().startswith(base.lower() + "/"):
                path = path[len(base):]
            elif st.args.redirect_root:
                loc = base + path + ("?" + raw_query if raw_query else "")
                raise HttpError(301, "Moved Permanently", {"Location": loc})
            else:
                raise HttpError(404, "Not Found")
        answer = st.injected(path)
        if answer is not None:
            status, retry_after, body, header = answer
            if status == 0:
                self.close_connection = True
                return
            if body in INJECTED_BODIES:
                return self.send(status, *INJECTED_BODIES[body])
            extra = {"Retry-After": raw_header(retry_after_value(retry_after))} if retry_after \
                else {}
            if header:
                name, _, value = header.partition(":")
                extra[name] = raw_header(value.strip())
            raise HttpError(status, REASONS.get(status, "Injected"), extra)

        parts = [p for p in path.split("/") if p]
        low = [p.lower() for p in parts]
        if low == ["system", "info", "public"] and method == "GET":
            info = self.public_info()
            if st.args.pad_public:
                # "Padding" makes the answer exactly --pad-public bytes long.
                size = len(json.dumps(info, separators=(",", ":")).encode())
                info["Padding"] = "x" * (st.args.pad_public - size - len(',"Padding":""'))
            return self.send_json(info)
        if low == ["users", "authenticatebyname"] and method == "POST":
            return self.login()
        rec = self.token_record()
        if low == ["system", "info"] and method == "GET":
            info = self.public_info()
            info.update({"OperatingSystem": "Linux", "HasPendingRestart": False,
                         "WebSocketPortNumber": 8096})
            return self.send_json(info)
        if low == ["items"] and method == "GET":
            if st.args.delay and "StartIndex" in self.query:
                time.sleep(st.args.delay)
            return self.items(rec)
        if len(low) == 4 and low[0] == "users" and low[2] == "items" and method == "GET":
            self.check_user(rec, parts[1])
            it = st.library.get(parts[3])
            if it is None:
                raise HttpError(404, "Item not found")
            return self.send_json(self.shape(it, None))
        if len(low) == 3 and low[0] == "items" and low[2] == "playbackinfo":
            if method == "GET" and st.args.playback_post_only:
                raise HttpError(405, "Method Not Allowed")
            return self.playback(rec, parts[1])
        if len(low) == 3 and low[0] == "videos" and low[2] == "stream" and method == "GET":
            it = st.library.get(parts[1])
            if it is None or it["IsFolder"]:
                raise HttpError(404, "Item not found")
            return self.send(200, stream_bytes(parts[1]), "video/mp4")
        raise HttpError(404, "Not Found")

    def leaky_location(self, path, raw_query):
        """The request's own URL with its secrets echoed in the query: the
        token and the body, plain, percent-encoded as a browser would, and
        with every byte encoded in lower and in upper case hex."""
        token = self.query.get("api_key", "")
        body = self.body.decode("utf-8", "replace")
        echo = [("echo", "1"), ("tok", token), ("tok_lower", every_byte(token, "%%%02x")),
                ("tok_upper", every_byte(token, "%%%02X")), ("body", body),
                ("body_lower", every_byte(body, "%%%02x"))]
        query = "&".join("%s=%s" % (k, v if k.endswith(("_lower", "_upper"))
                                    else urllib.parse.quote(v, safe=""))
                         for k, v in echo)
        return path + "?" + (raw_query + "&" if raw_query else "") + query

    def stall(self, kind):
        """Misbehaves as `kind` says, for at most --stall-max seconds or until
        the server stops; the connection is closed afterwards."""
        st = self.state
        self.close_connection = True
        end = time.monotonic() + st.args.stall_max
        if kind == "hang":
            Handler.stop.wait(st.args.stall_max)
            return
        if kind in NOT_HTTP:
            self.wfile.write(NOT_HTTP[kind])
            self.wfile.flush()
            if kind in HELD_OPEN:
                self.hold_open(end)
            return
        if kind == "drip":
            head = ("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 1000000\r\n\r\n{\"Items\":[").encode()
            for i in range(1000000):
                if time.monotonic() >= end or Handler.stop.wait(st.args.drip_interval):
                    return
                self.wfile.write(head[i:i + 1] if i < len(head) else b" ")
                self.wfile.flush()
            return
        # endless: a chunked 200 whose body goes on until the client leaves
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.status_sent = 200
        chunk = b'{"Name":"Clip","Id":"1"},' * 2600  # about 64 KiB
        frame = b"%x\r\n%s\r\n" % (len(chunk), chunk)
        self.wfile.write(b'1\r\n[\r\n')
        for _ in range(100000):  # at most 6.5 GB
            if time.monotonic() >= end or Handler.stop.is_set():
                return
            self.wfile.write(frame)

    def hold_open(self, end):
        """Keeps the connection open until the client closes it, the server
        stops or `end` comes; what the client sends meanwhile is dropped."""
        while time.monotonic() < end and not Handler.stop.is_set():
            if select.select([self.connection], [], [], 0.2)[0]:
                try:
                    if not self.connection.recv(65536):
                        return
                except OSError:
                    return

    def public_info(self):
        jf = self.state.args.jellyfin
        scheme = "https" if self.state.args.tls_cert else "http"
        return {"LocalAddress": "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1]),
                "ServerName": "Mock Emby", "Version": "10.8.13" if jf else "4.8.10.0",
                "ProductName": "Jellyfin Server" if jf else "Emby Server",
                "OperatingSystem": "Linux", "StartupWizardCompleted": True,
                "Id": self.state.server_id}

    def login(self):
        st = self.state
        ctype = self.headers.get("Content-Type", "")
        if not ctype.lower().startswith("application/json"):
            raise HttpError(415, "Content-Type must be application/json, not %r" % ctype)
        if "X-Emby-Client" not in self.query and "X-Emby-Authorization" not in self.headers:
            raise HttpError(400, "Client identification (X-Emby-Client) is missing")
        try:
            creds = json.loads(self.body.decode("utf-8"))
        except ValueError:
            raise HttpError(400, "Request body is not JSON")
        name = creds.get("Username") if isinstance(creds, dict) else None
        user = st.users.get(name)
        if user is None or creds.get("Pw") != user["password"]:
            if st.args.echo_password and isinstance(creds.get("Pw"), str):
                raise HttpError(401, "Invalid password \"%s\" entered.\nTry again."
                                % echoed(creds["Pw"], st.args.echo_password))
            raise HttpError(401, "Invalid username or password entered.")
        token = st.issue(name, self.query.get("X-Emby-Device-Id", ""))
        self.send_json({
            "User": {"Name": name, "ServerId": SERVER_ID, "Id": user["id"],
                     "HasPassword": bool(user["password"]), "Policy": {"IsAdministrator": False}},
            "SessionInfo": {"UserId": user["id"], "UserName": name,
                            "Client": self.query.get("X-Emby-Client", ""),
                            "DeviceId": self.query.get("X-Emby-Device-Id", "")},
            "AccessToken": token, "ServerId": SERVER_ID})

    def token_record(self):
        token = self.query.get("api_key") or self.headers.get("X-Emby-Token")
        rec = self.state.authorise(token) if token else None
        if rec is None:
            raise HttpError(401, "Access token is invalid or expired.")
        return rec

    def check_user(self, rec, uid):
        name = self.state.user_ids.get(uid)
        if name is None:
            raise HttpError(400, "Unrecognized UserId")
        if rec["user"] is not None and rec["user"] != name:
            raise HttpError(403, "The token belongs to another user")

    def shape(self, it, fields):
        """The item as Emby sends it: optional fields only when asked for."""
        out = {}
        for k, v in it.items():
            if k in OPTIONAL_FIELDS and fields is not None and k not in fields:
                continue
            if k == "SortName" and fields is None:
                continue
            out[k] = v
        return out

    def items(self, rec):
        st = self.state
        q = self.query
        if "UserId" in q:
            self.check_user(rec, q["UserId"])
        if st.args.cache_pages:
            key = tuple(sorted((k, v) for k, v in q.items() if k != "api_key"))
            body = st.pages.get(key)
            if body is None:
                body = self.items_body(q)
                st.pages[key] = body
            self.send(200, body)
        else:
            self.send(200, self.items_body(q))

    def items_body(self, q):
        """The JSON text of the /Items answer to the query `q`."""
        st = self.state
        fields = set(f for f in q.get("Fields", "").split(",") if f)
        try:
            start = int(q.get("StartIndex", "0"))
            limit = int(q["Limit"]) if "Limit" in q else 1 << 30
        except ValueError:
            raise HttpError(400, "StartIndex and Limit must be integers")
        if start < 0 or limit < 0:
            raise HttpError(400, "StartIndex and Limit must not be negative")
        if "Ids" in q:
            found = [st.library.get(i) for i in q["Ids"].split(",") if i]
            found = [it for it in found if it is not None]
            total, page = len(found), found[start:start + limit]
        else:
            by_name = q.get("SortBy", "").split(",")[0].lower() == "sortname"
            descending = q.get("SortOrder", "").lower() == "descending"
            total, page = st.library.page(q.get("ParentId"), start, limit, by_name, descending)
        if st.args.total is not None:
            total = st.args.total
        return json.dumps({"Items": [self.shape(it, fields) for it in page],
                           "TotalRecordCount": total, "StartIndex": start},
                          ensure_ascii=False, separators=(",", ":")).encode("utf-8")

    def playback(self, rec, iid):
        if "UserId" in self.query:
            self.check_user(rec, self.query["UserId"])
        it = self.state.library.get(iid)
        if it is None:
            raise HttpError(404, "Item not found")
        sources = []
        if not it["IsFolder"]:
            sources.append({"Protocol": "File", "Id": "ms" + iid, "Type": "Default",
                            "Container": it.get("Container"), "Size": it.get("Size"),
                            "Name": it["Name"], "Path": "/media/%s.%s" % (iid, it.get("Container")),
                            "SupportsDirectStream": True, "SupportsTranscoding": True})
        self.send_json({"MediaSources": sources, "PlaybackSessionId": secrets.token_hex(8)})


def stall_kind(rules, path):
    """The misbehaviour (--stall KIND:PREFIX) for requests to `path`, or None."""
    for rule in rules or []:
        kind, _, prefix = rule.partition(":")
        if path.lower().startswith((prefix or "/").lower()):
            return kind
    return None


def echoed(pw, kind):
    """The password as a careless server echoes it in its answer: JSON-escaped
    (json: \\" and \\\\; slash: / as \\/ too; ascii: everything beyond ASCII as
    \\u escapes, surrogate pairs beyond U+FFFF; upper: those in upper-case
    hex), as HTML numeric references (html), or its first four bytes at the
    end of the line (cut)."""
    if kind == "cut":
        return pw.encode("utf-8")[:4].decode("utf-8", "ignore") + "\n"
    if kind == "html":
        return "".join(c if c.isalnum() else "&#%d;" % ord(c) for c in pw)
    text = json.dumps(pw, ensure_ascii=kind in ("ascii", "upper"))[1:-1]
    if kind == "slash":
        text = text.replace("/", "\\/")
    if kind == "upper":
        text = re.sub(r"\\u[0-9a-f]{4}", lambda m: m.group(0).upper().replace("\\U", "\\u"),
                      text)
    return text


def every_byte(text, fmt):
    """`text` with each of its UTF-8 bytes percent-encoded by `fmt`."""
    return "".join(fmt % b for b in text.encode("utf-8"))


def stream_bytes(iid):
    """What /videos/{id}/stream serves: 64 repetitions of one line."""
    return ("MOCK-STREAM item=%s\n" % iid).encode() * 64


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--items", type=int, default=1234,
                    help="number of items in the Big Folder (id 20), up to 100000 and more")
    ap.add_argument("--user", action="append", metavar="NAME:PASSWORD",
                    help="a user who may log in (repeatable; default alice:wonderland)")
    ap.add_argument("--api-key", action="append", metavar="KEY", help="a valid API key")
    ap.add_argument("--access-token", metavar="TOKEN",
                    help="the access token of every log-in (default: a new random one each)")
    ap.add_argument("--base-path", default="", metavar="/emby",
                    help="serve only under this path (others answer 404)")
    ap.add_argument("--redirect-root", action="store_true",
                    help="with --base-path: answer 301 to the same path under it instead")
    ap.add_argument("--jellyfin", action="store_true", help="pretend to be a Jellyfin server")
    ap.add_argument("--playback-post-only", action="store_true",
                    help="answer 405 to GET PlaybackInfo; only POST works")
    ap.add_argument("--revoke-after", type=int, default=0, metavar="N",
                    help="revoke each access token after it has served N requests")
    ap.add_argument("--device-sessions", action="store_true",
                    help="a log-in revokes the earlier tokens of its device id, as Emby does")
    ap.add_argument("--inject", action="append", metavar="STATUS:COUNT[:PATH]",
                    help="the first COUNT requests under PATH answer STATUS (repeatable)")
    ap.add_argument("--full-items", action="store_true",
                    help="the big folder's videos carry every member Emby sends (about 1.1 KB each)")
    ap.add_argument("--long", action="append", metavar="FIELD:CHARS",
                    help="the big folder's first video has a FIELD (Name, Type, Id) of CHARS "
                         "characters (repeatable)")
    ap.add_argument("--login-token-size", type=int, default=0, metavar="BYTES",
                    help="each log-in hands out a new access token of BYTES hex digits")
    ap.add_argument("--total", type=int, metavar="N",
                    help="every /Items answer says TotalRecordCount N, whatever it holds")
    ap.add_argument("--cache-pages", action="store_true",
                    help="keep each /Items answer once made and serve its bytes again")
    ap.add_argument("--throttle", action="append", metavar="STATUS:EVERY[:RETRY_AFTER[:PATH]]",
                    help="every EVERYth request under PATH answers STATUS, with that "
                         "Retry-After (seconds, or @N for an HTTP date N seconds ahead)")
    ap.add_argument("--server-id-size", type=int, default=0, metavar="BYTES",
                    help="the server's Id filled with 0s to this length (the public "
                         "information's Id; log-ins keep the usual one)")
    ap.add_argument("--pad-public", type=int, default=0, metavar="BYTES",
                    help="make the answer of /System/Info/Public exactly BYTES long")
    ap.add_argument("--delay", type=float, default=0.0, metavar="SEC",
                    help="answer each folder page this much later")
    ap.add_argument("--redirect-to", metavar="URL",
                    help="answer requests with a redirect to the same path and query under URL")
    ap.add_argument("--redirect-path", default="/", metavar="PREFIX",
                    help="with --redirect-to: only requests under this path")
    ap.add_argument("--redirect-status", type=int, default=302, metavar="STATUS",
                    help="with --redirect-to: the redirect's status (default 302)")
    ap.add_argument("--stall", action="append", metavar="KIND:PREFIX",
                    help="requests under PREFIX never answer (hang), answer a byte every "
                         "--drip-interval seconds (drip), without end (endless), or no HTTP "
                         "(http09, badstatus, badgzip, bigheader, chunkmax, chunkneg, "
                         "chunkshort, twolengths); repeatable")
    ap.add_argument("--drip-interval", type=float, default=1.0, metavar="SEC",
                    help="with --stall drip: the wait before each byte (default 1)")
    ap.add_argument("--stall-max", type=float, default=60.0, metavar="SEC",
                    help="how long one --stall request misbehaves at most (default 60)")
    ap.add_argument("--echo-password", metavar="KIND",
                    choices=("json", "slash", "ascii", "upper", "html", "cut"),
                    help="a failed log-in's answer echoes the password it was sent, escaped "
                         "as KIND says (see echoed())")
    ap.add_argument("--leaky-redirect", metavar="PREFIX",
                    help="answer requests under PREFIX once with a 307 whose Location "
                         "echoes the token and the body")
    ap.add_argument("--idle-timeout", type=float, default=120.0, metavar="SEC",
                    help="exit after this long without a request (default 120)")
    ap.add_argument("--ignore-stdin", action="store_true",
                    help="keep running when standard input closes")
    ap.add_argument("--tls-cert", metavar="PEM", help="serve HTTPS with this certificate")
    ap.add_argument("--tls-key", metavar="PEM", help="the certificate's private key")
    ap.add_argument("--log", action="store_true", help="log every request on stderr")
    args = ap.parse_args()
    args.base_path = args.base_path.rstrip("/")

    Handler.state = State(args)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        # A client that refuses the certificate only fails its own accept.
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    stop = threading.Event()
    Handler.stop = stop

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(65536):
                pass
        except (OSError, ValueError):
            pass
        stop.set()

    def watch_idle():
        while not stop.wait(1.0):
            if time.monotonic() - Handler.state.last_activity > args.idle_timeout:
                sys.stderr.write("mock_emby: idle for %gs, stopping\n" % args.idle_timeout)
                stop.set()

    if not args.ignore_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=watch_idle, daemon=True).start()
    threading.Thread(target=lambda: (stop.wait(), server.shutdown()), daemon=True).start()

    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    server.server_close()


if __name__ == "__main__":
    main()
