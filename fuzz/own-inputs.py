#!/usr/bin/env python3
"""Removes from a folder of fuzzer-made inputs every input that still carries a piece of the
shared real-mail corpus (a run of 64 bytes found in one of its files), so that what the project
keeps was made by the fuzzer and is not a copy of someone else's mail.

    own-inputs.py SHARED_CORPUS_DIR INPUT_DIR
"""
import os
import sys

WINDOW = 64


def windows(data):
    return {data[i:i + WINDOW] for i in range(0, max(len(data) - WINDOW + 1, 0))}


def main():
    shared_dir, input_dir = sys.argv[1], sys.argv[2]
    if not os.path.isdir(shared_dir):
        return 0
    shared = set()
    for name in os.listdir(shared_dir):
        with open(os.path.join(shared_dir, name), 'rb') as f:
            shared |= windows(f.read())
    dropped = 0
    names = os.listdir(input_dir)
    for name in names:
        path = os.path.join(input_dir, name)
        with open(path, 'rb') as f:
            data = f.read()
        if any(data[i:i + WINDOW] in shared for i in range(0, max(len(data) - WINDOW + 1, 0))):
            os.remove(path)
            dropped += 1
    print(f"own-inputs: {dropped} of {len(names)} inputs carried shared-corpus text and were left out")
    return 0


if __name__ == '__main__':
    sys.exit(main())
