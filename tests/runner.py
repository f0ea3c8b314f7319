"""What the runners share: the files of a fuzzer's queue, and the report of
their cases."""

import os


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
