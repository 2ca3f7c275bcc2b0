#!/usr/bin/env python3
"""Prints ours/OpenSSL speed ratios from crypto_bench's JSON output.

usage: crypto_bench --benchmark_format=json --benchmark_repetitions=5 \
         --benchmark_report_aggregates_only=true > out.json
       bench/ratios.py out.json
A ratio above 1 means ours is faster. Targets: XTS >= 1.0, PBKDF2 >= 0.9.
"""
import json
import sys


def main():
    data = json.load(open(sys.argv[1]))
    times = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name", "median") != "median":
            continue
        times[name] = b["real_time"]
    pairs = [("XTS encrypt 64 KiB", "BM_XtsEncrypt_Ours", "BM_XtsEncrypt_OpenSSL", 1.0),
             ("XTS decrypt 64 KiB", "BM_XtsDecrypt_Ours", "BM_XtsDecrypt_OpenSSL", 1.0),
             ("XTS encrypt, AES-NI path", "BM_XtsEncrypt_OursAesNi", "BM_XtsEncrypt_OpenSSL", None),
             ("XTS decrypt, AES-NI path", "BM_XtsDecrypt_OursAesNi", "BM_XtsDecrypt_OpenSSL", None),
             ("PBKDF2-HMAC-SHA-512", "BM_Pbkdf2_Ours", "BM_Pbkdf2_OpenSSL", 0.9)]
    failed = False
    for label, ours, theirs, target in pairs:
        if ours not in times or theirs not in times:
            continue
        ratio = times[theirs] / times[ours]
        verdict = ""
        if target is not None:
            verdict = "meets" if ratio >= target else "MISSES"
            verdict += f" target {target}"
            failed |= ratio < target
        print(f"{label:30s} ratio {ratio:5.2f}  {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
