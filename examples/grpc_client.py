#!/usr/bin/python3
"""A small gRPC client of master.TorvaneMaster, in the protobuf JSON mapping.

It calls any method by name with a JSON request and prints the JSON reply, so
it needs only the message modules that protoc writes from the schema:

    mkdir -p var/py && protoc -I . -I proto --python_out=var/py proto/master/master.proto proto/master/message.proto buf/validate/validate.proto
    examples/grpc_client.py GetMasterVersion

    examples/grpc_client.py sign-in admin var/admin-password   # prints "accessToken", "refreshToken"
    export TORVANE_TOKEN=<the accessToken>                      # sent as "authorization"
    examples/grpc_client.py UserInfo
    examples/grpc_client.py EventRuleList '{"page":{"page":1,"pageSize":5}}'

Debian's python3 with python3-grpcio and python3-protobuf (scripts/install-deps.sh).
A request of "-" is read from standard input. Errors go to standard error with
the gRPC status; the exit code is 1 then, 2 for bad usage.
"""

import argparse
import json
import os
import sys


def load_schema(stubs):
    sys.path.insert(0, stubs)
    try:
        from google.protobuf import json_format, symbol_database
        from proto.master import master_pb2
    except ImportError as e:
        sys.exit(f"grpc_client: cannot load the schema modules from {stubs} ({e}); write them with\n"
                 "  mkdir -p var/py && protoc -I . -I proto --python_out=var/py proto/master/master.proto proto/master/message.proto "
                 "buf/validate/validate.proto")
    return master_pb2.DESCRIPTOR.services_by_name["TorvaneMaster"], symbol_database.Default(), json_format


def call(channel, service, symbols, json_format, method, request_json, token):
    import grpc
    m = service.methods_by_name.get(method)
    if m is None:
        sys.exit(f"grpc_client: master.TorvaneMaster has no method {method!r}")
    request_type = symbols.GetSymbol(m.input_type.full_name)
    reply_type = symbols.GetSymbol(m.output_type.full_name)
    try:
        request = json_format.Parse(request_json or "{}", request_type())
    except json_format.ParseError as e:
        print(f"grpc_client: {method}: the request is not a {m.input_type.full_name}: {e}", file=sys.stderr)
        sys.exit(2)
    stub = channel.unary_unary(f"/master.TorvaneMaster/{method}", request_serializer=request_type.SerializeToString,
                               response_deserializer=reply_type.FromString)
    metadata = [("authorization", token)] if token else []
    try:
        return stub(request, metadata=metadata, timeout=30)
    except grpc.RpcError as e:
        print(f"grpc_client: {method}: {e.code().name}: {e.details()}", file=sys.stderr)
        sys.exit(1)


def main():
    p = argparse.ArgumentParser(description="Calls master.TorvaneMaster methods with JSON requests.")
    p.add_argument("--addr", default=os.environ.get("TORVANE_GRPC", "localhost:9069"),
                   help="the gRPC address (TORVANE_GRPC; default localhost:9069)")
    p.add_argument("--stubs", default="var/py", help="where protoc wrote the schema modules (default var/py)")
    p.add_argument("method", help='a method name, or "sign-in" USER PASSWORD_FILE')
    p.add_argument("args", nargs="*", help="the request as JSON (default {}; - reads standard input)")
    a = p.parse_args()

    try:
        import grpc
    except ImportError:
        sys.exit("grpc_client: no grpc module: run it with Debian's /usr/bin/python3 and python3-grpcio")
    service, symbols, json_format = load_schema(a.stubs)
    channel = grpc.insecure_channel(a.addr)
    token = os.environ.get("TORVANE_TOKEN", "")

    if a.method == "sign-in":
        if len(a.args) != 2:
            p.error("sign-in takes USER PASSWORD_FILE")
        with open(a.args[1], encoding="utf-8") as f:
            password = f.read().rstrip("\r\n")
        flow = call(channel, service, symbols, json_format, "AuthFlowInit",
                    json.dumps({"method": "LOGIN_METHOD_USERNAME_PASSWORD", "username": a.args[0]}), "")
        done = call(channel, service, symbols, json_format, "AuthFlowVerify",
                    json.dumps({"flowToken": flow.flow_token, "password": password}), "")
        print(json_format.MessageToJson(done))
        if not done.access_token:
            sys.exit("grpc_client: the sign-in is not finished (a second factor?)")
        return

    if len(a.args) > 1:
        p.error("one request at most")
    request = a.args[0] if a.args else "{}"
    if request == "-":
        request = sys.stdin.read()
    reply = call(channel, service, symbols, json_format, a.method, request, token)
    print(json_format.MessageToJson(reply))


if __name__ == "__main__":
    main()
