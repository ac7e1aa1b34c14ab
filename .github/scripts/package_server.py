#!/usr/bin/env python3
"""A version service and package server in one, over HTTPS, for a whole run on a Mac.

GET /api/get_latest_agent_version/?... answers {"agenturl": "https://<host>/Tarvex.pkg"} and
GET /Tarvex.pkg the package's bytes; each request line is appended to the log file.
"""

import argparse
import http.server
import json
import ssl


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True, help="the name the binaries ask for")
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    with open(options.package, "rb") as package:
        package_bytes = package.read()
    reply = json.dumps({"agenturl": f"https://{options.host}/Tarvex.pkg"}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(options.log, "a", encoding="utf-8") as log:
                log.write(self.requestline + "\n")
            if self.path.startswith("/api/get_latest_agent_version/"):
                self.answer("application/json", reply)
            elif self.path == "/Tarvex.pkg":
                self.answer("application/octet-stream", package_bytes)
            else:
                self.send_error(404)

        def answer(self, content_type, body):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
