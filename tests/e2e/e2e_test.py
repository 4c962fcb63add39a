"""End-to-end test: a host and a joiner, two real duetline programs, through one whole call,
driven only through their windows. Exit code 0 passed, 1 failed, 77 skipped.

    e2e_test.py --program build/duetline --layout-tool build/tests/e2e/e2e_layout_tool \
        --shots DIR [--docs docs]
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import duet_call  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--layout-tool", required=True)
    parser.add_argument("--shots", required=True, help="folder for every screenshot taken")
    parser.add_argument("--docs", help="folder to copy the named screenshot set into")
    args = parser.parse_args()
    duet_call.stop_on_sigterm()
    try:
        duet_call.check_environment()
        duet_call.enter_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    except duet_call.Skip as reason:
        print("SKIP:", reason)
        return duet_call.SKIP
    call = duet_call.Call(os.path.abspath(args.program), os.path.abspath(args.layout_tool),
                          os.path.abspath(args.shots))
    passed = call.run()
    for name, value in call.figures.items():
        print("figure: %s = %s" % (name, value))
    failed = [what for what, ok, _ in call.checks if not ok]
    print("%d checks, %d failed%s" % (len(call.checks), len(failed),
                                      (": " + "; ".join(failed)) if failed else ""))
    if args.docs and passed:
        call.copy_docs(os.path.abspath(args.docs))
    return 0 if passed and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
