#!/usr/bin/python3
"""A dynamic-DNS service and an address page for the stack's update client.

dynip_server.py ADDRESS PORT USER PASSWORD LOG PAGE_ADDRESS

Each request is appended to LOG as one JSON line as it was received: the
request line, the header lines in order (name and value as sent) and the
client's address. GET /ip serves an HTML page that shows PAGE_ADDRESS (with
a would-be header after it on the next line). GET /nic/update checks
"Authorization: Basic" against USER:PASSWORD (else 401) and answers
"good ADDRESS" with the myip parameter, or the client's address without
one. GET /odd/update answers with a status line that is no HTTP status line.
"""
import base64
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

address, port, user, password, log_name, page_address = sys.argv[1:7]
want = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Handler(BaseHTTPRequestHandler):
    def record(self):
        entry = {
            "line": self.requestline,
            "headers": [[k, v] for k, v in self.headers.items()],
            "client": self.client_address[0],
        }
        with open(log_name, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def reply(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain" if status == 200 else "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/ip":
            self.reply(200, "<html><head><title>Your address</title></head>\r\n"
                            f"<body>Current IP Address: {page_address}\r\n"
                            "X-Injected: from-the-page\r\n</body></html>\r\n")
        elif url.path == "/odd/update":
            self.wfile.write(b"ICY 200 OK\r\nicy-name: not a web server\r\n\r\ngood\r\n")
        elif url.path == "/nic/update":
            if self.headers.get("Authorization") != want:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="dyn"')
                self.send_header("Content-Length", "7")
                self.end_headers()
                self.wfile.write(b"badauth")
                return
            query = urllib.parse.parse_qs(url.query)
            self.reply(200, "good " + query.get("myip", [self.client_address[0]])[0] + "\n")
        else:
            self.reply(404, "nohost\n")

    def log_message(self, fmt, *args):
        sys.stderr.write("dynip_server: " + (fmt % args) + "\n")


HTTPServer((address, int(port)), Handler).serve_forever()
