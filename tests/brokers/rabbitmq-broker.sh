#!/usr/bin/env bash
# Starts RabbitMQ (Debian's rabbitmq-server) with its MQTT and Web-MQTT plugins on free 127.0.0.1 ports, in
# a temporary folder of its own (its own node name, cookie and epmd port, so a system broker is not
# touched). Prints "PORTS <tcp> <ws>" once MQTT is served (WebSocket path /ws), and stops the node, its
# epmd and the folder when standard input closes.
set -euo pipefail

DIR=$(mktemp -d /tmp/brz-rabbitmq.XXXXXX)
read -r AMQP DIST MQTT WS EPMD < <(python3 -c '
import socket
held = [socket.socket() for _ in range(5)]
for s in held: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])')

cat > "$DIR/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$AMQP
loopback_users = none
mqtt.listeners.tcp.1 = 127.0.0.1:$MQTT
mqtt.allow_anonymous = true
web_mqtt.tcp.ip = 127.0.0.1
web_mqtt.tcp.port = $WS
CONF
echo "[rabbitmq_mqtt,rabbitmq_web_mqtt]." > "$DIR/enabled_plugins"

export HOME=$DIR ERL_EPMD_PORT=$EPMD RABBITMQ_DIST_PORT=$DIST RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
  RABBITMQ_NODE_PORT=$AMQP RABBITMQ_NODENAME="brz$$@localhost" RABBITMQ_CONFIG_FILE=$DIR/rabbitmq.conf \
  RABBITMQ_ENABLED_PLUGINS_FILE=$DIR/enabled_plugins RABBITMQ_MNESIA_BASE=$DIR/mnesia \
  RABBITMQ_LOG_BASE=$DIR/log RABBITMQ_PID_FILE=$DIR/pid

SERVER=
stop() {
  /usr/lib/rabbitmq/bin/rabbitmqctl -n "$RABBITMQ_NODENAME" stop >/dev/null 2>&1 || true
  # epmd refuses to end while the node is still registered: the node goes first (bounded).
  [ -n "$SERVER" ] && for _ in $(seq 1 60); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.5; done
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null || true
  for _ in $(seq 1 20); do epmd -port "$EPMD" -kill >/dev/null 2>&1 && break; sleep 0.5; done
  rm -rf "$DIR"
}
trap stop EXIT

/usr/lib/rabbitmq/bin/rabbitmq-server >"$DIR/server.log" 2>&1 &
SERVER=$!
# Erlang starts slowly on a busy machine: up to two minutes.
for _ in $(seq 1 240); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$MQTT") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$WS") 2>/dev/null; then
    echo "PORTS $MQTT $WS"
    cat >/dev/null  # until standard input closes
    exit 0
  fi
  sleep 0.5
done
echo "rabbitmq did not start:" >&2
tail -20 "$DIR/server.log" >&2
exit 1
