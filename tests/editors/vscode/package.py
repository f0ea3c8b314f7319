#!/usr/bin/env python3
"""VS Code's extension as packaged: `cmake --build BUILD --target vsix` makes
BUILD/cmdscript-VERSION.vsix, which holds the extension at the version of the
programs, its grammar and the client library it runs with, and no binary nor
what only builds and tests it; then its grammar, as written into the package,
highlights grammar.js's table as the engine VS Code runs it with does.

    package.py BUILD-DIR

Without node and npm it skips (status 77), but not under CI=true.
"""
import json
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(HERE)))
import progress  # noqa: E402

SKIP = 77


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    build = os.path.abspath(sys.argv[1])
    missing = [tool for tool in ("node", "npm") if shutil.which(tool) is None]
    if missing:
        message = "the extension is built with %s, which is missing (tools/packages tests)" % " and ".join(missing)
        if os.environ.get("CI") == "true":
            fail(message + ", and CI never skips it")
        print("SKIPPED: " + message)
        sys.exit(SKIP)

    made = progress.run(["cmake", "--build", build, "--target", "vsix"], capture_output=True, text=True)
    if made.returncode != 0:
        fail("the vsix target failed:\n" + made.stdout + made.stderr)
    version = progress.run([os.path.join(build, "cmdlint"), "--version"], capture_output=True,
                           text=True, check=True).stdout.split()[-1]
    vsix = os.path.join(build, "cmdscript-%s.vsix" % version)
    if not os.path.exists(vsix):
        fail("no %s after the build" % vsix)

    with zipfile.ZipFile(vsix) as package:
        names = package.namelist()
        manifest = json.loads(package.read("extension/package.json"))
        if manifest["version"] != version:
            fail("the extension's version is %s, the programs' %s" % (manifest["version"], version))
        json.loads(package.read("extension/syntaxes/cmdscript.tmLanguage.json"))
        for name in names:
            head = package.open(name).read(4)
            if head == b"\x7fELF" or name.endswith((".node", ".so", ".wasm", ".exe")):
                fail("the package holds a binary: " + name)
    for needed in ("extension/extension.js", "extension/language-configuration.json",
                   "extension/node_modules/vscode-languageclient/node.js"):
        if needed not in names:
            fail("the package lacks " + needed)
    for module in manifest["devDependencies"]:
        if any(name.startswith("extension/node_modules/%s/" % module) for name in names):
            fail("the package holds %s, which only builds or tests it" % module)

    grammar = progress.run(["node", os.path.join(HERE, "grammar.js"), os.path.join(build, "vscode", "node_modules"),
                            os.path.join(build, "vscode", "syntaxes", "cmdscript.tmLanguage.json")])
    if grammar.returncode != 0:
        fail("the grammar's table")
    print("%s: %d files, no binary; its grammar as cmdpack reads" % (os.path.basename(vsix), len(names)))


main()
