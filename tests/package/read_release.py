"""Reads, from one release's Packages index, the version each named package has there,
directly or through another package's Provides, as the entries of releases.json.

    python3 read_release.py Packages NAME...

Prints a JSON object {NAME: {"version": V} or {"version": V, "provided_by": PACKAGE}};
a name the index has in neither way is left out (the package test then fails on it).
"""

import json
import re
import sys


def paragraphs(path):
    with open(path, encoding="utf-8") as index:
        for paragraph in index.read().split("\n\n"):
            fields = dict(re.findall(r"^([\w-]+): (.*)$", paragraph, re.M))
            if "Package" in fields:
                yield fields


def main(index, names):
    wanted = set(names)
    found = {}
    for fields in paragraphs(index):
        if fields["Package"] in wanted:
            found[fields["Package"]] = {"version": fields["Version"]}
    for fields in paragraphs(index):
        for provided in filter(None, (p.strip() for p in fields.get("Provides", "").split(","))):
            m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]+)(?:\s*\(=\s*(\S+)\))?", provided)
            if m and m[1] in wanted and m[1] not in found:
                # An unversioned Provides meets no versioned Depends.
                found[m[1]] = {"version": m[2], "provided_by": fields["Package"]}
    json.dump(dict(sorted(found.items())), sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
