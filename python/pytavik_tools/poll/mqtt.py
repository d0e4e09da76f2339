"""Readings to an MQTT broker (paho-mqtt, the ``mqtt`` extra: ``pip install pytavik[mqtt]``).

Each reading is published, retained and at QoS 1, to ``PREFIX/DEVICE/POINT``
as JSON ``{"time", "value", "unit", "status"}``; ``PREFIX/status`` is
``online`` while the poller runs, ``offline`` once it has ended, and the
broker publishes ``offline`` itself (the last will) if the poller vanishes.

While the broker is away the readings wait in a bounded queue, oldest out
first when it is full (each one dropped is counted), and go out when the
broker is back.  At most :data:`WINDOW` messages are with the client
library at a time; it sends them again after a reconnection until the
broker has acknowledged each.

What keeps the broker away (not reached, the connection refused, lost) is
:meth:`MQTTOutput.problem`, which the poller tells at once, and once again
when the broker is back; a broker not reached after :data:`NOTICE` seconds
is a problem even before the client library gives up on its first attempt.
"""

from __future__ import annotations

import collections
import json
import os
import socket
import sys
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Deque, Optional, Sequence, Tuple
from urllib.parse import unquote, urlsplit

from .outputs import Output, OutputError, sound
from .readings import Reading

if TYPE_CHECKING:
    import paho.mqtt.client as mqtt_client

DEFAULT_PORT = 1883
DEFAULT_PREFIX = "pytavik"
LIMIT = 100_000       # readings waiting for the broker, at most
WINDOW = 1000         # messages handed to the client library and not yet acknowledged, at most
DRAIN = 5.0           # seconds the end of a run waits for the broker to take what waits
QOS = 1
KEEPALIVE = 30
NOTICE = 3.0          # seconds without the broker, at the start, before that is a problem
# Words in a refusal that mean the broker does not take the user and password.
CREDENTIALS = ("user name", "password", "not authorized", "authentication")


def parse_url(url: str) -> Tuple[str, int, str, Optional[str], Optional[str]]:
    """``mqtt://[USER[:PASSWORD]@]HOST[:PORT][/PREFIX]`` -> (host, port, prefix, user, password)."""
    parts = urlsplit(url)
    if parts.scheme != "mqtt":
        raise ValueError("%r: give mqtt://HOST[:PORT][/PREFIX]" % url)
    try:
        port = parts.port or DEFAULT_PORT
    except ValueError:
        raise ValueError("%r: the port must be a number from 1 to 65535" % url) from None
    if not parts.hostname:
        raise ValueError("%r names no host" % url)
    if parts.query or parts.fragment:
        raise ValueError("%r: a topic prefix cannot hold '?' or '#'" % url)
    prefix = unquote(parts.path).strip("/") or DEFAULT_PREFIX
    if "+" in prefix or "#" in prefix or "//" in prefix:
        raise ValueError("%r: the topic prefix %r holds a wildcard or an empty level" % (url, prefix))
    user = unquote(parts.username) if parts.username is not None else None
    password = unquote(parts.password) if parts.password is not None else None
    return parts.hostname, port, prefix, user, password


def payload(r: Reading) -> str:
    r = sound(r)
    return json.dumps({"time": round(r.time, 6), "value": r.value, "unit": r.unit, "status": r.status},
                      ensure_ascii=False)


class MQTTOutput(Output):
    """Readings published to the broker of ``url`` (see the module's text)."""

    name = "mqtt"

    def __init__(self, url: str, *, limit: int = LIMIT, window: int = WINDOW, drain: float = DRAIN,
                 on_event: Optional[Callable[[str], None]] = None, client_id: Optional[str] = None):
        try:
            import paho.mqtt.client as mqtt
            from paho.mqtt.enums import CallbackAPIVersion
        except ImportError:
            raise OutputError("--mqtt needs paho-mqtt: pip install 'pytavik[mqtt]'") from None
        try:
            host, port, prefix, user, password = parse_url(url)
        except ValueError as e:
            raise OutputError(str(e)) from None
        self.url = url
        self.prefix = prefix
        self.status_topic = prefix + "/status"
        self.window = window
        self.drain = drain
        self.on_event = on_event
        self._mqtt = mqtt
        self._backlog: Deque[Tuple[str, str]] = collections.deque(maxlen=limit)
        self._limit = limit
        self._lock = threading.Lock()
        self._published = 0
        self._acknowledged = 0
        self._dropped = 0
        self._connected = False
        self._closing = False
        self._trouble: Optional[str] = None      # what keeps the broker away, once known
        self._since = time.monotonic()           # without the broker since
        self._where = "%s:%d" % (host, port)
        client_id = client_id or "pytavik-poll-%s-%d" % (socket.gethostname(), os.getpid())
        client = mqtt.Client(CallbackAPIVersion.VERSION2, client_id=client_id, clean_session=True)
        if user is not None:
            client.username_pw_set(user, password)
        client.will_set(self.status_topic, "offline", qos=QOS, retain=True)
        client.reconnect_delay_set(1, 4)
        client.on_connect = self._on_connect
        client.on_connect_fail = self._on_connect_fail
        client.on_disconnect = self._on_disconnect
        client.on_publish = self._on_publish
        try:
            client.connect_async(host, port, keepalive=KEEPALIVE)
        except (OSError, ValueError) as e:
            raise OutputError("cannot reach the broker %s: %s" % (self._where, e)) from None
        client.loop_start()
        self._client: Optional["mqtt_client.Client"] = client

    # -- the client library's callbacks (its network thread) --------------

    def _event(self, text: str) -> None:
        if self.on_event is not None:
            self.on_event(text)

    def _away(self, text: str) -> None:
        """The broker cannot be had, for the reason ``text``: told once until it is back."""
        if self._trouble is None:
            self._event(text)
        self._trouble = text

    def _on_connect(self, client: Any, userdata: Any, flags: Any, reason: Any, properties: Any = None) -> None:
        if getattr(reason, "is_failure", False):
            words = str(reason)
            todo = "check the user and password in the URL" if any(w in words.lower() for w in CREDENTIALS) \
                else "check the broker's log"
            self._away("the broker %s refused the connection (%s): %s" % (self._where, words, todo))
            return
        self._connected = True
        with self._lock:
            self._published += 1   # its acknowledgement is counted with the readings'
        client.publish(self.status_topic, "online", qos=QOS, retain=True)
        if self._trouble is not None:
            self._trouble = None
            self._event("connected to the broker %s" % self._where)

    def _on_connect_fail(self, client: Any, userdata: Any) -> None:
        # Called by the client library inside its handler of the connection's
        # error: that error is the one being handled.
        error = sys.exc_info()[1]
        why = (getattr(error, "strerror", None) or str(error)) if error is not None else "no connection"
        self._away("cannot reach the broker %s (%s): check that it runs, and the host and port in the URL"
                   % (self._where, why))

    def _on_disconnect(self, client: Any, userdata: Any, flags: Any, reason: Any, properties: Any = None) -> None:
        was = self._connected
        self._connected = False
        if was and not self._closing:
            self._since = time.monotonic()
            self._away("lost the broker %s (%s)" % (self._where, reason))

    def _on_publish(self, client: Any, userdata: Any, mid: int, reason: Any = None, properties: Any = None) -> None:
        with self._lock:
            self._acknowledged += 1

    def problem(self) -> Optional[str]:
        if self._connected or self._client is None:
            return None
        trouble = self._trouble
        if trouble is None and time.monotonic() - self._since >= NOTICE:
            trouble = "cannot reach the broker %s yet: check that it runs, and the host and port in the URL" \
                % self._where
        return trouble

    def where(self) -> str:
        return "the broker %s" % self._where

    # -- the output ------------------------------------------------------

    @property
    def waiting(self) -> int:
        """Readings not yet acknowledged by the broker."""
        with self._lock:
            out = self._published - self._acknowledged
        return len(self._backlog) + max(0, out)

    def unsent(self) -> int:
        return self.waiting

    def write(self, readings: Sequence[Reading]) -> None:
        backlog, limit, prefix = self._backlog, self._limit, self.prefix
        for r in readings:
            if len(backlog) >= limit:
                self._dropped += 1
            backlog.append(("%s/%s/%s" % (prefix, r.device, r.point), payload(r)))
        self._pump()

    def _pump(self) -> None:
        """Hand the client library what it has room for, oldest first."""
        client = self._client
        if client is None:
            return
        backlog = self._backlog
        ok = (self._mqtt.MQTT_ERR_SUCCESS, self._mqtt.MQTT_ERR_NO_CONN)
        while backlog:
            with self._lock:
                if self._published - self._acknowledged >= self.window:
                    return
                self._published += 1   # counted first: its acknowledgement may come at once
            topic, body = backlog.popleft()
            info = client.publish(topic, body, qos=QOS, retain=True)
            if info.rc not in ok:
                with self._lock:
                    self._published -= 1
                self._dropped += 1

    def flush(self) -> None:
        self._pump()

    def dropped(self) -> Optional[int]:
        return self._dropped

    def close(self) -> None:
        """Send what waits (for up to ``drain`` seconds), publish ``offline``, disconnect."""
        client = self._client
        if client is None:
            return
        deadline = time.monotonic() + self.drain
        while self.waiting and time.monotonic() < deadline:
            self._pump()
            time.sleep(0.02)
        lost = self.waiting
        self._dropped += lost
        self._closing = True
        self._client = None
        if lost:
            self._event("the broker %s did not take the last %d reading%s: they are lost"
                        % (self._where, lost, "" if lost == 1 else "s"))
        try:
            if self._connected:
                info = client.publish(self.status_topic, "offline", qos=QOS, retain=True)
                info.wait_for_publish(max(0.5, deadline - time.monotonic()))
        except (RuntimeError, ValueError):
            pass   # the connection went meanwhile: the broker publishes the last will
        finally:
            client.disconnect()
            client.loop_stop()
