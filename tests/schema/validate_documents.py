#!/usr/bin/env python3
"""Checks JSON documents of qmpost against their schemas (JSON Schema 2020-12).

    validate_documents.py SCHEMA_DIR DOCUMENT_DIR
        Every *.json file in DOCUMENT_DIR (each one document a run made) must
        name its schema by "document" and validate against
        SCHEMA_DIR/<document>.schema.json; each kind of document must be among
        them at least once, so a suite that stopped making one is noticed.
    validate_documents.py --self-test SCHEMA_DIR
        The schemas are valid 2020-12 schemas and reject documents that break
        the shared contract.
"""
import json
import pathlib
import sys

from jsonschema import Draft202012Validator, RefResolver

# Every document qmpost makes, by its "document" name.
KINDS = ["verify", "info", "mkflash", "checkpartition", "report", "error"]


def load_schemas(schema_dir):
    schemas = {}
    for path in sorted(pathlib.Path(schema_dir).glob("*.schema.json")):
        schema = json.loads(path.read_text())
        Draft202012Validator.check_schema(schema)
        schemas[path.name] = schema
    store = {s["$id"]: s for s in schemas.values()}
    return schemas, store


def validator_for(kind, schemas, store):
    name = kind + ".schema.json"
    if name not in schemas:
        return None
    schema = schemas[name]
    resolver = RefResolver(base_uri=schema["$id"], referrer=schema, store=store)
    return Draft202012Validator(schema, resolver=resolver)


def problems_of(doc, schemas, store):
    if not isinstance(doc, dict):
        return ["not a JSON object"]
    kind = doc.get("document")
    if not isinstance(kind, str):
        return ['no "document" naming the schema']
    validator = validator_for(kind, schemas, store)
    if validator is None:
        return [f'no schema for document "{kind}"']
    return [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
            for e in sorted(validator.iter_errors(doc), key=lambda e: list(map(str, e.absolute_path)))]


def validate_directory(schema_dir, document_dir):
    schemas, store = load_schemas(schema_dir)
    files = sorted(pathlib.Path(document_dir).glob("*.json")) if pathlib.Path(document_dir).is_dir() else []
    seen = {}
    failed = 0
    for path in files:
        text = path.read_text()
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as e:
            print(f"{path.name}: not one JSON document: {e}")
            failed += 1
            continue
        problems = problems_of(doc, schemas, store)
        if isinstance(doc, dict):
            seen[doc.get("document")] = seen.get(doc.get("document"), 0) + 1
        for p in problems[:10]:
            print(f"{path.name}: {p}")
        if problems:
            failed += 1
    missing = [k for k in KINDS if k not in seen]
    for k in missing:
        print(f'no "{k}" document was made by the suite')
    print(f"{len(files)} documents checked, {failed} invalid; by kind: "
          + ", ".join(f"{k} {n}" for k, n in sorted(seen.items(), key=lambda kv: str(kv[0]))))
    return 0 if failed == 0 and not missing and files else 1


def self_test(schema_dir):
    schemas, store = load_schemas(schema_dir)
    for kind in KINDS:
        if kind + ".schema.json" not in schemas:
            print(f"no schema for {kind}")
            return 1
    head = {"schema_version": 2, "qmpost_version": "1.0", "document": "checkpartition"}
    # Each must be refused by its schema.
    bad = {
        "no document name": {"schema_version": 2, "qmpost_version": "1.0"},
        "unknown document": dict(head, document="nonesuch"),
        "checkpartition without a verdict": dict(head, file="f", chip="qm510", verdict="PASS", failed=[],
                                                  entries=[], checks=[]),
        "check without id": dict(head, file="f", chip="qm510", passed=True, verdict="PASS", failed=[],
                                 entries=[], checks=[{"status": "pass", "entry": "boot2"}]),
        "unknown check status": dict(head, file="f", chip="qm510", passed=True, verdict="PASS", failed=[],
                                     entries=[], checks=[{"id": "image_hash", "status": "ok", "entry": "boot2"}]),
        "verify without schema_version": {"qmpost_version": "1.0", "document": "verify", "passed": True},
        "report without checks": {"schema_version": 2, "qmpost_version": "1.0", "document": "report",
                                  "passed": True},
    }
    failed = 0
    for what, doc in bad.items():
        if not problems_of(doc, schemas, store):
            print(f"accepted a bad document: {what}")
            failed += 1
    print(f"{len(schemas)} schemas valid; {len(bad) - failed} of {len(bad)} bad documents refused")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) == 3:
        return validate_directory(argv[1], argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
