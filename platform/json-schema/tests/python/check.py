"""Reads a case file (argument 1) and prints, as one JSON document, what the
Python jsonschema package (Draft202012Validator with its FormatChecker) makes
of each {schema, instances} entry under "validations": its verdict per
instance and its errors as [instance location, keyword] pairs, the location a
JSON Pointer and the keyword "false" for a false schema."""

import json
import sys

from jsonschema import Draft202012Validator, FormatChecker


def pointer(path):
    return "".join("/" + str(p).replace("~", "~0").replace("/", "~1") for p in path)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    verdicts = []
    findings = []
    for case in cases.get("validations", []):
        validator = Draft202012Validator(case["schema"], format_checker=FormatChecker())
        v, fs = [], []
        for instance in case["instances"]:
            errors = [[pointer(e.absolute_path), e.validator if e.validator is not None else "false"]
                      for e in validator.iter_errors(instance)]
            v.append(not errors)
            fs.append(errors)
        verdicts.append(v)
        findings.append(fs)
    json.dump({"verdicts": verdicts, "findings": findings}, sys.stdout)


if __name__ == "__main__":
    main()
