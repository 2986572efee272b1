"""Locust users that are MQTT publishers (paho-mqtt), for bench/fleet_compare.py.

Each user connects once, then publishes one QoS 0 message of FLEET_SIZE bytes to
FLEET_TOPIC/<user number> every FLEET_INTERVAL seconds (constant pacing), FLEET_COUNT messages in all,
and then stays connected and idle until the run ends.
The broker is FLEET_HOST:FLEET_PORT. Every publish is reported to Locust's statistics.
"""
import itertools
import os
import time

import paho.mqtt.client as mqtt
from locust import User, constant_pacing, events, task

HOST = os.environ.get("FLEET_HOST", "127.0.0.1")
PORT = int(os.environ.get("FLEET_PORT", "1883"))
TOPIC = os.environ.get("FLEET_TOPIC", "fleetcmp/locust")
SIZE = int(os.environ.get("FLEET_SIZE", "32"))
INTERVAL = float(os.environ.get("FLEET_INTERVAL", "0.2"))
COUNT = int(os.environ.get("FLEET_COUNT", "100"))
PAYLOAD = b"x" * SIZE
NUMBERS = itertools.count(1)


class MQTTPublisher(User):
    wait_time = constant_pacing(INTERVAL)

    def on_start(self):
        self.number = next(NUMBERS)
        self.topic = "%s/%d" % (TOPIC, self.number)
        self.left = COUNT
        self.client = mqtt.Client(client_id="locust-%d-%d" % (os.getpid(), self.number), clean_session=True)
        started = time.perf_counter()
        self.client.connect(HOST, PORT, keepalive=60)
        self.client.loop_start()
        events.request.fire(request_type="MQTT", name="connect", response_time=(time.perf_counter() - started) * 1000,
                            response_length=0, exception=None, context={})

    @task
    def publish(self):
        if self.left <= 0:
            return
        self.left -= 1
        started = time.perf_counter()
        info = self.client.publish(self.topic, PAYLOAD, qos=0)
        failure = None if info.rc == mqtt.MQTT_ERR_SUCCESS else RuntimeError(mqtt.error_string(info.rc))
        events.request.fire(request_type="MQTT", name="publish", response_time=(time.perf_counter() - started) * 1000,
                            response_length=SIZE, exception=failure, context={})

    def on_stop(self):
        self.client.loop_stop()
        self.client.disconnect()
