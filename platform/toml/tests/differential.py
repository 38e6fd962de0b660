#!/usr/bin/env python3
"""Compares our TOML reader with Python's tomllib over a corpus of documents.

usage: differential.py DUMP_TOOL CORPUS_DIR

Corpus folders:
  valid/         both readers accept; trees (key order included) are equal and
                 every span our reader reports indexes the source exactly
  invalid/       both readers refuse
  beyond_1_0/    TOML 1.1 forms: we accept, tomllib (TOML 1.0) refuses; our tree
                 equals the tree in the .json file of the same name
  out_of_range/  numbers TOML requires a reader to refuse when it cannot keep
                 them exactly; tomllib reads them anyway, we refuse
Prints one line per failure and a closing "N passed, N failed" line.
"""

import datetime
import json
import math
import pathlib
import subprocess
import sys
import tomllib


def run_dump(tool, paths):
    """Our reader's view of each file, in one run of the dump tool."""
    result = subprocess.run([tool, *map(str, paths)], capture_output=True, check=True)
    return [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]


def tomllib_load(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        return None


def parse_ours_datetime(kind, text):
    if kind == "date-local":
        return datetime.date.fromisoformat(text)
    if kind == "time-local":
        return datetime.time.fromisoformat(text)
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def same_datetime(theirs, kind, text):
    ours = parse_ours_datetime(kind, text)
    if kind == "datetime":
        return (isinstance(theirs, datetime.datetime) and theirs.tzinfo is not None
                and theirs.replace(tzinfo=None) == ours.replace(tzinfo=None)
                and theirs.utcoffset() == ours.utcoffset())
    if kind == "datetime-local":
        return isinstance(theirs, datetime.datetime) and theirs.tzinfo is None and theirs == ours
    if kind == "date-local":
        return type(theirs) is datetime.date and theirs == ours
    return isinstance(theirs, datetime.time) and theirs == ours


def same(theirs, ours, where):
    """Returns None when equal, else a description of the first difference."""
    if isinstance(ours, dict) and "type" in ours and "value" in ours and isinstance(ours["value"], str) \
            and len(ours) == 2 and ours["type"] in SCALAR_TYPES:
        kind, text = ours["type"], ours["value"]
        ok = False
        if kind == "string":
            ok = isinstance(theirs, str) and theirs == text
        elif kind == "integer":
            ok = type(theirs) is int and theirs == int(text)
        elif kind == "float":
            if isinstance(theirs, float):
                mine = float(text)
                ok = (math.isnan(theirs) and math.isnan(mine)) or \
                    (theirs == mine and math.copysign(1, theirs) == math.copysign(1, mine))
        elif kind == "bool":
            ok = type(theirs) is bool and theirs == (text == "true")
        else:
            ok = same_datetime(theirs, kind, text)
        return None if ok else f"{where}: tomllib {theirs!r}, ours {ours!r}"
    if isinstance(ours, dict):
        if not isinstance(theirs, dict):
            return f"{where}: tomllib {theirs!r}, ours a table"
        if list(theirs.keys()) != list(ours.keys()):
            return f"{where}: keys tomllib {list(theirs.keys())}, ours {list(ours.keys())}"
        for key in ours:
            diff = same(theirs[key], ours[key], f"{where}.{key}")
            if diff:
                return diff
        return None
    if isinstance(ours, list):
        if not isinstance(theirs, list) or len(theirs) != len(ours):
            return f"{where}: tomllib {theirs!r}, ours a list of {len(ours)}"
        for i, (a, b) in enumerate(zip(theirs, ours)):
            diff = same(a, b, f"{where}[{i}]")
            if diff:
                return diff
        return None
    return f"{where}: unexpected dump {ours!r}"


SCALAR_TYPES = {"string", "integer", "float", "bool", "datetime", "datetime-local", "date-local", "time-local"}


def at_path(tree, path):
    for segment in path:
        tree = tree[segment]
    return tree


def check_spans(data, theirs, spans):
    """Every span must cut out of the source exactly the text it names."""
    problems = []
    for span in spans:
        start, end, what, path = span["start"], span["end"], span["what"], span["path"]
        if not 0 <= start <= end <= len(data):
            problems.append(f"span {span} outside the text")
            continue
        cut_text = data[start:end].decode("utf-8")
        if what == "value":
            try:
                reread = tomllib.loads("v = " + cut_text)["v"]
            except tomllib.TOMLDecodeError as error:
                problems.append(f"value span {path} cuts {cut_text!r}: {error}")
                continue
            if reread != at_path(theirs, path) and not _both_nan(reread, at_path(theirs, path)):
                problems.append(f"value span {path} cuts {cut_text!r}")
        elif what == "key":
            try:
                keys = list(tomllib.loads(cut_text + " = 0").keys())
            except tomllib.TOMLDecodeError as error:
                problems.append(f"key span {path} cuts {cut_text!r}: {error}")
                continue
            if keys != [path[-1]]:
                problems.append(f"key span {path} cuts {cut_text!r}")
        elif what in ("table", "array_of_tables"):
            if not path:
                if (start, end) != (0, len(data)):
                    problems.append(f"root span {start}..{end} is not the whole text")
                continue
            # A table's text starts at its header or first dotted key and
            # reads as a document of its own.
            try:
                tomllib.loads(cut_text)
            except tomllib.TOMLDecodeError as error:
                try:  # a table of dotted keys inside an inline table
                    tomllib.loads("v = {" + cut_text + "}")
                except tomllib.TOMLDecodeError:
                    problems.append(f"{what} span {path} cuts {cut_text!r}: {error}")
                    continue
            if what == "array_of_tables" and not cut_text.startswith("[["):
                problems.append(f"{what} span {path} cuts {cut_text!r}")
            elif what == "table" and not (cut_text[:1] in "[\"'_-" or cut_text[:1].isalnum()):
                problems.append(f"{what} span {path} cuts {cut_text!r}")
    return problems


def _both_nan(a, b):
    return isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)


def main():
    tool, corpus = sys.argv[1], pathlib.Path(sys.argv[2])
    passed = failed = 0
    paths = [path for folder in ("valid", "invalid", "beyond_1_0", "out_of_range")
             for path in sorted((corpus / folder).glob("*.toml"))]
    for path, ours in zip(paths, run_dump(tool, paths), strict=True):
        folder = path.parent.name
        data = path.read_bytes()
        theirs = tomllib_load(data)
        problems = []
        if folder == "valid":
            if theirs is None:
                problems.append("tomllib refuses a document of the valid corpus")
            elif not ours["ok"]:
                problems.append(f"we refuse: {ours['message']}")
            else:
                diff = same(theirs, ours["tree"], "root")
                if diff:
                    problems.append(diff)
                problems += check_spans(data, theirs, ours["spans"])
        elif folder == "beyond_1_0":
            expected = json.loads(path.with_suffix(".json").read_text("utf-8"))
            if theirs is not None:
                problems.append("tomllib accepts it: it belongs in valid/")
            if not ours["ok"]:
                problems.append(f"we refuse: {ours['message']}")
            elif ours["tree"] != expected:
                problems.append(f"tree {json.dumps(ours['tree'])} differs from the .json file")
        else:
            if folder == "invalid" and theirs is not None:
                problems.append("tomllib accepts a document of the invalid corpus")
            if folder == "out_of_range" and theirs is None:
                problems.append("tomllib refuses it: it belongs in invalid/")
            if ours["ok"]:
                problems.append("we accept it")
            elif "start" not in ours or not ours["rendered"].startswith("TOML parse error at line "):
                problems.append(f"error without a position: {ours}")
        name = f"{folder}/{path.name}"
        if problems:
            failed += 1
            for problem in problems:
                print(f"FAIL {name}: {problem}")
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
