"""Publisher authentication as servers ask for it in the connect command.

Two schemes, both carried in the query string of the connect's app:

adobe: a plain connect is refused with "code=403 need auth; authmod=adobe";
  the client reconnects naming the user (?authmod=adobe&user=U) and is refused
  with "?reason=needauth&user=U&salt=S&challenge=C&opaque=O"; it reconnects
  with &challenge=C2&response=R&opaque=O where
    R = b64(md5(b64(md5(U + S + password)) + (O or C) + C2)).
llnw: the same three steps with "?reason=needauth&user=U&nonce=N" and a
  response of &nonce=N&cnonce=CN&nc=NC&response=R where
    R = hex(md5(hex(md5(U:live:password)):N:NC:CN:auth:hex(md5(publish:/APP))))
  and APP is the app up to its '?', with "/_definst_" appended when it
  contains no '/'.

Refusals end in "?reason=authfailed" (adobe, wrong response),
"?reason=authfail" (llnw) and "?reason=nosuchuser".

Fault switches: "repeat-need-auth" answers the user-naming connect with a
second "code=403 need auth"; "no-opaque" leaves opaque out of the adobe
challenge, so the client must hash the challenge instead.
"""

import base64
import hashlib
import hmac
import secrets
import threading

SCHEMES = ("adobe", "llnw")
FAULTS = ("repeat-need-auth", "no-opaque")
LLNW_REALM = "live"
LLNW_METHOD = "publish"
LLNW_QOP = "auth"

REJECT_PREFIX = "[ AccessManager.Reject ] : "


def split_app(app):
    """(app before '?', ordered list of [name, value] pairs of its query)."""
    base, sep, query = app.partition("?")
    pairs = []
    if sep:
        for part in query.split("&"):
            if part:
                name, _, value = part.partition("=")
                pairs.append([name, value])
    return base, pairs


def b64(data):
    return base64.b64encode(data).decode("ascii")


def md5_hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def adobe_response(user, salt, password, opaque_or_challenge, client_challenge):
    hash1 = b64(hashlib.md5((user + salt + password).encode("utf-8")).digest())
    return b64(hashlib.md5((hash1 + opaque_or_challenge + client_challenge).encode("utf-8")).digest())


def llnw_hash2_path(app):
    base = app.split("?", 1)[0]
    if "/" not in base:
        base += "/_definst_"
    return f"{LLNW_METHOD}:/{base}"


def llnw_response(user, password, nonce, nc, cnonce, app):
    hash1 = md5_hex(f"{user}:{LLNW_REALM}:{password}")
    hash2 = md5_hex(llnw_hash2_path(app))
    return md5_hex(f"{hash1}:{nonce}:{nc}:{cnonce}:{LLNW_QOP}:{hash2}")


class AuthDecision:
    def __init__(self, accepted, step, description=None, user=None, detail=None):
        self.accepted = accepted
        self.step = step
        self.description = description
        self.user = user
        self.detail = detail or {}


class PublisherAuth:
    """Checks the connect app of each connection; keeps the challenges it
    issued across connections (a login spans three of them)."""

    def __init__(self, scheme, users, fault=None):
        if scheme not in SCHEMES:
            raise ValueError(f"unknown auth scheme {scheme!r}")
        if fault is not None and fault not in FAULTS:
            raise ValueError(f"unknown auth fault {fault!r}")
        self.scheme = scheme
        self._users = dict(users)
        self.fault = fault
        self._issued = {}
        self._lock = threading.Lock()

    def _need_auth(self):
        return AuthDecision(False, "need-auth",
                            f"{REJECT_PREFIX}[ code=403 need auth; authmod={self.scheme} ] : ")

    def _reason(self, step, reason, user):
        return AuthDecision(False, step,
                            f"{REJECT_PREFIX}[ authmod={self.scheme} ] : ?reason={reason}", user)

    def check(self, app):
        base, pairs = split_app(app)
        params = dict(pairs)
        if params.get("authmod") != self.scheme or "user" not in params:
            return self._need_auth()
        user = params["user"]
        if "response" not in params:
            if self.fault == "repeat-need-auth":
                return self._need_auth()
            if user not in self._users:
                return self._reason("no-such-user", "nosuchuser", user)
            return self._challenge(user)
        if user not in self._users:
            return self._reason("no-such-user", "nosuchuser", user)
        if self.scheme == "adobe":
            return self._verify_adobe(user, params)
        return self._verify_llnw(user, params, app)

    def _challenge(self, user):
        with self._lock:
            if self.scheme == "adobe":
                salt = b64(secrets.token_bytes(6))
                challenge = b64(secrets.token_bytes(6))
                opaque = None if self.fault == "no-opaque" else b64(secrets.token_bytes(6))
                self._issued.setdefault(user, []).append((salt, challenge, opaque))
                text = f"?reason=needauth&user={user}&salt={salt}&challenge={challenge}"
                if opaque is not None:
                    text += f"&opaque={opaque}"
                detail = {"salt": salt, "challenge": challenge, "opaque": opaque}
            else:
                nonce = secrets.token_hex(8)
                self._issued.setdefault(user, []).append(nonce)
                text = f"?reason=needauth&user={user}&nonce={nonce}"
                detail = {"nonce": nonce}
        return AuthDecision(False, "challenge",
                            f"{REJECT_PREFIX}[ authmod={self.scheme} ] : {text}", user, detail)

    def _verify_adobe(self, user, params):
        password = self._users[user]
        given = params.get("response", "")
        client_challenge = params.get("challenge", "")
        with self._lock:
            issued = list(self._issued.get(user, ()))
        for salt, challenge, opaque in issued:
            if opaque is not None and params.get("opaque") != opaque:
                continue
            expected = adobe_response(user, salt, password,
                                      opaque if opaque is not None else challenge,
                                      client_challenge)
            if hmac.compare_digest(expected, given):
                return AuthDecision(True, "accepted", user=user,
                                    detail={"client_challenge": client_challenge})
        return self._reason("failed", "authfailed", user)

    def _verify_llnw(self, user, params, app):
        password = self._users[user]
        nonce = params.get("nonce", "")
        with self._lock:
            known = nonce in self._issued.get(user, ())
        detail = {"nonce": nonce, "cnonce": params.get("cnonce"), "nc": params.get("nc"),
                  "hash2_input": llnw_hash2_path(app)}
        if known:
            expected = llnw_response(user, password, nonce, params.get("nc", ""),
                                     params.get("cnonce", ""), app)
            if hmac.compare_digest(expected, params.get("response", "")):
                return AuthDecision(True, "accepted", user=user, detail=detail)
        decision = self._reason("failed", "authfail", user)
        decision.detail = detail
        return decision
