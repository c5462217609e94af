#!/usr/bin/python3
"""Writes a deterministic JSON document of realistic events to stdout: one
object with N members (default 200,000, about 40 MB), each a small event with
nested objects, lists, non-ASCII text, escapes, integers and fractions."""
import json
import random
import sys

WORDS = ["router", "switch", "disk", "cpu", "latency", "packet", "loss", "Zürich", "東京", "São Paulo",
         "naïve", "emoji 😀", "tab\there", "quote\"d", "back\\slash", "<tag>", "a&b", "line\nbreak"]


def event(rng, i):
    return {
        "node": f"node-{rng.randrange(10000):05d}",
        "severity": rng.randrange(6),
        "value": round(rng.uniform(-1e6, 1e6), rng.randrange(1, 9)),
        "message": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(2, 5))),
        "tags": [rng.choice(WORDS) for _ in range(rng.randrange(0, 3))],
        "source": {"host": f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)}",
                   "geo": {"lat": round(rng.uniform(-90, 90), 4), "lon": round(rng.uniform(-180, 180), 4)}},
        "count": rng.randrange(-2**40, 2**40),
        "note": None if rng.random() < 0.3 else i,
    }


def write_document(events, count, seed, name_digits, ensure_ascii):
    """Writes {"event-<i>": events(rng, i), ...} for i < count to stdout, compact."""
    rng = random.Random(seed)
    out = sys.stdout
    out.write("{")
    for i in range(count):
        if i:
            out.write(",")
        out.write(json.dumps(f"event-{i:0{name_digits}d}"))
        out.write(":")
        out.write(json.dumps(events(rng, i), ensure_ascii=ensure_ascii, separators=(",", ":")))
    out.write("}")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    write_document(event, count, seed=20261216, name_digits=6, ensure_ascii=False)


if __name__ == "__main__":
    main()
