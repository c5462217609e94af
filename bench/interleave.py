#!/usr/bin/env python3
"""Times several commands side by side on a busy machine: each round runs every
command once, in a fresh random order, so that a change in the machine's load
falls on all of them alike; prints each command's median wall time.
    interleave.py ROUNDS OUT.json NAME=COMMAND...
Every COMMAND is started the same way, with no shell in between: its words
(split as a shell would, without expansions) are the program and its
arguments, after leading NAME=VALUE words that are set in its environment.
OUT.json holds {"results": [{"command": NAME, "median": seconds, "times":
[seconds, ...]}, ...]} in the order given, as hyperfine's export does."""
import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import time


def parse(command):
    words = shlex.split(command)
    environment = dict(os.environ)
    while words and "=" in words[0] and not words[0].startswith(("/", "=")):
        name, value = words.pop(0).split("=", 1)
        environment[name] = value
    return words, environment


def main():
    rounds, out, pairs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    commands = [(name, *parse(command)) for name, command in (pair.split("=", 1) for pair in pairs)]
    times = {name: [] for name, _, _ in commands}
    order = list(range(len(commands)))
    for round_number in range(rounds + 3):  # three rounds of warm-up
        random.shuffle(order)
        for index in order:
            name, argv, environment = commands[index]
            start = time.perf_counter()
            finished = subprocess.run(argv, env=environment, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
            if finished.returncode != 0:
                sys.exit(f"{name} failed ({finished.returncode}): {finished.stderr.decode()}")
            if round_number >= 3:
                times[name].append(elapsed)
    results = [{"command": name, "median": statistics.median(times[name]), "times": times[name]}
               for name, _, _ in commands]
    for result in results:
        print(f"{result['command']:<20} median {result['median'] * 1000:8.3f} ms")
    with open(out, "w") as handle:
        json.dump({"results": results}, handle)


if __name__ == "__main__":
    main()
