"""``pytavik poll --mqtt`` against a real Mosquitto broker: every reading
arrives, also across a restart of the broker; the messages are retained;
PREFIX/status says online, then offline, and the broker says offline for a
poller killed outright; readings wait in a bounded queue while the broker
is away, and the dropped ones are counted."""

import json
import signal
import threading
import time

import pytest

mqtt = pytest.importorskip("paho.mqtt.client", reason="the mqtt extra (paho-mqtt) is not installed")

from broker import MOSQUITTO, Mosquitto  # noqa: E402
from pytavik_tools import emulator  # noqa: E402
from pytavik_tools.poll import MQTTOutput, Reading  # noqa: E402
from polling import BUS, jsonl, lines_of, points_file, start, stop, wait_for  # noqa: E402

pytestmark = pytest.mark.skipif(not MOSQUITTO, reason="mosquitto is not installed (Debian: apt-get install mosquitto)")

POINTS = """\
[[device]]
name = "sensor"
address = 1
point = [{ name = "ticks", command = 0x18, kind = "word", every = 0.05 }]

[[device]]
name = "ghost"
address = 9
point = [{ name = "x", command = 0x10, kind = "byte", every = 0.5 }]
"""


class Subscriber:
    """A client that takes every message under ``topic`` at QoS 1.  With a
    ``name``, its session lives on in the broker while it is away (and
    across a restart of the broker), so nothing published meanwhile is lost."""

    def __init__(self, port, topic="pytavik/#", name=None):
        from paho.mqtt.enums import CallbackAPIVersion

        self.messages = []
        self.lock = threading.Lock()
        self.subscribed = threading.Event()
        self.client = mqtt.Client(CallbackAPIVersion.VERSION2, client_id=name or "",
                                  clean_session=name is None)
        self.client.on_message = self._message
        self.client.on_connect = lambda c, u, f, rc, p=None: c.subscribe(topic, qos=1)
        self.client.on_subscribe = lambda *a: self.subscribed.set()
        self.client.reconnect_delay_set(1, 2)
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        assert self.subscribed.wait(30), "the subscription was not acknowledged"

    def _message(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic, message.payload.decode(), message.retain))

    def taken(self):
        with self.lock:
            return list(self.messages)

    def readings(self):
        """(topic, reading) of every reading message, duplicates (QoS 1 may resend) left out."""
        seen = {}
        for topic, body, _ in self.taken():
            if not topic.endswith("/status"):
                r = json.loads(body)
                seen[(topic, r["time"])] = r
        return seen

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def broker():
    b = Mosquitto()
    yield b
    b.close()


def test_every_reading_arrives_also_across_a_broker_restart(broker, tmp_path):
    subscriber = Subscriber(broker.port, name="pytavik-test-subscriber")
    out = tmp_path / "r.jsonl"
    try:
        with emulator.running(BUS) as bus:
            path = points_file(tmp_path / "points.toml", POINTS, bus, timeout=0.2)
            proc = start(path, "--mqtt", broker.url + "/pytavik", "--jsonl", out)
            try:
                wait_for(lambda: len(subscriber.readings()) >= 20, what="20 readings from the broker")
                broker.stop()
                before = len(jsonl(out))
                lines_of(out, before + 30)             # read while the broker is away
                broker.start()
                after = len(jsonl(out))
                lines_of(out, after + 1)
                restarted = jsonl(out)[after]["time"]       # read once the broker was back
                wait_for(lambda: any(r["time"] >= restarted for r in subscriber.readings().values()),
                         what="readings after the restart")
            finally:
                code, _, err = stop(proc)
        assert code == 130, err
        assert "dropped" not in err, err
        assert "pytavik poll: mqtt: lost the broker 127.0.0.1:%d" % broker.port in err
        written = {("pytavik/%s/%s" % (r["device"], r["point"]), r["time"]): r for r in jsonl(out)}
        wait_for(lambda: set(subscriber.readings()) >= set(written), timeout=30, what="every reading from the broker")
        got = subscriber.readings()
        for key, r in written.items():
            assert got[key] == {"time": r["time"], "value": r["value"], "unit": r["unit"], "status": r["status"]}
        assert {r["status"] for k, r in got.items() if k[0] == "pytavik/ghost/x"} == {"DSC"}
        statuses = [body for topic, body, _ in subscriber.taken() if topic == "pytavik/status"]
        wait_for(lambda: [b for t, b, _ in subscriber.taken() if t == "pytavik/status"][-1:] == ["offline"],
                 what="offline at the end")
        assert statuses[0] == "online"
    finally:
        subscriber.close()
    # A subscriber that comes later gets the retained messages: the last
    # reading of every point, and the status.
    late = Subscriber(broker.port)
    try:
        wait_for(lambda: len({t for t, _, _ in late.taken()}) >= 3, what="the retained messages")
        retained = {topic: (body, flag) for topic, body, flag in late.taken()}
    finally:
        late.close()
    assert retained["pytavik/status"] == ("offline", True)
    last = {}
    for r in jsonl(out):
        last["pytavik/%s/%s" % (r["device"], r["point"])] = r
    for topic, r in last.items():
        body, flag = retained[topic]
        assert flag and json.loads(body)["time"] == r["time"]


def test_the_broker_says_offline_for_a_poller_killed_outright(broker, tmp_path):
    subscriber = Subscriber(broker.port, topic="plant/status")
    try:
        with emulator.running(BUS) as bus:
            path = points_file(tmp_path / "points.toml", POINTS, bus, timeout=0.2)
            proc = start(path, "--mqtt", broker.url + "/plant", "--db", tmp_path / "r.sqlite")
            try:
                wait_for(lambda: ("plant/status", "online", False) in subscriber.taken(), what="online")
                proc.send_signal(signal.SIGKILL)
                proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
        # The connection ended without a goodbye: the broker publishes the last will.
        wait_for(lambda: [b for _, b, _ in subscriber.taken()][-1:] == ["offline"], what="the last will")
    finally:
        subscriber.close()


def _reading(n):
    return Reading(1000.0 + n, "main", "sensor", "ticks", n, "", "ok")


def test_readings_wait_for_an_absent_broker_in_a_bounded_queue(broker):
    broker.stop()
    events = []
    output = MQTTOutput(broker.url + "/q", limit=10, drain=20.0, on_event=events.append)
    try:
        output.write([_reading(n) for n in range(25)])
        assert output.dropped() == 15              # the oldest went first
        assert output.waiting == 10
        broker.start()
        subscriber = Subscriber(broker.port, topic="q/#")
        try:
            wait_for(lambda: output.waiting == 0, what="the queue sent")
            wait_for(lambda: len(subscriber.taken()) >= 11, what="the status and the readings")
            values = sorted(json.loads(body)["value"] for topic, body, _ in subscriber.taken()
                            if topic == "q/sensor/ticks")
        finally:
            subscriber.close()
    finally:
        output.close()
    assert values == list(range(15, 25))
    assert output.dropped() == 15
    assert any(e.startswith("connected to the broker 127.0.0.1:%d" % broker.port) for e in events), events


def test_a_broker_that_never_comes_drops_what_waits_at_the_end(broker):
    broker.stop()
    output = MQTTOutput(broker.url, limit=100, drain=0.5)
    output.write([_reading(n) for n in range(5)])
    started = time.monotonic()
    output.close()                                  # bounded: it waits half a second, not forever
    assert time.monotonic() - started < 10
    assert output.dropped() == 5


@pytest.mark.parametrize("url, says", [
    ("http://host/x", "give mqtt://HOST[:PORT][/PREFIX]"),
    ("mqtt://", "names no host"),
    ("mqtt://host:99999/x", "the port must be a number"),
    ("mqtt://host/a/+/b", "wildcard"),
])
def test_urls_that_are_refused(url, says):
    from pytavik_tools.poll import OutputError

    with pytest.raises(OutputError) as e:
        MQTTOutput(url)
    assert says in str(e.value)
