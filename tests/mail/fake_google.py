#!/usr/bin/env python3
"""A fake of Google's OAuth endpoints and the Gmail REST interface on 127.0.0.1, for tests.

Prints its port on the first line of standard output. Endpoints (paths as the real ones):
- GET /o/oauth2/v2/auth: remembers the code challenge, redirect URI and client id, and answers 302 to the given
  redirect_uri with a fresh code and the state (see /__authorize for other answers).
- POST /token: grant_type authorization_code (checks the code, the redirect_uri it was issued for, the client id and
  S256 of code_verifier against the challenge) or refresh_token; issues access and refresh tokens. Failures are
  OAuth error objects with status 400.
- GET /gmail/v1/users/me/messages: lists the mailbox newest first, maxResults per page with page tokens, filtered by
  labelIds when given.
- GET /gmail/v1/users/me/messages/<id>?format=raw: the message as base64url (unpadded unless the message says
  "padded").
- GET /gmail/v1/users/me/profile: {"emailAddress": ...} (left out when the profile has none).
Every REST request needs a bearer token the fake issued and has not revoked, else 401.

Control (never recorded):
- POST /__mailbox {"messages": [{"id", "raw", "labelIds", "internalDate", "padded", "sizeEstimate", "answer"}],
  "synthetic": N, "page_size": N, "profile": {...}}: the mailbox. "answer" replaces the whole raw answer (a JSON
  value); "synthetic" appends N generated messages "s00001"…; "page_size" overrides maxResults.
- POST /__script [{"path": "/gmail/v1/users/me/messages", "status": 401, "body": "...", "times": 1,
  "declared_length": 0}]: answers used, in order, by the next requests whose path (without query) starts with
  "path"; a "declared_length" beyond the body makes a body that breaks off.
- POST /__authorize {"error": "access_denied", "state": "other", "upper_state": true, "code": false,
  "extra": "x=y"}: how the authorization endpoint redirects ("code": false leaves the code out, "state": null
  leaves the state out, "upper_state" sends the state back in capitals).
- POST /__revoke_tokens: every issued access token stops working (refresh tokens stay).
- GET /__requests: the requests seen (method, path, headers, body); POST /__reset clears them.
"""
import base64
import hashlib
import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
import fake_http  # noqa: E402  (the scripted server this one builds on)

lock = threading.Lock()
state = {
    "messages": [],
    "page_size": None,
    "profile": {"emailAddress": "someone@gmail.com"},
    "script": [],
    "authorize": {},
    "codes": {},
    "access": set(),
    "refresh": set(),
    "counter": 0,
    "requests": [],
}


def next_number():
    state["counter"] += 1
    return state["counter"]


def b64url(data, padded):
    text = base64.urlsafe_b64encode(data).decode("ascii")
    return text if padded else text.rstrip("=")


def synthetic_message(index):
    raw = "Subject: message {0}\r\nFrom: s@example.com\r\nMessage-ID: <s{0}@example.com>\r\n\r\nbody\r\n".format(index)
    return {"id": "s%05d" % index, "raw": raw, "labelIds": ["INBOX"], "internalDate": str(1700000000000 + index)}


class Handler(fake_http.Handler):
    """The scripted server's answering and logging, with Google's endpoints in place of its route table."""

    def _json(self, status, value):
        self._answer(status, json.dumps(value), {"Content-Type": "application/json"})

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        if path.startswith("/__"):
            return self._control(path, body)
        with lock:
            state["requests"].append({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            for index, entry in enumerate(state["script"]):
                if path.startswith(entry.get("path", "")):
                    entry["times"] = entry.get("times", 1) - 1
                    if entry["times"] <= 0:
                        del state["script"][index]
                    return self._answer(entry.get("status", 200), entry.get("body", ""), entry.get("headers"),
                                        entry.get("declared_length"))
            if path == "/o/oauth2/v2/auth":
                return self._authorize(query)
            if path == "/token":
                return self._token(dict(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True)))
            if path.startswith("/gmail/v1/"):
                auth = self.headers.get("Authorization") or ""
                if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in state["access"]:
                    return self._json(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
                return self._gmail(path, query)
        self._answer(404, "")

    def _control(self, path, body):
        with lock:
            if path == "/__mailbox":
                config = json.loads(body or b"{}")
                messages = list(config.get("messages", []))
                for index in range(1, config.get("synthetic", 0) + 1):
                    messages.append(synthetic_message(index))
                state["messages"] = messages
                state["page_size"] = config.get("page_size")
                if "profile" in config:
                    state["profile"] = config["profile"]
            elif path == "/__script":
                state["script"] = json.loads(body or b"[]")
            elif path == "/__authorize":
                state["authorize"] = json.loads(body or b"{}")
            elif path == "/__revoke_tokens":
                state["access"].clear()
            elif path == "/__reset":
                state["requests"] = []
            elif path == "/__requests":
                return self._json(200, state["requests"])
            else:
                return self._answer(404, "")
        self._json(200, {})

    def _authorize(self, query):
        behaviour = state["authorize"]
        code = "code-%d" % next_number()
        state["codes"][code] = {
            "challenge": query.get("code_challenge"),
            "method": query.get("code_challenge_method"),
            "redirect_uri": query.get("redirect_uri"),
            "client_id": query.get("client_id"),
        }
        pairs = []
        if behaviour.get("code", True):
            pairs.append(("code", code))
        if "state" in behaviour:
            if behaviour["state"] is not None:
                pairs.append(("state", behaviour["state"]))
        elif behaviour.get("upper_state"):
            pairs.append(("state", query.get("state", "").upper()))
        else:
            pairs.append(("state", query.get("state", "")))
        if "error" in behaviour:
            pairs.append(("error", behaviour["error"]))
        location = query.get("redirect_uri", "") + "?" + urllib.parse.urlencode(pairs)
        if "extra" in behaviour:
            location += "&" + behaviour["extra"]
        self._answer(302, "", {"Location": location})

    def _issue(self, with_refresh):
        access = "at-%d" % next_number()
        state["access"].add(access)
        answer = {"access_token": access, "expires_in": 3599, "token_type": "Bearer"}
        if with_refresh:
            refresh = "rt-%d" % next_number()
            state["refresh"].add(refresh)
            answer["refresh_token"] = refresh
        return answer

    def _token(self, form):
        def refuse(error, description):
            self._json(400, {"error": error, "error_description": description})

        grant = form.get("grant_type")
        if grant == "authorization_code":
            issued = state["codes"].pop(form.get("code", ""), None)
            if issued is None:
                return refuse("invalid_grant", "Malformed auth code.")
            if form.get("redirect_uri") != issued["redirect_uri"]:
                return refuse("redirect_uri_mismatch", "Bad Request")
            if form.get("client_id") != issued["client_id"] or not form.get("client_secret"):
                return refuse("invalid_client", "Unauthorized")
            verifier = form.get("code_verifier", "")
            digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode("ascii")).digest()).decode().rstrip("=")
            if issued["method"] != "S256" or digest != issued["challenge"]:
                return refuse("invalid_grant", "Invalid code verifier.")
            return self._json(200, self._issue(True))
        if grant == "refresh_token":
            if form.get("refresh_token") not in state["refresh"]:
                return refuse("invalid_grant", "Token has been expired or revoked.")
            return self._json(200, self._issue(False))
        refuse("unsupported_grant_type", "Invalid grant_type: " + str(grant))

    def _gmail(self, path, query):
        if path == "/gmail/v1/users/me/profile":
            return self._json(200, state["profile"])
        prefix = "/gmail/v1/users/me/messages"
        if path == prefix:
            label = query.get("labelIds")
            listed = [m for m in state["messages"] if label is None or label in m.get("labelIds", [])]
            size = state["page_size"] or int(query.get("maxResults", "100"))
            start = int(query.get("pageToken", "p0")[1:])
            page = listed[start:start + size]
            answer = {"resultSizeEstimate": len(listed)}
            if page:
                answer["messages"] = [{"id": m["id"], "threadId": "t" + m["id"]} for m in page]
            if start + size < len(listed):
                answer["nextPageToken"] = "p%d" % (start + size)
            return self._json(200, answer)
        if path.startswith(prefix + "/"):
            wanted = urllib.parse.unquote(path[len(prefix) + 1:])
            for message in state["messages"]:
                if message["id"] == wanted:
                    if "answer" in message:
                        return self._json(200, message["answer"])
                    answer = {
                        "id": message["id"],
                        "raw": b64url(message["raw"].encode("utf-8"), message.get("padded", False)),
                        "snippet": "snippet of " + message["id"],
                    }
                    for key in ("labelIds", "internalDate", "sizeEstimate"):
                        if key in message:
                            answer[key] = message[key]
                    return self._json(200, answer)
            return self._json(404, {"error": {"code": 404, "message": "Requested entity was not found."}})
        self._answer(404, "")


def main():
    fake_http.serve(Handler)


if __name__ == "__main__":
    main()
