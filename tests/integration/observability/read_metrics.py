#!/usr/bin/env python3
"""Reads a /metrics page on standard input with prometheus_client's text-format parser and
prints one sample per line: name, labels sorted (k=v, comma-separated, in braces) and
value. A page the parser rejects ends the script with status 1."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main() -> int:
    try:
        families = list(text_string_to_metric_families(sys.stdin.read()))
    except Exception as error:  # the parser raises ValueError and others on a bad page
        print(f"unparsable page: {error}", file=sys.stderr)
        return 1
    for family in families:
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {sample.value!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
