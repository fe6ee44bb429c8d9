#!/usr/bin/python3
"""Checks messages of the subject vuvud-uvadure against their schemas.

Usage: check.py FILE, where FILE holds a JSON array of payloads, each a
string (the payload's bytes as UTF-8). An empty payload is the one the
crawler sends when a record cannot be encoded, and passes. Prints one line
for each payload that fails, and exits 1 when any does; 0 otherwise.

check.py --examples checks the examples of asyncapi.yaml the same way, each
against its own message's schema as well.

Needs Debian's python3-jsonschema (and python3-yaml for --examples).
"""
import json
import pathlib
import sys

import jsonschema

HERE = pathlib.Path(__file__).resolve().parent


def strict_loads(text):
    """JSON as the subject carries it: no NaN or infinity, no repeated key."""
    def no_constant(name):
        raise ValueError("not JSON: " + name)

    def no_repeats(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("a key repeated in an object")
        return dict(pairs)

    return json.loads(text, parse_constant=no_constant, object_pairs_hook=no_repeats)


def validator():
    store = {}
    for path in HERE.glob("*.schema.json"):
        schema = json.loads(path.read_text())
        store[schema["$id"]] = schema
        store[path.as_uri()] = schema
    top = store["message.schema.json"]
    resolver = jsonschema.RefResolver(base_uri=(HERE / "message.schema.json").as_uri(),
                                      referrer=top, store=store)
    return jsonschema.Draft7Validator(top, resolver=resolver,
                                      format_checker=jsonschema.FormatChecker())


def examples(check):
    """The examples of asyncapi.yaml as payloads; 1 when one fails its own schema."""
    import yaml

    doc = yaml.safe_load((HERE / "asyncapi.yaml").read_text())
    payloads, failed = [], 0
    for name, message in doc["components"]["messages"].items():
        ref = message["payload"]["schema"]["$ref"].removeprefix("./")
        with check.resolver.resolving(ref) as schema:
            own = jsonschema.Draft7Validator(schema, resolver=check.resolver)
            for example in message.get("examples", []):
                for e in own.iter_errors(example["payload"]):
                    print(f"example {name}/{example['name']}: {e.message}")
                    failed = 1
                payloads.append(json.dumps(example["payload"], separators=(",", ":")))
    if not payloads:
        print("asyncapi.yaml has no examples")
        failed = 1
    return payloads, failed


def main():
    check = validator()
    failed = 0
    if sys.argv[1] == "--examples":
        payloads, failed = examples(check)
    else:
        payloads = json.loads(pathlib.Path(sys.argv[1]).read_text())
    for i, payload in enumerate(payloads):
        if payload == "":
            continue
        try:
            message = strict_loads(payload)
        except ValueError as e:
            print(f"payload {i}: {e}: {payload!r}")
            failed += 1
            continue
        errors = sorted(check.iter_errors(message), key=lambda e: list(e.absolute_path))
        # For a message of a known kind, the errors of that kind's schema.
        kinds = {"add new institution": "first-sighting.schema.json",
                 "change registered": "change.schema.json"}
        kind = message.get("message") if isinstance(message, dict) else None
        if errors and kind in kinds:
            with check.resolver.resolving(kinds[kind]) as schema:
                errors = list(jsonschema.Draft7Validator(
                    schema, resolver=check.resolver,
                    format_checker=jsonschema.FormatChecker()).iter_errors(message)) or errors
        for e in errors:
            where = "/".join(str(p) for p in e.absolute_path) or "(the message)"
            print(f"payload {i}: {where}: {e.message}: {payload}")
        failed += bool(errors)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
