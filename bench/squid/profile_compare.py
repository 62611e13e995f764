#!/usr/bin/env python3
"""Compares callgrind profiles of Squid's main thread per request: its total, the functions
whose self cost per request differs most from the configuration before it in the list, and
the module's own functions with what they call.

    profile_compare.py REQUESTS NAME SHORT LONG [NAME SHORT LONG ...]

SHORT and LONG are the main thread's callgrind files of two runs that differ only by
REQUESTS requests; their difference is those requests' cost. Instruction counts are exact
for a given binary and input, so a difference of a few hundred per request is real, not
noise."""
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(?:\*\s+)?(.*?)(?:\s+\[[^]]*\])?$")


def costs(dump, inclusive):
    out = subprocess.run(
        ["callgrind_annotate", f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100",
         "--auto=no", dump],
        check=True, capture_output=True, text=True).stdout
    total = None
    functions = {}
    for line in out.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        value = int(match.group(1).replace(",", ""))
        # Calls are counted in the name ("f() (440x)"): the same function in both runs.
        name = re.sub(r"\s+\([\d,]+x\)$", "", match.group(2))
        if name.startswith("PROGRAM TOTALS"):
            total = value
            continue
        # Strip the file: a function is the same wherever its object was built.
        name = name.split(":", 1)[1] if ":" in name else name
        functions[name] = functions.get(name, 0) + value
    if total is None:
        total = sum(functions.values()) if not inclusive else 0
    return total, functions


def per_request(short, long, requests, inclusive):
    short_total, short_costs = costs(short, inclusive)
    long_total, long_costs = costs(long, inclusive)
    keys = set(short_costs) | set(long_costs)
    return ((long_total - short_total) / requests,
            {k: (long_costs.get(k, 0) - short_costs.get(k, 0)) / requests for k in keys})


def main():
    requests = int(sys.argv[1])
    runs = list(zip(sys.argv[2::3], sys.argv[3::3], sys.argv[4::3]))
    previous = None
    for name, short, long in runs:
        total, self_costs = per_request(short, long, requests, False)
        if previous is None:
            print(f"  {name}: {total:,.0f}")
        else:
            base_name, base_total, base_self = previous
            print(f"  {name}: {total:,.0f} ({total - base_total:+,.0f} against {base_name})")
            print(f"    largest differences in self cost ({name} - {base_name}):")
            keys = set(base_self) | set(self_costs)
            delta = sorted(keys, key=lambda k: -abs(self_costs.get(k, 0) - base_self.get(k, 0)))
            for key in delta[:25]:
                d = self_costs.get(key, 0) - base_self.get(key, 0)
                if abs(d) < 20:
                    break
                print(f"      {d:+9,.0f}  {key[:130]}")
            _, incl = per_request(short, long, requests, True)
            own = sorted((k for k in incl if re.match(r"(Adapter|\(anonymous namespace\))::", k)
                          and incl[k] >= 20), key=lambda k: -incl[k])
            if own:
                print(f"    the module's own functions, inclusive ({name}):")
                for key in own[:20]:
                    print(f"      {incl[key]:9,.0f}  {key[:130]}")
        previous = (name, total, self_costs)


main()
