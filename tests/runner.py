"""What the runners share: the options that tests/CMakeLists.txt gives each of
them, the files of a fuzzer's queue, and the report of their cases."""

import argparse
import os
import sys


def parser(*programs, description=None):
    """A runner's command line, for it to add its own options and operands to:
    the options that every runner takes, the byte order of the programs' host
    and the command that runs them (an emulator), if any, then the paths of the
    PROGRAMS it runs, in that order."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--order", choices=("little", "big"), default=sys.byteorder,
                        help="the byte order of the programs' host")
    parser.add_argument("--emulator", default="", help="the command that runs the programs")
    for program in programs:
        parser.add_argument(program)
    return parser


def files(folders):
    """Every file in the folders (a fuzzer's queue), in the order of their paths."""
    return sorted(os.path.join(folder, name) for folder in folders for name in os.listdir(folder)
                  if os.path.isfile(os.path.join(folder, name)))


def failures(results):
    """Prints each of RESULTS, pairs of a case's name and its problems (none
    where it passed), that failed, with its problems; how many passed and how
    many failed."""
    passed = failed = 0
    for name, problems in results:
        if problems:
            failed += 1
            print("FAIL %s" % name)
            for problem in problems:
                print("  " + problem)
        else:
            passed += 1
    return passed, failed


def report(results):
    """The failures of RESULTS printed, then the count of each; the status: 1
    if any failed."""
    passed, failed = failures(results)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0
