#!/usr/bin/env python3
"""A stand-in model hub, object store and releases host for tests.

Serves a fixture folder (models/..., resources/...) three ways:
  * the hub:          GET /api/models/<repo>/tree/<revision>/<path>
                      GET /<repo>/resolve/<revision>/<path>
  * the object store: GET /storage/v1/b/<bucket>/o?prefix=...&pageToken=...
                      GET /storage/v1/b/<bucket>/o/<escaped name>?alt=media
                      (objects are "<store root>/<path in the fixture>")
  * releases:         GET /quillon-public/quillon-apps/releases.json and
                      GET /releases.json (the --releases file)

Binds 127.0.0.1 on a free port, prints "PORT <n>" and writes the port to
--port-file. Every request is appended to --log as one JSON line
{"method", "path", "query"} (path and query as sent, still escaped).

Failures are injected through --config, a JSON file read again on every
request (so a test can change it while the server runs):
  "status":        {"<path suffix>": 404 | {"code": 500, "body": "text",
                    "body_hex": "ff00"}}   answer with that status and body
  "redirect":      true    resolve and object downloads answer 302 to /_cdn/
  "stall":         ["<path suffix>", ...]  send the headers and part of the
                   body, then nothing more (until the server stops)
  "short":         {"<path suffix>": n}  a file download sends only its first
                   n bytes, with a length header that says n (the transfer
                   itself looks complete)
  "tree":          {"<repository path>": <JSON>}  replaces a tree answer
  "objects":       {"<prefix>": <JSON>}  replaces a store prefix query answer
  "page_size":     n       items per store listing page (default 1000)
  "repeat_token":  true    every listing page names the same next page
  "folder_markers": true   the store also lists "<folder>/" marker objects
  "updated":       {"<object name>": "<time text>"}  replaces "updated"
Only the Python standard library is used.
"""

import argparse
import datetime
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STOP = threading.Event()


class Config:
    def __init__(self, path):
        self.path = path

    def load(self):
        if not self.path:
            return {}
        try:
            with open(self.path, "rb") as f:
                value = json.loads(f.read() or b"{}")
            return value if isinstance(value, dict) else {}
        except (OSError, ValueError):
            return {}


class Handler(BaseHTTPRequestHandler):
    server_version = "hub-stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- helpers ----
    def record(self, raw_path, query):
        opts = self.server.opts
        if not opts.log:
            return
        line = json.dumps({"method": self.command, "path": raw_path, "query": query}) + "\n"
        with self.server.log_lock:
            with open(opts.log, "a", encoding="utf-8") as f:
                f.write(line)

    def send_bytes(self, code, body, content_type="application/octet-stream", headers=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, code, value):
        self.send_bytes(code, json.dumps(value).encode("utf-8"), "application/json")

    def stall(self, total_length):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(max(total_length, 2)))
        self.end_headers()
        self.wfile.write(b"x")
        self.wfile.flush()
        while not STOP.wait(0.2):
            pass

    def send_file(self, path):
        try:
            f = open(path, "rb")
        except OSError:
            self.send_bytes(404, b"Entry not found", "text/plain")
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            short = getattr(self, "short", None)
            if short is not None:
                size = min(size, short)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            if short is not None:
                self.wfile.write(f.read(size))
            else:
                self.connection.sendfile(f)

    def fixture_path(self, rel):
        root = os.path.realpath(self.server.opts.root)
        full = os.path.realpath(os.path.join(root, rel))
        if full != root and not full.startswith(root + os.sep):
            return None
        return full

    # ---- routing ----
    def do_GET(self):
        raw_path, _, query = self.path.partition("?")
        self.record(raw_path, query)
        path = urllib.parse.unquote(raw_path)
        cfg = self.server.config.load()
        opts = self.server.opts

        for suffix, answer in (cfg.get("status") or {}).items():
            if path.endswith(suffix) or raw_path.endswith(suffix):
                if isinstance(answer, dict):
                    code = int(answer.get("code", 500))
                    if "body_hex" in answer:
                        body = bytes.fromhex(answer["body_hex"])
                    else:
                        body = str(answer.get("body", "")).encode("utf-8")
                else:
                    code, body = int(answer), b""
                self.send_bytes(code, body, "text/plain")
                return
        for suffix in cfg.get("stall") or []:
            if path.endswith(suffix) or raw_path.endswith(suffix):
                self.stall(1 << 20)
                return
        self.short = None
        for suffix, length in (cfg.get("short") or {}).items():
            if path.endswith(suffix) or raw_path.endswith(suffix):
                self.short = max(int(length), 0)

        tree_prefix = "/api/models/%s/tree/%s" % (opts.repo, opts.revision)
        resolve_prefix = "/%s/resolve/%s/" % (opts.repo, opts.revision)
        bucket_prefix = "/storage/v1/b/%s/o" % opts.bucket

        if path == tree_prefix or path.startswith(tree_prefix + "/"):
            self.tree(path[len(tree_prefix) + 1:], cfg)
        elif path.startswith(resolve_prefix):
            rel = path[len(resolve_prefix):]
            if cfg.get("redirect"):
                self.send_bytes(302, b"", headers={"Location": "/_cdn/" + urllib.parse.quote(rel)})
            else:
                self.serve_fixture(rel)
        elif path.startswith("/_cdn/"):
            self.serve_fixture(path[len("/_cdn/"):])
        elif raw_path == bucket_prefix:
            self.store_listing(urllib.parse.parse_qs(query, keep_blank_values=True), cfg)
        elif raw_path.startswith(bucket_prefix + "/"):
            name = urllib.parse.unquote(raw_path[len(bucket_prefix) + 1:])
            root = opts.store_root + "/"
            if not name.startswith(root):
                self.send_json(404, {"error": {"code": 404, "message": "No such object"}})
            elif cfg.get("redirect"):
                self.send_bytes(302, b"", headers={"Location": "/_cdn/" + urllib.parse.quote(name[len(root):])})
            else:
                self.serve_fixture(name[len(root):])
        elif path in ("/quillon-public/quillon-apps/releases.json", "/releases.json"):
            if opts.releases and os.path.isfile(opts.releases):
                self.send_file(opts.releases)
            else:
                self.send_bytes(404, b"Not Found", "text/plain")
        else:
            self.send_bytes(404, b"Not Found", "text/plain")

    def serve_fixture(self, rel):
        full = self.fixture_path(rel)
        if full is None or not os.path.isfile(full):
            self.send_bytes(404, b"Entry not found", "text/plain")
            return
        self.send_file(full)

    def tree(self, rel, cfg):
        override = (cfg.get("tree") or {})
        if rel in override:
            self.send_json(200, override[rel])
            return
        full = self.fixture_path(rel)
        if full is None or not os.path.isdir(full):
            self.send_json(404, {"error": "Entry not found"})
            return
        entries = []
        for name in sorted(os.listdir(full)):
            child = os.path.join(full, name)
            repo_path = (rel + "/" + name) if rel else name
            if os.path.isdir(child):
                entries.append({"type": "directory", "oid": "0", "path": repo_path})
            else:
                entries.append({"type": "file", "oid": "0", "path": repo_path,
                                "size": os.path.getsize(child)})
        self.send_json(200, entries)

    def all_objects(self, cfg):
        opts = self.server.opts
        root = os.path.realpath(opts.root)
        names = []
        folders = set()
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, root)
            for f in sorted(filenames):
                rel = f if rel_dir == "." else rel_dir + "/" + f
                full = os.path.join(dirpath, f)
                names.append((opts.store_root + "/" + rel, full))
                if cfg.get("folder_markers") and rel_dir != ".":
                    folders.add(opts.store_root + "/" + rel_dir + "/")
        items = []
        updated = cfg.get("updated") or {}
        for name, full in names:
            stamp = datetime.datetime.fromtimestamp(os.path.getmtime(full), datetime.timezone.utc)
            items.append({"name": name,
                          "updated": updated.get(name, stamp.strftime("%Y-%m-%dT%H:%M:%S.000Z")),
                          "size": str(os.path.getsize(full))})
        for folder in folders:
            items.append({"name": folder, "updated": "2020-01-01T00:00:00.000Z", "size": "0"})
        items.sort(key=lambda item: item["name"])
        return items

    def store_listing(self, params, cfg):
        prefix = (params.get("prefix") or [""])[0]
        override = cfg.get("objects") or {}
        if prefix in override:
            self.send_json(200, override[prefix])
            return
        token = (params.get("pageToken") or [None])[0]
        items = [i for i in self.all_objects(cfg) if i["name"].startswith(prefix)]
        if "fields" in params:
            items = [{"name": i["name"], "updated": i["updated"]} for i in items]
        size = int(cfg.get("page_size") or 1000)
        start = 0
        if token and token.startswith("p"):
            try:
                start = int(token[1:])
            except ValueError:
                start = 0
        page = {"kind": "storage#objects", "items": items[start:start + size]}
        if cfg.get("repeat_token"):
            page["nextPageToken"] = "again"
        elif start + size < len(items):
            page["nextPageToken"] = "p%d" % (start + size)
        self.send_json(200, page)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="fixture folder (models/, resources/)")
    parser.add_argument("--repo", default="arbanel/quillon-3")
    parser.add_argument("--revision", default="zentra3-3.0.0")
    parser.add_argument("--bucket", default="quillon-public")
    parser.add_argument("--store-root", dest="store_root", default="quillon-3")
    parser.add_argument("--releases", default="", help="releases document to serve")
    parser.add_argument("--config", default="", help="JSON knobs, read on every request")
    parser.add_argument("--log", default="", help="JSON-lines request log")
    parser.add_argument("--port-file", dest="port_file", default="")
    opts = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.opts = opts
    server.config = Config(opts.config)
    server.log_lock = threading.Lock()
    port = server.server_address[1]

    def stop(*_):
        STOP.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # A test that ends abruptly (a sanitizer report, a crash) cannot stop its
    # server: leave with the process that started us, so nothing keeps the
    # test's output open.
    parent = os.getppid()

    def watch_parent():
        while not STOP.wait(0.5):
            if os.getppid() != parent:
                stop()

    threading.Thread(target=watch_parent, daemon=True).start()

    if opts.port_file:
        tmp = opts.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, opts.port_file)
    print("PORT %d" % port, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
