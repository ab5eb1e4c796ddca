#!/usr/bin/python3
"""Draws compare.png from results.json (bench/compare.py): the service's ratio to its peers for
each measure that has one (the counting pass's too), with a line at 1.0 and each target's bound, and
memory per idle connection per proxy against its bound.

Usage: plot_compare.py RESULTS.json OUT.png
"""
import json
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator  # noqa: E402

from comparelib.counting import service_backend  # noqa: E402

COLOURS = {True: "#3a7d44", False: "#c0392b", None: "#8c8c8c"}
IDLE = "idle_bytes"


def draw_ratios(ax, doc):
    measures = [m for m in doc["measures"] if m["key"] != IDLE and doc["ratios"][m["key"]][m["ratio_to"]] is not None]
    ys = range(len(measures))
    values = [doc["ratios"][m["key"]][m["ratio_to"]] for m in measures]
    colours = [COLOURS[doc["met"][m["key"]]] for m in measures]
    ax.barh(ys, values, color=colours, height=0.6)
    for y, m, v in zip(ys, measures, values):
        ax.text(v * 1.04, y, f"{v:.2f}", va="center", fontsize=7)
        if m["target"] is not None:
            ax.plot([m["target"]] * 2, [y - 0.42, y + 0.42], color="#000000", linewidth=2)
    ax.axvline(1.0, color="#333333", linewidth=0.8, linestyle="--")
    ax.set_yticks(list(ys))
    ax.set_yticklabels([f"{m['label']} ÷ {m['ratio_to']} ({'higher' if m['higher_is_better'] else 'lower'} is better)"
                        for m in measures], fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.xaxis.set_major_locator(FixedLocator([0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10]))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x:g}"))
    ax.tick_params(axis="x", labelsize=7)
    ax.set_title("brevlo ÷ peer (medians); black marks: targets; green met, red missed, grey no target", fontsize=8)
    ax.spines[["top", "right"]].set_visible(False)


def draw_idle(ax, doc):
    labels, values = [], []
    for t in doc["targets"]:
        value = doc["medians"].get(t["key"], {}).get(IDLE)
        if value is not None:
            labels.append(t["label"])
            values.append(value)
    colours = [COLOURS[doc["met"][IDLE]] if i == 0 else "#2f5d8a" for i in range(len(values))]
    bars = ax.bar(range(len(values)), values, color=colours, width=0.6)
    ax.bar_label(bars, labels=[f"{v:,.0f}" for v in values], fontsize=7, padding=2)
    measure = next(m for m in doc["measures"] if m["key"] == IDLE)
    bound, text = measure["limit"], f"{measure['limit']:g} B target" if measure["limit"] is not None else None
    ratio = doc["ratios"][IDLE][measure["ratio_to"]]
    if bound is None and measure["target"] is not None and ratio and values:
        # A bound on the ratio: drawn where it puts the service, at the target times the peer's bytes.
        bound = measure["target"] * values[0] / ratio
        text = f"target: {measure['target']:g}× {measure['ratio_to']}"
    if bound is not None:
        ax.axhline(bound, color="#000000", linewidth=1.5)
        ax.text(len(values) - 0.5, bound, text, ha="right", va="bottom", fontsize=7)
    ax.set_xticks(range(len(values)))
    ax.set_xticklabels(labels, rotation=30, ha="right", fontsize=7)
    ax.tick_params(axis="y", labelsize=7)
    ax.set_title(f"bytes per idle connection\n(up to {doc['settings']['idle_connections']:,} held)", fontsize=8)
    ax.margins(y=0.15)
    ax.spines[["top", "right"]].set_visible(False)


def main():
    results, out = sys.argv[1], sys.argv[2]
    with open(results) as f:
        doc = json.load(f)
    if any(m["key"] == IDLE for m in doc["measures"]):
        fig, (left, right) = plt.subplots(1, 2, figsize=(12, 8.5), gridspec_kw={"width_ratios": [2.6, 1]})
        draw_idle(right, doc)
    else:  # the counting pass alone
        fig, left = plt.subplots(figsize=(9, 4))
    draw_ratios(left, doc)
    backend = service_backend(doc)
    service = f"brevlo-proxy-ostrel (its loops on {backend})" if backend else "brevlo-proxy-ostrel"
    fig.suptitle(f"{service} against nginx and HAProxy, each in front of one nginx upstream", fontsize=10)
    note = f"{doc['machine']}; load average {doc['load_average']} at the start; {doc['settings_text']}"
    fig.text(0.5, 0.01, "\n".join(textwrap.wrap(note, int(fig.get_figwidth() * 15.5))), ha="center", fontsize=7,
             color="#555555")
    # The measures' names are long: room for them on the left, which tight_layout cannot always make.
    two_panels = any(m["key"] == IDLE for m in doc["measures"])
    fig.subplots_adjust(left=0.33 if two_panels else 0.45, right=0.98 if two_panels else 0.95, top=0.88,
                        bottom=0.12 if two_panels else 0.2, wspace=0.3)
    fig.savefig(out, dpi=90)


if __name__ == "__main__":
    main()
