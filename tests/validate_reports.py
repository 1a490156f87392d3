#!/usr/bin/env python3
"""Checks socsim's JSON reports against docs/report.schema.json.

Usage: validate_reports.py SCHEMA SOCSIM PLATFORMS_DIR

Boots every platform file below PLATFORMS_DIR but those in long/ on both engines, each with
--json --trace, and validates each report.
Then checks that the schema refuses reports that are wrong in a way the writer never is, so
that a schema that accepts everything fails here too.
"""
import concurrent.futures
import copy
import json
import pathlib
import subprocess
import sys

import jsonschema


def boot(socsim, args):
    run = subprocess.run([socsim, "--json", "--trace", "--quiet", *args], capture_output=True,
                         text=True, errors="replace", timeout=300)
    # 0: the boot ran to its end; 1: it was stopped, and its report says so.
    if run.returncode not in (0, 1):
        return None, f"exit status {run.returncode}: {run.stderr.strip()}"
    try:
        return json.loads(run.stdout), None
    except json.JSONDecodeError as e:
        return None, f"not JSON: {e}"


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    schema_path, socsim, platforms = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    schema = json.loads(pathlib.Path(schema_path).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    files = sorted(p for p in platforms.rglob("*.toml")
                   if "long" not in p.relative_to(platforms).parts[:-1])
    runs = [(str(p.relative_to(platforms)) + f" ({engine})", ["--engine", engine, str(p)])
            for p in files for engine in ("host", "emulated")]
    failures = []
    reports = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        booted = pool.map(lambda r: boot(socsim, r[1]), runs)
        for (name, _), (report, error) in zip(runs, booted):
            if error:
                failures.append(f"{name}: {error}")
                continue
            reports[name] = report
            errors = sorted(validator.iter_errors(report), key=lambda e: list(e.absolute_path))
            for e in errors[:5]:
                where = "/".join(str(p) for p in e.absolute_path) or "(the report)"
                failures.append(f"{name}: {where}: {e.message}")
    if not any("(emulated)" in n for n in reports) or len(reports) < 2:
        failures.append("too few reports were validated")

    # Reports the schema must refuse, made from a real one.
    base = reports.get("default.toml (host)")
    if base is None:
        failures.append("default.toml: no report to spoil")
    else:
        def first_entry(r, kind):
            return next(e for e in r["trace"] if e["kind"] == kind)

        def folded(r):
            return next(e for e in r["trace"] if "pauses" in e)

        spoils = {
            "a number as text": lambda r: r.__setitem__("virtual_time_ns", "100"),
            "a verdict of no known result": lambda r: r["verdict"].__setitem__("result", "fine"),
            "a member the writer does not write": lambda r: r.__setitem__("extra", 1),
            "a trace entry of no known kind": lambda r: r["trace"][0].__setitem__("kind", "dma"),
            "a negative address": lambda r: r["trace"][0].__setitem__("address", -1),
            "a run without its last time": lambda r: folded(r).pop("last_time_ns"),
            "a last reading without pauses": lambda r: folded(r).pop("pauses"),
            "a service call on a marker": lambda r: first_entry(r, "marker").__setitem__(
                "service", {"name": "x", "arguments": {}, "results": {}}),
            "a missing entry status": lambda r: r.pop("entry_status"),
        }
        for what, spoil in spoils.items():
            report = copy.deepcopy(base)
            spoil(report)
            if validator.is_valid(report):
                failures.append(f"the schema accepts a report with {what}")

    for f in failures:
        print(f, file=sys.stderr)
    print(f"{len(reports)} reports validated, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
