"""A DynamoDB endpoint answering only Scan, with generated items: a table
whose name starts with "big" holds 1,000,000 items, any other 2,000; pages
of 1,000, split evenly across the request's segments.

  scan_stub.py PORT_FILE

Writes its port to PORT_FILE once it listens; runs until killed.
"""
import http.server
import json
import os
import sys

PAGE = 1000
ITEMS = ",".join('{"pk":{"S":"item-%06d"},"n":{"N":"%d"},"note":{"S":"generated row"}}' % (i, i)
                 for i in range(PAGE))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.0")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if not self.headers.get("X-Amz-Target", "").endswith(".Scan"):
            self.answer(400, '{"__type":"com.amazon.coral.validate#ValidationException","message":"Scan only"}')
            return
        total = 1_000_000 if request.get("TableName", "").startswith("big") else 2_000
        segments = request.get("TotalSegments", 1)
        pages = -(-total // PAGE // segments)
        start = request.get("ExclusiveStartKey", {}).get("page", {}).get("N")
        page = int(start) + 1 if start is not None else 0
        body = '{"Items":[' + ITEMS + '],"Count":%d,"ScannedCount":%d' % (PAGE, PAGE)
        if page + 1 < pages:
            body += ',"LastEvaluatedKey":{"page":{"N":"%d"}}' % page
        self.answer(200, body + "}")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
