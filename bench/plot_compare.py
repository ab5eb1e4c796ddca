#!/usr/bin/python3
"""Draws the figures of compare.sh: requests per second and CPU time per request, one panel per load
and figure, one bar per proxy.

Usage: plot_compare.py RESULTS.tsv OUT.png "machine description"
RESULTS.tsv has the columns load, proxy, rps, cpu_us (CPU microseconds per request), one row per run.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402

PROXIES = ["brevlo", "nginx", "HAProxy"]
COLOURS = {"brevlo": "#d9822b", "nginx": "#3a7d44", "HAProxy": "#2f5d8a"}


def main():
    results, out, machine = sys.argv[1], sys.argv[2], sys.argv[3]
    rows = list(csv.DictReader(open(results), delimiter="\t"))
    loads = list(dict.fromkeys(r["load"] for r in rows))
    value = {(r["load"], r["proxy"]): r for r in rows}

    # One column per load and one row per figure, each with its own scale: a 1 MiB answer costs a
    # hundred times what a 100-byte one does, which would flatten the small loads on a shared axis.
    fig, axes = plt.subplots(2, len(loads), figsize=(3.4 * len(loads), 5.6), squeeze=False)
    for row, (key, title) in enumerate((("rps", "requests per second"), ("cpu_us", "proxy CPU µs per request"))):
        for col, load in enumerate(loads):
            ax = axes[row][col]
            ys = [float(value[(load, proxy)][key]) for proxy in PROXIES]
            bars = ax.bar(PROXIES, ys, color=[COLOURS[p] for p in PROXIES], width=0.6)
            ax.bar_label(bars, labels=[f"{y:.0f}" for y in ys], fontsize=8, padding=2)
            ax.set_title(f"{load}: {title}", fontsize=9)
            ax.tick_params(labelsize=8)
            ax.margins(y=0.15)
            ax.spines[["top", "right"]].set_visible(False)
    fig.suptitle("brevlo-proxy-ostrel, nginx and HAProxy in front of one nginx upstream "
                 "(requests: higher is better; CPU: lower is better)", fontsize=10)
    fig.text(0.5, 0.01, machine, ha="center", fontsize=7, color="#555555")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(out, dpi=90)


if __name__ == "__main__":
    main()
