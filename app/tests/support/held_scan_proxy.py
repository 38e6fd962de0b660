"""An HTTP proxy in front of moto_server that holds every DynamoDB Scan while
a file exists, so that a test can act while an export's segments wait.

  held_scan_proxy.py UPSTREAM HOLD_FILE PORT_FILE

Writes its port to PORT_FILE once it listens; runs until killed.
"""
import http.client
import http.server
import os
import sys
import time
import urllib.parse

UPSTREAM, HOLD_FILE, PORT_FILE = sys.argv[1:4]
TARGET = urllib.parse.urlsplit(UPSTREAM)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.headers.get("X-Amz-Target", "").endswith(".Scan"):
            while os.path.exists(HOLD_FILE):
                time.sleep(0.01)
        upstream = http.client.HTTPConnection(TARGET.hostname, TARGET.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "keep-alive")}
        upstream.request("POST", self.path, body=body, headers=headers)
        answer = upstream.getresponse()
        data = answer.read()
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        upstream.close()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
