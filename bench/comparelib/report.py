"""What a comparison reports: each measure's median over the repetitions for every target, the
service's ratios to the peers, and whether each ratio meets its target; as Markdown and as JSON."""
import statistics
from dataclasses import asdict, dataclass

from . import counting, loads, targets


@dataclass(frozen=True)
class Measure:
    key: str
    label: str
    unit: str
    higher_is_better: bool
    ratio_to: str  # the ratio its target and the figure use: "better peer" or "nginx"
    target: float = None  # bound on that ratio: at least it when higher is better, else at most
    limit: float = None  # bound on the service's own figure, below which it must stay
    decoding_peers: bool = False  # compared only with the peers that decode a gzip answer, as the service does
    against: str = None  # the peers' measure the figure is divided by, when not its own key


def _measures():
    out = [Measure(f"rps_{c}", f"req/s, {c} conn.", "req/s", True, "better peer", 1.1)
           for c in loads.CONNECTIONS]
    out += [Measure(f"p50_{c}", f"p50 latency, {c} conn.", "ms", False, "nginx") for c in loads.CONNECTIONS]
    out += [Measure(f"p99_{c}", f"p99 latency, {c} conn.", "ms", False, "nginx", 0.8 if c == 64 else None)
            for c in loads.CONNECTIONS]
    out += [Measure(f"cpu_{c}", f"CPU per request, {c} conn.", "µs", False, "nginx", 0.8)
            for c in loads.CPU_CONNECTIONS]
    out += [Measure("stream_mbs", "100 MiB stream, 1 conn.", "MB/s", True, "nginx", 1.5),
            Measure("stream_peak_kib", "peak RSS during the stream", "KiB", False, "nginx"),
            Measure("gzip_rps", f"gzip document, {loads.GZIP_CONNECTIONS} conn.", "req/s", True, "nginx", 1.2,
                    decoding_peers=True),
            Measure("gzip_p99", f"gzip document p99, {loads.GZIP_CONNECTIONS} conn.", "ms", False, "nginx",
                    decoding_peers=True),
            Measure("gzip_cpu", f"CPU per gzip document, {loads.GZIP_CONNECTIONS} conn.", "µs", False, "nginx",
                    decoding_peers=True),
            Measure("idle_bytes", "memory per idle connection", "bytes", False, "nginx", 0.5)]
    c = counting.CALLGRIND_CONNECTIONS
    out += [Measure(f"instructions_{c}", f"user-space instructions per request, {c} conn.", "instructions", False,
                    "nginx"),
            Measure(f"allocations_{c}", f"malloc calls per request, {c} conn.", "calls", False, "nginx")]
    # Where most requests open an upstream connection with its required settings (64 connections),
    # nginx's count is the bound; with reuse, half of it.
    for c in counting.SYSCALL_CONNECTIONS:
        bound = 0.5 if c == counting.CALLGRIND_CONNECTIONS else 1.0
        out += [Measure(f"syscalls_{c}", f"system calls per request, {c} conn.", "calls", False, "nginx", bound),
                Measure(f"syscalls_{c}_loops", f"system calls per request, {c} conn., a loop per CPU", "calls",
                        False, "nginx", bound, against=f"syscalls_{c}")]
    return out


MEASURES = _measures()


def medians(runs):
    """{target key: {measure key: median}} over the runs' figures."""
    values = {}
    for run in runs:
        for key, value in run["figures"].items():
            values.setdefault(run["target"], {}).setdefault(key, []).append(value)
    return {t: {k: statistics.median(v) for k, v in per.items()} for t, per in values.items()}


def error_counts(runs):
    counts = {}
    for run in runs:
        for key in run["figures"]:
            if run["errors"]:
                per = counts.setdefault(run["target"], {})
                per[key] = per.get(key, 0) + run["errors"]
    return counts


def _best(values, higher):
    values = [v for v in values if v is not None]
    return (max(values) if higher else min(values)) if values else None


def ratios(measure, median):
    """The service's figure divided by: the better of the peers with 2 idle upstream connections, the
    best peer in any configuration, and nginx with 2 idle connections."""
    key = measure.against or measure.key

    def of(role_filter):
        return [median.get(t.key, {}).get(key) for t in targets.ALL
                if role_filter(t.role) and (t.decodes or not measure.decoding_peers)]

    mine = median.get(targets.SERVICE.key, {}).get(measure.key)
    against = {"better peer": _best(of(lambda r: r == "peer"), measure.higher_is_better),
               "best peer, any pool": _best(of(lambda r: r in ("peer", "usual")), measure.higher_is_better),
               "nginx": median.get(targets.NGINX.key, {}).get(key)}
    return {name: (mine / other if mine is not None and other else None) for name, other in against.items()}


def verdict(measure, ratio, mine):
    """True or False where the measure has a target, None where it has none."""
    if measure.limit is not None:
        return None if mine is None else mine < measure.limit
    if measure.target is None or ratio is None:
        return None
    return ratio >= measure.target if measure.higher_is_better else ratio <= measure.target


def target_text(measure):
    if measure.limit is not None:
        return f"< {measure.limit:g} {measure.unit}"
    if measure.target is None:
        return ""
    return f"{'≥' if measure.higher_is_better else '≤'} {measure.target:g}× {measure.ratio_to}"


def _number(value, unit):
    if value is None:
        return "—"
    if unit in ("ms", "µs", "calls"):
        return f"{value:.3g}" if value < 100 else f"{value:.0f}"
    return f"{value:,.0f}"


def measured(median):
    """The measures that some target has a figure for: a run of the counting pass alone has no others."""
    return [m for m in MEASURES if any(m.key in figures for figures in median.values())]


def markdown(median, errors):
    head = ["measure"] + [t.label for t in targets.ALL] + ["÷ better peer", "÷ best peer, any pool", "÷ nginx",
                                                           "target", "met"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    flagged = []
    for m in measured(median):
        cells = [f"{m.label} ({m.unit})"]
        for t in targets.ALL:
            text = _number(median.get(t.key, {}).get(m.key), m.unit)
            if errors.get(t.key, {}).get(m.key):
                text += " †"
                flagged.append(f"{t.label}, {m.label}: {errors[t.key][m.key]}")
            cells.append(text)
        r = ratios(m, median)
        cells += [f"{r[name]:.2f}" if r[name] is not None else "—" for name in ("better peer", "best peer, any pool", "nginx")]
        met = verdict(m, r[m.ratio_to], median.get(targets.SERVICE.key, {}).get(m.key))
        cells += [target_text(m), {True: "yes", False: "no", None: ""}[met]]
        lines.append("| " + " | ".join(cells) + " |")
    if flagged:
        lines.append("")
        lines.append("† runs with failed requests (non-2xx answers or socket errors), summed over the repetitions: "
                     + "; ".join(flagged))
    return "\n".join(lines)


def document(median, runs, errors, info):
    """Everything as one JSON-ready dict."""
    out = dict(info)
    out["targets"] = [asdict(t) for t in targets.ALL]
    shown = measured(median)
    out["measures"] = [asdict(m) for m in shown]
    out["medians"] = median
    out["ratios"] = {m.key: ratios(m, median) for m in shown}
    out["met"] = {m.key: verdict(m, out["ratios"][m.key][m.ratio_to], median.get(targets.SERVICE.key, {}).get(m.key))
                  for m in shown}
    out["errors"] = errors
    out["runs"] = runs
    return out
