"""The OpenAPI document of the HTTP API against a running `quorvin --sim serve`: served at /api/openapi.json (with
the token, like every path) exactly as it is built and installed; every operation in it answers as it says, its
JSON answers of the shape its schemas give; a path that it does not hold is 404. That every route of the server's
table is described, and nothing else, is docs.openapi_described; the lint is docs.openapi_lint."""

from __future__ import annotations

import http.client
import json
import os
import re
import secrets
import signal
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QUORVIN_TEST_BUILD", "<QUORVIN_TEST_BUILD is not set: run the tests through ctest>"))
TOOL = os.environ.get("QUORVIN_TEST_TOOL", str(BUILD / "quorvin"))
DOCUMENT = json.loads((BUILD / "openapi" / "openapi.json").read_text())
OPERATIONS = [(path, method, operation) for path, item in DOCUMENT["paths"].items()
              for method, operation in item.items()]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("openapi")
    token = secrets.token_urlsafe(24)
    (folder / "token").write_text(token + "\n")
    (folder / "token").chmod(0o600)  # the server refuses a token file that others may read
    process = subprocess.Popen([TOOL, "--sim", "serve", "--listen", "127.0.0.1:0", "--token-file", str(folder / "token")],
                               cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = process.stdout.readline()
    port = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    assert port, line
    yield int(port.group(1)), token
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=60)


def ask(server, method, path, body=None, token=True):
    port, secret = server
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"Authorization": f"Bearer {secret}"} if token else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
    connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    answer = connection.getresponse()
    # An event stream never ends: its headers are its answer here.
    data = b"" if answer.getheader("Content-Type", "").startswith("text/event-stream") else answer.read()
    connection.close()
    return answer.status, answer.getheader("Content-Type", ""), data


def resolve(schema):
    while "$ref" in schema:
        node = DOCUMENT
        for part in schema["$ref"].removeprefix("#/").split("/"):
            node = node[part]
        schema = node
    return schema


def problems(value, schema, where="answer"):
    """What in `value` the JSON schema does not allow: the parts of JSON Schema that the document uses."""
    schema = resolve(schema)
    if "oneOf" in schema:
        fits = [not problems(value, choice, where) for choice in schema["oneOf"]]
        return [] if fits.count(True) == 1 else [f"{where} fits {fits.count(True)} of oneOf"]
    names = {dict: "object", list: "array", str: "string", bool: "boolean", type(None): "null"}
    kind = "integer" if isinstance(value, int) and not isinstance(value, bool) else \
        "number" if isinstance(value, float) else names[type(value)]
    allowed = schema.get("type")
    allowed = [allowed] if isinstance(allowed, str) else allowed
    if allowed and kind not in allowed and not (kind == "integer" and "number" in allowed):
        return [f"{where} is {kind}, not {allowed}"]
    found = []
    if isinstance(value, dict):
        found += [f"{where} lacks {name}" for name in schema.get("required", []) if name not in value]
        properties = schema.get("properties", {})
        if schema.get("additionalProperties") is False:
            found += [f"{where} has {name}, which is not described" for name in value if name not in properties]
        for name, item in value.items():
            if name in properties:
                found += problems(item, properties[name], f"{where}.{name}")
            elif isinstance(schema.get("additionalProperties"), dict):
                found += problems(item, schema["additionalProperties"], f"{where}.{name}")
    if isinstance(value, list) and "items" in schema:
        for index, item in enumerate(value):
            found += problems(item, schema["items"], f"{where}[{index}]")
    return found


def test_the_served_document_is_the_built_one_and_needs_the_token(server):
    status, media, data = ask(server, "GET", "/api/openapi.json")
    assert (status, media) == (200, "application/json") and json.loads(data) == DOCUMENT
    assert ask(server, "GET", "/api/openapi.json", token=False)[0] == 401
    assert DOCUMENT["openapi"] == "3.1.0"
    assert DOCUMENT["info"]["version"] == subprocess.run([TOOL, "--version"], capture_output=True,
                                                         text=True).stdout.split()[1]


@pytest.mark.parametrize("path, method, operation", OPERATIONS,
                         ids=[f"{method.upper()} {path}" for path, method, _ in OPERATIONS])
def test_every_operation_answers_as_the_document_says(server, path, method, operation):
    body = None
    if "requestBody" in operation:
        body = operation["requestBody"]["content"]["application/json"]["example"]
    status, media, data = ask(server, method.upper(), path, body)
    assert str(status) in operation["responses"], f"{status} is not among the answers described: {data[:200]}"
    described = resolve(operation["responses"][str(status)]).get("content", {})
    if status == 303:
        return
    assert media.split(";")[0] in described, f"answered {media}, described {list(described)}"
    schema = described[media.split(";")[0]].get("schema")
    if media.startswith("application/json") and schema:
        assert problems(json.loads(data), schema) == []


def test_a_path_the_document_does_not_hold_is_not_served(server):
    assert ask(server, "GET", "/api/openapi.yaml")[0] == 404
    assert ask(server, "GET", "/api")[0] == 404


def test_its_slot_and_waveform_bounds_are_the_limits_table(server):
    # The schemas' numbers come from the public header's constants, as the panel's limits do.
    status, _, data = ask(server, "GET", "/api/controls")
    limits = json.loads(data)["limits"]
    slot = DOCUMENT["components"]["parameters"]["Slot"]["schema"]
    assert (status, slot["minimum"], slot["maximum"]) == (200, 0, limits["QUORVIN_DEVICE_LIST_SIZE"] - 1)
    waveform = DOCUMENT["paths"]["/api/generator/waveform"]["post"]["requestBody"]["content"]["application/json"]
    assert waveform["schema"]["properties"]["samples"]["maxItems"] == limits["QUORVIN_DOWNLOAD_MAX_SAMPLES"]
