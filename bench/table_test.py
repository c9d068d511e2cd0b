#!/usr/bin/env python3
"""scripts/bench-table's judgement of a row: its ratio, its spread and
whether the goal is met, missed or undecided, from the shapes the bench
programs print (rounds paired side by side; Google Benchmark's repetitions)."""
import os
import statistics
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "scripts", "bench-table")
table = types.ModuleType("bench_table")  # the script has no .py to import it by
with open(SCRIPT) as f:
    exec(compile(f.read(), SCRIPT, "exec"), table.__dict__)


def paired(name, rounds, label=""):
    return [{"name": name + "_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
             "real_time": statistics.median(rounds), "time_unit": "ns", "label": label, "rounds_ns": rounds}]


def repeated(name, times, label=""):
    """Google Benchmark's JSON with every repetition reported, in ms."""
    runs = [{"name": name, "run_name": name, "run_type": "iteration", "real_time": t, "time_unit": "ms",
             "label": label} for t in times]
    return runs + [{"name": name + "_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
                    "real_time": statistics.median(times), "time_unit": "ms", "label": label}]


def row(case, baseline):
    rows = table.build_rows([("native", {"benchmarks": case + baseline})])
    return next(r for r in rows if r["kind"] == "ratio")


class Judgement(unittest.TestCase):
    def test_paired_rounds(self):
        # (case rounds, baseline rounds, goal, result, ratio, spread)
        cases = [
            ([10, 10, 10, 10, 10], [10, 11, 12, 10, 11], "goal<=1.05", "pass", 10 / 11, (10 / 11, 1.0)),
            ([10, 11, 9, 10, 12], [10, 10, 10, 10, 10], "goal<=1.05", "undecided", 1.0, (1.0, 1.1)),
            ([12, 13, 12, 13, 12], [10, 10, 10, 10, 10], "goal<=1.05", "FAIL", 1.2, (1.2, 1.3)),
            ([12, 13, 12, 13, 12], [10, 10, 10, 10, 10], "goal>=1.1", "pass", 1.2, (1.2, 1.3)),
            ([10, 11, 12, 13, 14], [10, 10, 10, 10, 10], "goal>=1.15", "undecided", 1.2, (1.1, 1.3)),
            ([10, 10, 10, 10, 10], [10, 10, 10, 10, 10], "goal>=1.1", "FAIL", 1.0, (1.0, 1.0)),
            # Round by round: a slow stretch hits both sides of a round alike.
            ([10, 20, 10, 20, 10], [10, 20, 10, 20, 10], "goal<=1.05", "pass", 1.0, (1.0, 1.0)),
            # The median of the rounds' ratios, not the ratio of the medians (0.6).
            ([10, 12, 30], [10, 20, 31], "goal<=1.05", "pass", 30 / 31, (0.6 / 2 + 30 / 31 / 2, 30 / 31 / 2 + 0.5)),
        ]
        for c, b, goal, result, ratio, spread in cases:
            with self.subTest(case=c, baseline=b, goal=goal):
                r = row(paired("g/x", c), paired("g/x:baseline", b, goal))
                self.assertEqual(r["result"], result)
                self.assertTrue(r["paired"])
                self.assertEqual(r["rounds"], len(c))
                self.assertAlmostEqual(r["ratio"], ratio)
                self.assertAlmostEqual(r["spread"][0], spread[0])
                self.assertAlmostEqual(r["spread"][1], spread[1])

    def test_repetitions_not_paired_take_every_pair(self):
        r = row(repeated("g/y", [10, 11, 12]), repeated("g/y:baseline", [10, 10, 11], "goal<=1.3"))
        self.assertFalse(r["paired"])
        self.assertAlmostEqual(r["ratio"], 1.1)  # the medians' ratio
        each = sorted(c / b for c in (10, 11, 12) for b in (10, 10, 11))
        self.assertAlmostEqual(r["spread"][0], table.quantile(each, 0.25))
        self.assertAlmostEqual(r["spread"][1], table.quantile(each, 0.75))
        self.assertEqual(r["result"], "pass")
        # The same medians with the baseline's repetitions far apart: undecided.
        r = row(repeated("g/y", [10, 11, 12]), repeated("g/y:baseline", [7, 10, 14], "goal<=1.3"))
        self.assertEqual(r["result"], "undecided")

    def test_rounds_of_different_lengths_are_not_paired(self):
        r = row(paired("g/z", [10, 10, 10]), paired("g/z:baseline", [10, 10], "goal<=1.05"))
        self.assertFalse(r["paired"])

    def test_without_repetitions_the_ratio_alone_decides(self):
        for case, result in ((10, "pass"), (12, "FAIL")):
            with self.subTest(case=case):
                c = [{"name": "g/w", "run_name": "g/w", "run_type": "aggregate", "aggregate_name": "median",
                      "real_time": case, "time_unit": "ns"}]
                b = [{"name": "g/w:baseline", "run_name": "g/w:baseline", "run_type": "aggregate",
                      "aggregate_name": "median", "real_time": 10, "time_unit": "ns", "label": "goal<=1.05"}]
                r = row(c, b)
                self.assertNotIn("spread", r)
                self.assertEqual(r["result"], result)


if __name__ == "__main__":
    sys.exit(unittest.main())
