#!/usr/bin/env python3
"""Shell benchmark (not a test): bridge round trips from page script, and
start-up of the bundled build to its first painted frame, each the median
of several runs under a private Xvfb.

usage: shell_bench.py --sarvo PATH --bundled PATH --test-plugin PATH --pages DIR
Goals on the project's machines: round trip <= 150 us, first paint <= 500 ms.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'tests', 'shell'))
from gui_test import Display  # noqa: E402


def run(argv, env, result, timeout=60):
    if os.path.exists(result):
        os.unlink(result)
    start = time.time()
    subprocess.run(argv, env=env, timeout=timeout, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(result) as f:
        return start, json.load(f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--sarvo', required=True)
    ap.add_argument('--bundled', required=True)
    ap.add_argument('--test-plugin', required=True)
    ap.add_argument('--pages', required=True)
    ap.add_argument('--runs', type=int, default=5)
    opts = ap.parse_args()
    if shutil.which('Xvfb') is None:
        print('skipped: Xvfb is not installed')
        return 0
    work = tempfile.mkdtemp(prefix='sarvo-bench-')
    d = Display()
    try:
        app = os.path.join(work, 'app')
        os.makedirs(os.path.join(app, 'resource'))
        os.makedirs(os.path.join(app, 'plugins'))
        shutil.copy(os.path.join(opts.pages, 'bridge_bench.html'),
                    os.path.join(app, 'resource', 'index.html'))
        shutil.copy(opts.test_plugin, os.path.join(app, 'plugins'))
        result = os.path.join(work, 'result.json')
        env = dict(d.env, SARVO_TEST_RESULT=result, TMPDIR=work)
        reads, calls, paints = [], [], []
        for _ in range(opts.runs):
            _, r = run([opts.sarvo, '-d', app], env, result)
            reads.append(r['property_read_us'])
            calls.append(r['method_call_us'])
        if os.path.exists(opts.bundled):
            for _ in range(opts.runs):
                env_b = dict(env, SARVO_TEST_QUIT='1')
                try:
                    start, r = run([opts.bundled], env_b, result)
                except FileNotFoundError:
                    break  # no ZIP plug-in in this build: the bundle is not unpacked
                paints.append(r['painted_ms'] - start * 1000)
        print('bridge property read : %7.1f us (median of %d runs)' % (statistics.median(reads), len(reads)))
        print('bridge method call   : %7.1f us (string argument)' % statistics.median(calls))
        if paints:
            print('start-up to 1st paint: %7.1f ms (bundled build)' % statistics.median(paints))
        else:
            print('start-up to 1st paint: not measured (no bundled build)')
    finally:
        d.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
