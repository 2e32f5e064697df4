#!/usr/bin/env python3
"""A scripted stand-in for the system browser in end-to-end runs.

The harness registers it as the default handler for http and https URLs, so the program's
opener launches it as `scripted_browser.py --config FILE URL`. It appends what it does to a
JSON-lines log named in the config file, one record per line:

    {"event": "opened", "url": ...}                  first, for every URL it is given
    {"event": "done", "url": ..., "action": ...}     last: "logged", or "signed-in" with the
                                                     callback's "callback", "status", "title"
    {"event": "failed", "url": ..., "error": ...}    last, when a sign-in went wrong

For a Vantrel's "desktop/sign-in" page it signs in as the user the config names for that host,
presses "Open the Quenderly app" and delivers the callback with a plain GET, as a browser would.
With "mode": "log-only" (or a host without a user) it only logs. The config is read at every
launch, so a test may change it while the program runs.
"""

import html.parser
import http.client
import json
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request
from http.cookiejar import CookieJar

MAX_REDIRECTS = 10
TIMEOUT_SECONDS = 20


class Failure(Exception):
    pass


def log(config, record):
    # One write per record: O_APPEND keeps concurrent launches from interleaving lines.
    line = (json.dumps(record, sort_keys=True) + "\n").encode()
    fd = os.open(config["log"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


class PageParser(html.parser.HTMLParser):
    """Collects a page's title and its forms with their fields and buttons."""

    def __init__(self):
        super().__init__()
        self.title = None
        self.forms = []
        self._in_title = False
        self._button = None

    def handle_starttag(self, tag, attrs):
        attrs = {name: value or "" for name, value in attrs}
        if tag == "title" and self.title is None:
            self._in_title = True
            self.title = ""
        elif tag == "form":
            self.forms.append({"action": attrs.get("action", ""), "method": attrs.get("method", "get").lower(),
                               "fields": {}, "buttons": []})
        elif tag == "input" and self.forms and "name" in attrs:
            self.forms[-1]["fields"][attrs["name"]] = {"type": attrs.get("type", "text"), "value": attrs.get("value", "")}
        elif tag == "button" and self.forms:
            self._button = ""

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False
        elif tag == "button" and self._button is not None:
            self.forms[-1]["buttons"].append(self._button.strip())
            self._button = None

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        if self._button is not None:
            self._button += data


class Page:
    def __init__(self, url, status, headers, body):
        self.url = url
        self.status = status
        self.headers = headers
        parser = PageParser()
        parser.feed(body.decode("utf-8", "replace"))
        self.title = parser.title.strip() if parser.title is not None else None
        self.forms = parser.forms

    def form(self, predicate, what):
        for form in self.forms:
            if predicate(form):
                return form
        raise Failure(f"{self.url} ({self.status}) has no {what}")


class NoRedirects(urllib.request.HTTPRedirectHandler):
    # Redirects are followed by Browser.fetch, which sees and checks every step.
    def redirect_request(self, *args, **kwargs):
        return None


class Browser:
    def __init__(self, ca_file):
        context = ssl.create_default_context(cafile=ca_file)
        # No proxies: the loopback callback and the test hosts must be reached directly.
        self._opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context),
            urllib.request.HTTPCookieProcessor(CookieJar()), NoRedirects())

    def fetch(self, url, form=None, origin=None):
        """GETs url (or POSTs form to it) and follows redirects with GETs, like a browser."""
        for _ in range(MAX_REDIRECTS + 1):
            request = urllib.request.Request(url)
            if form is not None:
                request.data = urllib.parse.urlencode(form).encode()
                request.add_header("Content-Type", "application/x-www-form-urlencoded")
                request.add_header("Origin", origin)
            try:
                answer = self._opener.open(request, timeout=TIMEOUT_SECONDS)
            except urllib.error.HTTPError as error:
                answer = error
            with answer:
                status, headers, body = answer.status, answer.headers, answer.read()
            location = headers.get("Location")
            if status not in (301, 302, 303, 307, 308) or not location:
                return Page(url, status, headers, body)
            url = urllib.parse.urljoin(url, location)
            form = None
        raise Failure(f"more than {MAX_REDIRECTS} redirects")

    def submit(self, page, form, values):
        fields = {name: field["value"] for name, field in form["fields"].items()}
        fields.update(values)
        parts = urllib.parse.urlsplit(page.url)
        origin = f"{parts.scheme}://{parts.netloc}"
        target = urllib.parse.urljoin(page.url, form["action"] or page.url)
        if form["method"] != "post":
            raise Failure(f"the form for {target} is not a POST form")
        return self.fetch(target, form=fields, origin=origin)


def sign_in(config, url, user):
    browser = Browser(config.get("ca_file"))
    page = browser.fetch(url)
    if any(field["type"] == "password" for form in page.forms for field in form["fields"].values()):
        login = page.form(lambda f: "password" in f["fields"], "sign-in form")
        page = browser.submit(page, login, {"name": user["name"], "password": user["password"]})
    consent = page.form(lambda f: "Open the Quenderly app" in f["buttons"], "\"Open the Quenderly app\" button")
    answer = browser.submit(page, consent, {})
    landed = urllib.parse.urlsplit(answer.url)
    if (landed.scheme, landed.hostname, landed.path) != ("http", "127.0.0.1", "/callback"):
        raise Failure(f"the button led to {answer.url} ({answer.status}), not to the app's loopback callback")
    return {"action": "signed-in", "callback": answer.url, "status": answer.status, "title": answer.title}


def main(argv):
    if len(argv) != 4 or argv[1] != "--config":
        print("usage: scripted_browser.py --config FILE URL", file=sys.stderr)
        return 2
    with open(argv[2], encoding="utf-8") as file:
        config = json.load(file)
    # Our own output goes to a file of our own: the launching program's stderr is what tests read.
    output = os.open(config["log"] + ".output", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    os.dup2(output, 1)
    os.dup2(output, 2)
    os.close(output)
    url = argv[3]
    log(config, {"event": "opened", "url": url})

    parts = urllib.parse.urlsplit(url)
    user = config.get("users", {}).get(parts.hostname or "")
    wants_sign_in = parts.scheme == "https" and parts.path == "/desktop/sign-in"
    if config.get("mode") == "log-only" or not wants_sign_in or user is None:
        log(config, {"event": "done", "url": url, "action": "logged"})
        return 0
    try:
        result = sign_in(config, url, user)
    except (Failure, OSError, http.client.HTTPException, ValueError) as error:
        log(config, {"event": "failed", "url": url, "error": f"{type(error).__name__}: {error}"})
        return 1
    log(config, {"event": "done", "url": url, **result})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
