"""The line that `quorvin serve` prints, read as the tests need it: the panel's address and the one-time code in
its fragment (http://127.0.0.1:PORT/#code=C), and the token that the code is exchanged for, as the page
exchanges it (POST /api/token). The code is void once exchanged."""
import http.client
import json
import re

PRINTED = re.compile(r"http://([^:/\s]+|\[[^\]]+\]):(\d+)/(?:#code=([0-9a-f]+))?")


def parse(line):
    """(host, port, code) of a printed line, the host without brackets and code "" for a server without a token;
    None when the line names no panel."""
    match = PRINTED.search(line)
    if not match:
        return None
    return match.group(1).strip("[]"), int(match.group(2)), match.group(3) or ""


def exchange(host, port, code, timeout=120):
    """The token for `code`: (status, token or the server's error)."""
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("POST", "/api/token", body=json.dumps({"code": code}),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        body = json.loads(answer.read() or b"{}")
        return answer.status, body.get("token", body.get("error"))
    finally:
        connection.close()


def token_of(line, timeout=120):
    """(host, port, token) of a printed line, its code exchanged ("" without a token); None without a URL."""
    parsed = parse(line)
    if parsed is None:
        return None
    host, port, code = parsed
    if not code:
        return host, port, ""
    status, token = exchange(host, port, code, timeout)
    if status != 200:
        raise AssertionError("the printed code was refused (%d): %s" % (status, token))
    return host, port, token
