#!/usr/bin/env python3
"""A time-stamping authority (RFC 3161) on 127.0.0.1 for the release's tests.

Each request POSTed to it is answered by `openssl ts -reply`, signed with the
test's authority (tsa.key and tsa.pem, issued by ca.pem: release-keys.sh), and
noted in LOG as "PATH CONTENT-TYPE", so that a test sees the release ask the
address it was given. Prints its port once it listens; ends on SIGTERM.

Usage: timestamp-server.py DIR LOG
"""
import http.server
import os
import subprocess
import sys

DIR, LOG = sys.argv[1], sys.argv[2]
CONFIG = os.path.join(DIR, "tsa.cnf")
with open(CONFIG, "w") as f:
    f.write(f"""[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {os.path.join(DIR, "tsa.serial")}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
""")
with open(os.path.join(DIR, "tsa.serial"), "w") as f:
    f.write("01\n")


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(LOG, "a") as log:
            log.write(f"{self.path} {self.headers.get('Content-Type', '')}\n")
        reply = subprocess.run(
            ["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", "/dev/stdin",
             "-inkey", os.path.join(DIR, "tsa.key"), "-signer", os.path.join(DIR, "tsa.pem"),
             "-chain", os.path.join(DIR, "ca.pem")],
            input=query, capture_output=True)
        if reply.returncode != 0:
            self.send_error(500, reply.stderr.decode(errors="replace")[:200])
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
print(server.server_address[1], flush=True)
server.serve_forever()
