#!/usr/bin/env bash
# The README's first walk against a running host: sign in, switch the active
# root and call one operation of each served family, over REST with curl and
# over gRPC with examples/grpc_client.py; then the mirror loop through the
# console. Each command is printed before it runs; any error ends the walk.
#   bash tests/walk/walk.sh          # against `make run` on its defaults
# Settings (environment): WEB (127.0.0.1:8080), GRPC (localhost:9069),
# PASSWORD_FILE (var/admin-password), DATA (var), STUBS (var/py), HOST_BIN
# (build/bin/torvane-host). Needs curl, jq, protoc and Debian's python3-grpcio.
set -euo pipefail
cd "$(dirname "$0")/../.."
WEB=${WEB:-127.0.0.1:8080}
GRPC=${GRPC:-localhost:9069}
PASSWORD_FILE=${PASSWORD_FILE:-var/admin-password}
DATA=${DATA:-var}
STUBS=${STUBS:-var/py}
HOST_BIN=${HOST_BIN:-build/bin/torvane-host}

# Tokens are shown as "…".
step() { printf '+ %s\n' "$*" | sed -E 's/eyJ[A-Za-z0-9._-]+/…/g' >&2; }

# One REST call: prints the command and a short reply; fails on an error envelope.
rest() {
  local verb=$1 path=$2 body=${3:-}
  step "curl -s -X$verb $WEB$path -H 'x-auth-token: …'${body:+ -d '$body'}"
  local reply
  reply=$(curl -sS -X"$verb" "$WEB$path" ${TOKEN:+-H "x-auth-token: $TOKEN"} ${body:+-d "$body"})
  if [ "$(jq -r '.errCode' <<<"$reply")" != "" ]; then
    echo "error reply: $reply" >&2
    return 1
  fi
  printf '  %s\n' "${reply:0:160}" | sed -E 's/eyJ[A-Za-z0-9._-]+/…/g' >&2
  REPLY=$reply
}

now=$(($(date +%s) * 1000))
day_ago=$((now - 86400000))
range="\"startTime\":\"$day_ago\",\"endTime\":\"$now\""
# The seed's log records lie in January 2026; a log query spans at most 31 days.
january="\"startTime\":\"1767225600000\",\"endTime\":\"1769904000000\""

echo "== REST on $WEB" >&2
TOKEN=
rest POST /user/auth/flow/init '{"method":"username_password","username":"admin"}'
flow=$(jq -r .resp.flowToken <<<"$REPLY")
step "jq -cn --arg f \"\$flow\" --rawfile p $PASSWORD_FILE '{flowToken: \$f, password: \$p}' | curl -s -XPOST $WEB/user/auth/flow/verify -d @-"
REPLY=$(jq -cn --arg f "$flow" --rawfile p "$PASSWORD_FILE" '{flowToken: $f, password: $p}' |
        curl -sS -XPOST "$WEB/user/auth/flow/verify" -d @-)
TOKEN=$(jq -r .resp.accessToken <<<"$REPLY")
refresh=$(jq -r .resp.refreshToken <<<"$REPLY")
[ -n "$TOKEN" ] && [ "$TOKEN" != null ] || { echo "no access token: $REPLY" >&2; exit 1; }
rest GET /config
rest GET /user/info
rest GET /network-scope/roots
rest POST /network-scope/active "{\"rootId\":\"net-branch\",\"accessToken\":\"$TOKEN\",\"refreshToken\":\"$refresh\"}"
TOKEN=$(jq -r .resp.tokens.accessToken <<<"$REPLY")
refresh=$(jq -r .resp.tokens.refreshToken <<<"$REPLY")
rest GET /user/info
[ "$(jq -r .resp.activeRootId <<<"$REPLY")" = net-branch ] || { echo "the active root did not change" >&2; exit 1; }
rest POST /network-scope/active "{\"rootId\":\"net-hq\",\"accessToken\":\"$TOKEN\",\"refreshToken\":\"$refresh\"}"
TOKEN=$(jq -r .resp.tokens.accessToken <<<"$REPLY")
rest GET /event/rules '{}'
rest GET /event/incidents '{}'
rest GET /alert-response/notify/rule '{}'
rest GET /alert-response/contact-group '{}'
rest GET /alert-response/deliveries "{$range}"
rest GET /log/audit/records "{$range}"
rest GET /log/query "{$january}"
rest GET /log/parsers
rest GET /scan/results '{}'
rest GET /sa/overview '{}'

echo "== gRPC on $GRPC" >&2
G=(examples/grpc_client.py --addr "$GRPC" --stubs "$STUBS")
if [ ! -e "$STUBS/proto/master/master_pb2.py" ]; then
  step "mkdir -p $STUBS && protoc -I . -I proto --python_out=$STUBS proto/master/master.proto proto/master/message.proto buf/validate/validate.proto"
  mkdir -p "$STUBS"
  protoc -I . -I proto --python_out="$STUBS" proto/master/master.proto proto/master/message.proto buf/validate/validate.proto
fi
grpc() {
  step "examples/grpc_client.py $*"
  local reply
  reply=$("${G[@]}" "$@")
  printf '  %s\n' "$(tr -d '\n ' <<<"$reply" | cut -c1-160)" | sed -E 's/eyJ[A-Za-z0-9._-]+/…/g' >&2
  REPLY=$reply
}
grpc GetMasterVersion
grpc sign-in admin "$PASSWORD_FILE"
export TORVANE_TOKEN
TORVANE_TOKEN=$(jq -r .accessToken <<<"$REPLY")
refresh=$(jq -r .refreshToken <<<"$REPLY")
grpc UserInfo
grpc NetworkScopeSetActive "{\"rootId\":\"net-branch\",\"accessToken\":\"$TORVANE_TOKEN\",\"refreshToken\":\"$refresh\"}"
TORVANE_TOKEN=$(jq -r .tokens.accessToken <<<"$REPLY")
grpc CurrentUser
grpc EventRuleList
grpc EventIncidentList
grpc NotifyRuleList
grpc ContactGroupList
grpc DeliveryList "{$range}"
grpc AuditQuery "{$range}"
grpc LogQuery "{$january}"
grpc LogParserList
grpc ScanResultList
grpc SituationOverview

echo "== the console (mirror reconcile)" >&2
step "$HOST_BIN ctl --data $DATA reconcile"
"$HOST_BIN" ctl --data "$DATA" reconcile
step "$HOST_BIN ctl --data $DATA node-config node-lab-1"
"$HOST_BIN" ctl --data "$DATA" node-config node-lab-1 | head -c 300
echo
echo "walk done" >&2
