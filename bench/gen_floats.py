#!/usr/bin/python3
"""Writes a deterministic JSON document heavy in floats and escapes to stdout:
one object with N members (default 100,000, about 45 MB), each an event whose
numbers are 17-digit fractions and values with tiny and huge exponents, whose
texts hold <, > and &, \\u00xx escapes, quotes and non-ASCII letters, nested a
few levels deep."""
import sys

from gen_events import write_document

WORDS = ["alpha", "<b>bold</b>", "a&b", "x > y", "Zürich", "naïve", "quote\"d", "back\\slash", "tab\t",
         "東京", "line\nbreak", "é", "\u2028", "ctl\u0001", "plain"]


def fraction(rng):
    """A 17-digit fraction, as most doubles from arithmetic print."""
    return rng.random() * rng.choice((1, 10, 1000, 1e6))


def extreme(rng):
    """A value with a tiny or huge exponent."""
    return rng.random() * 10.0 ** rng.randrange(-320, 305)


def text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 6)))


def event(rng, i):
    return {
        "id": f"e{i:07d}",
        "ratio": fraction(rng),
        "values": [fraction(rng) for _ in range(rng.randrange(3, 9))],
        "extremes": [extreme(rng) for _ in range(rng.randrange(1, 4))],
        "label": text(rng),
        "detail": {"note": text(rng), "score": -fraction(rng),
                   "inner": {"tags": [text(rng) for _ in range(rng.randrange(0, 3))],
                             "weights": {"w" + str(k): fraction(rng) for k in range(rng.randrange(1, 4))}}},
    }


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    # ASCII-only output: every non-ASCII letter and control character
    # becomes a \\uXXXX escape the reader must decode.
    write_document(event, count, seed=20261217, name_digits=7, ensure_ascii=True)


if __name__ == "__main__":
    main()
