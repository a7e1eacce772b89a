#!/usr/bin/env python3
"""linkhost validate's reports, read back with real parsers: every string
from a module or its file name escaped on a terminal, valid in JSON and
well-formed in JUnit XML; and every write of the report checked.

usage: validate_reports_test.py LINKHOST SOUND_MODULE EXTRA_EXPORT_MODULE WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import xml.dom.minidom

linkhost, sound_module, extra_export_module, work = sys.argv[1:5]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def validate(module, *options, stdout=subprocess.PIPE):
    return subprocess.run([linkhost, "validate", module, *options], stdout=stdout,
                          stderr=subprocess.PIPE, timeout=120)


def terminal_safe(data):
    """No control byte but newline, and valid UTF-8 without C1 controls."""
    text = data.decode("utf-8")  # raises on bytes that are no UTF-8
    return all(c == "\n" or (ord(c) >= 0x20 and ord(c) != 0x7F and
                             not 0x80 <= ord(c) <= 0x9F) for c in text)


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

# A module whose file name is no UTF-8, and one whose extra export's name
# carries a screen clear, a window title, a bell and a Latin-1 byte.
latin1_module = os.path.join(work.encode(), b"mod\xe9.so")
shutil.copyfile(sound_module, latin1_module)
hostile_name = b"\x1b[2J\x1b]0;t\x07\xe9xyz"
with open(extra_export_module, "rb") as f:
    image = f.read()
check(image.count(b"ZelmDebugLevel") > 0, "the extra export is in the fixture")
crafted_module = os.path.join(work, "names.so")
with open(crafted_module, "wb") as f:
    f.write(image.replace(b"ZelmDebugLevel", hostile_name))

for module, only in ((latin1_module, "handler*"), (crafted_module.encode(), "binary*")):
    label = module.decode("utf-8", "backslashreplace")
    json_path = os.path.join(work, "report.json")
    junit_path = os.path.join(work, "report.xml")
    run = validate(module, "--only", only, "--json-file", json_path, "--junit", junit_path,
                   "--color", "always")
    check(run.returncode in (0, 1), f"{label}: validate ran ({run.returncode})")
    try:
        check(terminal_safe(run.stdout.replace(b"\x1b[0m", b"").replace(b"\x1b[31m", b"")
                            .replace(b"\x1b[32m", b"").replace(b"\x1b[33m", b"")),
              f"{label}: the text report is safe on a terminal")
    except UnicodeDecodeError:
        check(False, f"{label}: the text report is UTF-8")
    with open(json_path, "rb") as f:
        raw = f.read()
    try:
        report = json.loads(raw.decode("utf-8"))
        check(report["checks"], f"{label}: the JSON has checks")
        if module == latin1_module:
            check(bytes.fromhex(report["module_hex"]) == latin1_module,
                  f"{label}: module_hex keeps the file name's bytes")
    except (UnicodeDecodeError, ValueError, KeyError) as error:
        check(False, f"{label}: the JSON report reads back ({error})")
    try:
        document = xml.dom.minidom.parse(junit_path)
        check(document.getElementsByTagName("testcase"), f"{label}: JUnit has test cases")
    except Exception as error:  # expat's errors have no common base but Exception
        check(False, f"{label}: the JUnit report is well-formed XML ({error})")

# The crafted name is shown, escaped, not dropped.
run = validate(crafted_module, "--only", "binary*")
check(b"\\x1b[2J\\x1b]0;t\\x07\\xe9xyz" in run.stdout,
      "the export's name is shown with its bytes escaped")

# Every write of the report is checked.
with open("/dev/full", "wb") as full:
    run = validate(sound_module, "--strictness", "1", stdout=full)
check(run.returncode == 1 and run.stderr.count(b"\n") == 1 and
      b"cannot write to standard output" in run.stderr,
      f"a full device is a failure in one line ({run.returncode}, {run.stderr!r})")
# So is the write of every command's help.
for command in ((), ("validate",), ("response",)):
    with open("/dev/full", "wb") as full:
        run = subprocess.run([linkhost, *command, "--help"], stdout=full,
                             stderr=subprocess.PIPE, timeout=60)
    check(run.returncode == 1 and b"cannot write to standard output" in run.stderr,
          f"{command} --help to a full device is a failure ({run.returncode}, "
          f"{run.stderr!r})")
# A summary that goes to standard error, because the sound takes standard
# output, is a report too.
render = [linkhost, "render", "-o", "-", "-t", "au"]
with open("/dev/full", "wb") as full:
    run = subprocess.run(render, stdout=subprocess.DEVNULL, stderr=full, timeout=60)
check(run.returncode == 1,
      f"a summary to a full standard error is a failure ({run.returncode})")
reader, writer = os.pipe()
os.close(reader)
run = subprocess.run(render, stdout=subprocess.DEVNULL, stderr=writer, timeout=60)
os.close(writer)
check(run.returncode == 141,
      f"a summary whose reader went away is SIGPIPE's status ({run.returncode})")
run = subprocess.run(f'exec "{linkhost}" validate "{sound_module}" --strictness 1 >&-',
                     shell=True, stderr=subprocess.PIPE, timeout=120)
check(run.returncode == 1 and b"cannot write to standard output" in run.stderr,
      f"a closed standard output is a failure ({run.returncode}, {run.stderr!r})")
for options in (("--strictness", "1"), ("--strictness", "1", "--json")):
    reader, writer = os.pipe()
    os.close(reader)  # the reader went away before the report
    run = validate(sound_module, *options, stdout=writer)
    os.close(writer)
    check(run.returncode == 141 and b"linkhost:" not in run.stderr,
          f"a reader gone is SIGPIPE's status, silently, for {options} "
          f"({run.returncode}, {run.stderr!r})")

if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("all passed")
