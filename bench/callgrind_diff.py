"""Per-call instruction counts by function, from two callgrind runs of the same
loop with N1 and N2 calls: (count in run 2 - count in run 1) / (N2 - N1), so
that start-up drops out.

    python3 bench/callgrind_diff.py FILE1 N1 FILE2 N2 [--top K]

Prints the instructions per call in all, then the functions by inclusive and
by self count per call.  Uses callgrind_annotate.
"""

import argparse
import re
import subprocess

LINE = re.compile(r"^\s*([\d,]+)\s+\([\s\d.]+%\)\s+(.*)$")


def counts(path, inclusive):
    args = ["callgrind_annotate", "--threshold=100", "--auto=no"]
    if inclusive:
        args.append("--inclusive=yes")
    out = subprocess.run(args + [path], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            name = re.sub(r"^\S*/", "", m.group(2))           # drop the source path
            name = re.sub(r"\s+\[[^\]]*\]$", "", name)         # and the object file
            found[name] = found.get(name, 0) + int(m.group(1).replace(",", ""))
    return found


def per_call(file1, n1, file2, n2, inclusive):
    a, b = counts(file1, inclusive), counts(file2, inclusive)
    return {k: (b.get(k, 0) - a.get(k, 0)) / (n2 - n1) for k in b}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file1")
    ap.add_argument("n1", type=int)
    ap.add_argument("file2")
    ap.add_argument("n2", type=int)
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()
    incl = per_call(args.file1, args.n1, args.file2, args.n2, True)
    total = incl.pop("PROGRAM TOTALS", 0)
    print("%.0f instructions per call" % total)
    for title, table in (("inclusive", incl),
                         ("self", per_call(args.file1, args.n1, args.file2, args.n2, False))):
        table.pop("PROGRAM TOTALS", None)
        print("-- %s, per call" % title)
        for name, v in sorted(table.items(), key=lambda kv: -kv[1])[: args.top]:
            if v >= 1:
                print("%8.0f %5.1f%%  %s" % (v, 100 * v / total, name[:150]))


if __name__ == "__main__":
    main()
