#!/usr/bin/env bash
# Starts ejabberd (Debian's package) with its MQTT module on free 127.0.0.1 ports, in a temporary folder of
# its own (own node name, spool and epmd port, so a system ejabberd is not touched), with the user
# brz@localhost (password brzpass). Prints "PORTS <tcp> <ws>" once MQTT is served (WebSocket path /mqtt),
# and stops the node, its epmd and the folder when standard input closes.
set -euo pipefail

DIR=$(mktemp -d /tmp/brz-ejabberd.XXXXXX)
read -r MQTT WS EPMD < <(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])')

cat > "$DIR/ejabberd.yml" <<CONF
loglevel: warning
hosts:
  - localhost
auth_method: [internal]
listen:
  -
    port: $MQTT
    ip: "127.0.0.1"
    module: mod_mqtt
  -
    port: $WS
    ip: "127.0.0.1"
    module: ejabberd_http
    request_handlers:
      /mqtt: mod_mqtt
modules:
  mod_mqtt:
    access_publish:
      "#":
        - allow
    access_subscribe:
      "#":
        - allow
CONF
touch "$DIR/ejabberdctl.cfg"
mkdir "$DIR/spool" "$DIR/logs"
# ejabberdctl run as root runs the node as the package's user.
if [ "$(id -u)" = 0 ]; then chown -R ejabberd: "$DIR"; fi

export ERL_EPMD_PORT=$EPMD
NODE="brz$$@localhost"
ctl() {
  /usr/sbin/ejabberdctl --config "$DIR/ejabberd.yml" --ctl-config "$DIR/ejabberdctl.cfg" --spool "$DIR/spool" \
    --logs "$DIR/logs" --node "$NODE" "$@"
}
SERVER=
stop() {
  ctl stop >/dev/null 2>&1 || true
  ctl stopped >/dev/null 2>&1 || true
  # epmd refuses to end while the node is still registered: the node goes first (bounded).
  [ -n "$SERVER" ] && for _ in $(seq 1 60); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.5; done
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null || true
  for _ in $(seq 1 20); do epmd -port "$EPMD" -kill >/dev/null 2>&1 && break; sleep 0.5; done
  rm -rf "$DIR"
}
trap stop EXIT

ctl foreground >"$DIR/server.log" 2>&1 &
SERVER=$!
for _ in $(seq 1 240); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$MQTT") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$WS") 2>/dev/null; then
    ctl register brz localhost brzpass >/dev/null
    echo "PORTS $MQTT $WS"
    cat >/dev/null  # until standard input closes
    exit 0
  fi
  sleep 0.5
done
echo "ejabberd did not start:" >&2
tail -20 "$DIR/server.log" >&2
exit 1
