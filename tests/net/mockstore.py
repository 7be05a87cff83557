#!/usr/bin/env python3
"""Mock object stores and instance-metadata services for the network tests.

One https listener plays both object stores, told apart by the virtual-hosted
name in Host:
  BUCKET.s3.REGION<s3 suffix>   signature version 4
  BUCKET.oss-REGION<oss suffix> the OSS "OSS id:signature" scheme
Objects are the files DIR/buckets/BUCKET/KEY; HEAD and single byte ranges are
served. Every signature is computed here from the request as received and
compared (403 when it differs, when the key is unknown, when the time is off
by more than 15 minutes, or when a session key comes without its token).
A bucket listed in DIR/bucket-regions ("bucket region" lines) answers 301
with x-amz-bucket-region when addressed in another region, as the store does.
Keys "/status/NNN" answer NNN to every request; a file beside which a file
named after it + ".get-fails" lies answers HEAD but fails every GET with 500.

One plain http listener plays both metadata services: GET PATH serves the
file DIR/meta/PATH (DIR/meta/PATH/index for a path ending in "/").

Known keys: DIR/keys.json, {"KEY ID": {"secret": S, "token": T or ""}},
read at every request so that tests may add keys.
Requests are logged to DIR/run/mockstore.log, Authorization values hidden.
"""

import base64
import datetime
import email.utils
import hashlib
import hmac
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import urllib.parse

DIR = ""
S3_SUFFIX = ""
OSS_SUFFIX = ""
LOG_LOCK = threading.Lock()


def log(line):
    with LOG_LOCK:
        with open(os.path.join(DIR, "run", "mockstore.log"), "a") as f:
            f.write(line + "\n")


def known_keys():
    try:
        with open(os.path.join(DIR, "keys.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def bucket_region(bucket):
    try:
        with open(os.path.join(DIR, "bucket-regions")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0] == bucket:
                    return parts[1]
    except OSError:
        pass
    return None


def aws_uri_encode(path):
    # Every byte but the unreserved ones and "/" as %XX, upper-case.
    return urllib.parse.quote(path, safe="/-_.~")


def hmac256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


class Refused(Exception):
    pass


def check_time(when):
    now = datetime.datetime.now(datetime.timezone.utc)
    if abs((now - when).total_seconds()) > 900:
        raise Refused("RequestTimeTooSkewed")


def check_token(entry, sent):
    if (entry.get("token") or "") != (sent or ""):
        raise Refused("InvalidToken")


def verify_sigv4(handler, raw_path, query, region):
    auth = handler.headers.get("Authorization", "")
    m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                     r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})", auth)
    if not m:
        raise Refused("AuthorizationHeaderMalformed")
    key_id, date, scope_region, signed, signature = m.groups()
    entry = known_keys().get(key_id)
    if entry is None:
        raise Refused("InvalidAccessKeyId")
    if scope_region != region:
        raise Refused("AuthorizationHeaderMalformed")
    amz_date = handler.headers.get("X-Amz-Date", "")
    if not amz_date.startswith(date):
        raise Refused("AuthorizationHeaderMalformed")
    check_time(datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc))
    check_token(entry, handler.headers.get("X-Amz-Security-Token"))
    names = signed.split(";")
    for required in ("host", "x-amz-date", "x-amz-content-sha256"):
        if required not in names:
            raise Refused("AccessDenied")
    if "x-amz-security-token" in handler.headers and "x-amz-security-token" not in names:
        raise Refused("AccessDenied")
    payload = handler.headers.get("X-Amz-Content-SHA256", "")
    if payload != hashlib.sha256(b"").hexdigest():
        raise Refused("XAmzContentSHA256Mismatch")
    pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical_query = "&".join(aws_uri_encode(k).replace("/", "%2F") + "=" + aws_uri_encode(v).replace("/", "%2F")
                               for k, v in pairs)
    lines = [handler.command, aws_uri_encode(urllib.parse.unquote(raw_path)), canonical_query]
    for name in names:
        value = handler.headers.get(name)
        if value is None:
            raise Refused("AccessDenied")
        lines.append(name + ":" + value.strip(" \t"))
    lines += ["", signed, payload]
    canonical = "\n".join(lines)
    scope = "%s/%s/s3/aws4_request" % (date, region)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = hmac256(("AWS4" + entry["secret"]).encode(), date)
    for part in (region, "s3", "aws4_request"):
        k = hmac256(k, part)
    expected = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        raise Refused("SignatureDoesNotMatch")


def verify_oss(handler, bucket, raw_path, query):
    auth = handler.headers.get("Authorization", "")
    m = re.fullmatch(r"OSS ([^:]+):([A-Za-z0-9+/=]{28})", auth)
    if not m:
        raise Refused("InvalidArgument")
    key_id, signature = m.groups()
    entry = known_keys().get(key_id)
    if entry is None:
        raise Refused("InvalidAccessKeyId")
    date = handler.headers.get("Date", "")
    try:
        check_time(email.utils.parsedate_to_datetime(date))
    except (TypeError, ValueError):
        raise Refused("AccessDenied")
    check_token(entry, handler.headers.get("X-OSS-Security-Token"))
    oss_headers = sorted((k.lower(), v) for k, v in handler.headers.items() if k.lower().startswith("x-oss-"))
    resource = "/" + bucket + urllib.parse.unquote(raw_path)
    if query:
        pairs = dict(reversed(urllib.parse.parse_qsl(query, keep_blank_values=True)))
        resource += "?" + "&".join(k + "=" + v for k, v in sorted(pairs.items()))
    to_sign = "\n".join([handler.command, handler.headers.get("Content-MD5", ""),
                         handler.headers.get("Content-Type", ""), date, ""])
    to_sign += "".join(k + ":" + v + "\n" for k, v in oss_headers) + resource
    expected = base64.b64encode(hmac.new(entry["secret"].encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(expected, signature):
        raise Refused("SignatureDoesNotMatch")


class StoreHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, code, extra=""):
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>%s</Error>" % (code, extra)).encode()
        self.answer(status, body, {"Content-Type": "application/xml"})

    def do_HEAD(self):
        self.serve()

    def do_GET(self):
        self.serve()

    def serve(self):
        host = self.headers.get("Host", "")
        raw_path, _, query = self.path.partition("?")
        log("%s %s %s token=%s" % (self.command, host, self.path,
                                   "yes" if ("X-Amz-Security-Token" in self.headers or
                                             "X-OSS-Security-Token" in self.headers) else "no"))
        s3 = re.fullmatch(r"(.+)\.s3\.([a-z0-9-]+)" + re.escape(S3_SUFFIX), host)
        oss = re.fullmatch(r"([^.]+)\.oss-([a-z0-9-]+)" + re.escape(OSS_SUFFIX), host)
        try:
            if s3:
                bucket, region = s3.groups()
                home = bucket_region(bucket)
                if home and home != region:
                    endpoint = "%s.s3.%s%s" % (bucket, home, S3_SUFFIX)
                    body = b"" if self.command == "HEAD" else (
                        "<Error><Code>PermanentRedirect</Code><Endpoint>%s</Endpoint></Error>" % endpoint).encode()
                    return self.answer(301, body, {"x-amz-bucket-region": home})
                verify_sigv4(self, raw_path, query, region)
            elif oss:
                bucket = oss.group(1)
                verify_oss(self, bucket, raw_path, query)
            else:
                return self.error(400, "InvalidURI")
        except Refused as refused:
            log("refused: %s" % refused)
            return self.error(403, str(refused))
        key = urllib.parse.unquote(raw_path)
        status = re.fullmatch(r"/status/(\d{3})", key)
        if status:
            return self.error(int(status.group(1)), "Requested")
        root = os.path.realpath(os.path.join(DIR, "buckets", bucket))
        target = os.path.realpath(root + key)
        if not target.startswith(root + "/") or not os.path.isfile(target):
            return self.error(404, "NoSuchKey")
        if self.command == "GET" and os.path.exists(target + ".get-fails"):
            return self.error(500, "InternalError")
        with open(target, "rb") as f:
            data = f.read()
        headers = {"Last-Modified": email.utils.formatdate(os.path.getmtime(target), usegmt=True),
                   "Accept-Ranges": "bytes"}
        rng = self.headers.get("Range")
        if rng and self.command == "GET":
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
            if not m or int(m.group(1)) >= len(data):
                return self.answer(416, b"", {"Content-Range": "bytes */%d" % len(data)})
            first = int(m.group(1))
            last = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
            headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, len(data))
            return self.answer(206, data[first:last + 1], headers)
        if self.command == "HEAD":
            self.send_response(200)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            return
        return self.answer(200, data, headers)


class MetadataHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        log("META %s" % self.path)
        root = os.path.realpath(os.path.join(DIR, "meta"))
        path = urllib.parse.unquote(self.path.partition("?")[0])
        target = os.path.realpath(root + path + ("index" if path.endswith("/") else ""))
        body, status = b"", 404
        if target.startswith(root + "/") and os.path.isfile(target):
            with open(target, "rb") as f:
                body, status = f.read(), 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global DIR, S3_SUFFIX, OSS_SUFFIX
    DIR, store_port, meta_port, cert, key, S3_SUFFIX, OSS_SUFFIX = sys.argv[1:8]
    store = Server(("127.0.0.1", int(store_port)), StoreHandler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in the request's thread, not in accept.
    store.socket = context.wrap_socket(store.socket, server_side=True, do_handshake_on_connect=False)
    meta = Server(("127.0.0.1", int(meta_port)), MetadataHandler)
    threading.Thread(target=meta.serve_forever, daemon=True).start()
    store.serve_forever()


if __name__ == "__main__":
    main()
