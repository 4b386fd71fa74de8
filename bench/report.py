"""The benchmark's results as a Markdown table and a PNG plot."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PEERS = ("tessvar", "torch", "ceres", "floor")
LABELS = {"tessvar": "tessvar forward", "torch": "vectorised PyTorch", "ceres": "Ceres DENSE_SCHUR",
          "floor": "dense linear algebra of the tensor library"}
STAGE_ORDER = ("linearize", "accumulate", "eliminate", "factorize", "solve", "retract")
PER_CALL = ("unique", "structure", "system")


def ms(seconds):
    return f"{seconds * 1e3:.2f}"


def threads_of(results):
    return sorted({key for size in results["peers"].values() for key in size["ratios"]},
                  key=lambda k: int(k[:-1]))


def core_list(cores):
    return ", ".join(map(str, cores)) if cores else "none"


def request_tables(r):
    """The typical request and one iteration against Ceres under each load; the demo loop."""
    every = f"{r['machine']['threads']}t"
    lines = ["", "## The request and one iteration, on quiet and busy cores", "",
             "One `forward` call of 2 iterations, its set-up included (the typical request), and "
             f"one iteration (a call of {r['iterations']} iterations over {r['iterations']}), "
             "against Ceres doing the same; at 1 and all threads, with no busy process "
             "(quiet), with one on 3 of every 5 of the bench's cores (partial) and with one on "
             "each (full). The busy processes spin, one per core, started and stopped by the "
             "bench. Medians in ms; ratios are medians of same-round ratios.", "",
             "| load | busy cores | load average | size | threads | tessvar call | Ceres call "
             "| tessvar / Ceres, call | tessvar ms per iteration | Ceres ms per iteration | "
             "tessvar / Ceres, iteration | tessvar all / 1 thread, call | tessvar all / 1 thread, "
             "iteration | Ceres all / 1 thread, call |",
             "|---|---|---:|---|---:|" + "---:|" * 9]
    for load, entry in r["requests"].items():
        for size, s in entry["sizes"].items():
            for t in threads_of(r):
                med, ratio = s["medians"], s["ratios"]
                scaling = (f"{ratio['call all / 1t']:.2f} | {ratio['iteration all / 1t']:.2f} | "
                           f"{ratio['ceres call all / 1t']:.2f}" if t == every and t != "1t"
                           else " | | ")
                lines.append(
                    f"| {load} | {core_list(entry['busy_cores'])} | "
                    f"{entry['load_average'][0]:.1f} | {size} | {t[:-1]} | "
                    f"{ms(med[f'tessvar call {t}'])} | {ms(med[f'ceres call {t}'])} | "
                    f"{ratio[f'call {t} / ceres']:.3f} | {ms(med[f'tessvar iteration {t}'])} | "
                    f"{ms(med[f'ceres iteration {t}'])} | {ratio[f'iteration {t} / ceres']:.3f} | "
                    + scaling + " |")
    d = r["demo_loop"]
    lines += ["", "## The demo's window loop", "",
              f"The loop of `scripts/demo.sh` with its defaults ({d['frames']} frames, window "
              f"{d['window']}, {d['iterations']} iterations per step; {d['edges']} edges in all): "
              "seconds at 1 thread and at the default thread count, under the same loads; in "
              "all, and of that the time spent in tessvar's functions (the rest is the demo's "
              "own bookkeeping with tensor-library operations).", "",
              "| load | busy cores | load average | 1 thread, s | default threads, s | "
              "default / 1 thread | in tessvar, 1 thread, s | in tessvar, default threads, s | "
              "default / 1 thread, in tessvar |", "|---|---|---:|" + "---:|" * 6]
    for load, entry in d["loads"].items():
        med, inside = entry["medians"], entry["tessvar_medians"]
        lines.append(f"| {load} | {core_list(entry['busy_cores'])} | "
                     f"{entry['load_average'][0]:.1f} | {med['1t']:.2f} | {med[every]:.2f} | "
                     f"{entry['ratio']:.2f} | {inside['1t']:.2f} | {inside[every]:.2f} | "
                     f"{entry['tessvar_ratio']:.2f} |")
    return lines


def markdown(r):
    m = r["machine"]
    threads = threads_of(r)
    lines = [
        "# tessvar CPU benchmark",
        "",
        f"{m['cpu']}, {m['cores']} cores; the bench ran on cores {core_list(m['bench_cores'])}, "
        f"all threads = {m['threads']}, torch {m['torch']}; load average of the machine "
        f"{m['load_before'][0]:.1f} before, {m['load_after'][0]:.1f} after. "
        f"{r['iterations']} Gauss-Newton iterations per call unless stated, {r['repeats']} "
        "interleaved rounds; medians, and medians of paired (same-round) ratios.",
    ]
    lines += request_tables(r)
    lines += [
        "",
        "## Milliseconds per iteration",
        "",
        "| size | edges | patches | threads | " + " | ".join(LABELS[p] for p in PEERS)
        + " | tessvar / PyTorch | tessvar / Ceres | tessvar / dense linear algebra |",
        "|---|---:|---:|---:|" + "---:|" * (len(PEERS) + 3),
    ]
    for size, s in r["peers"].items():
        for t in threads:
            ratio = s["ratios"][t]
            lines.append(f"| {size} | {s['edges']} | {s['patches']} | {t[:-1]} | "
                         + " | ".join(ms(s["medians"][f"{p} {t}"]) for p in PEERS)
                         + f" | {ratio['torch']:.3f} | {ratio['ceres']:.3f} | "
                         f"{ratio['floor']:.2f} |")
    lines += ["", "## Throughput on the typical problem", "",
              "| operation | threads | tessvar per s | PyTorch per s | tessvar speed-up |",
              "|---|---:|---:|---:|---:|"]
    tp = r["throughput"]
    for op, unit in (("reproject", "samples"), ("neighbors", "edges")):
        for t in threads:
            lines.append(f"| {op} ({unit}) | {t[:-1]} | {tp['rates'][f'{op} tessvar {t}']:.3g} | "
                         f"{tp['rates'][f'{op} torch {t}']:.3g} | {tp['speedups'][f'{op} {t}']:.1f}× |")
    lines += ["", "## Scaling of tessvar per iteration", "",
              "| grows | threads | sizes | ms per iteration | fitted exponent |",
              "|---|---:|---|---|---:|"]
    for axis, by_threads in r["scaling"].items():
        for t, s in by_threads.items():
            lines.append(f"| {axis} | {t[:-1]} | {', '.join(map(str, s['size']))} | "
                         f"{', '.join(ms(x) for x in s['seconds'])} | {s['exponent']:.2f} |")
    lines += stage_tables(r["stages"], threads)
    lines += ["", "## Peak extra memory and wall time of one forward call (2 iterations)", "",
              "| problem | edges | frames | implementation | MiB | seconds |",
              "|---|---:|---:|---|---:|---:|"]
    for size, by_impl in r["peak_memory"].items():
        for impl, m in by_impl.items():
            lines.append(f"| {size} | {m['edges']} | {m['frames']} | {LABELS[impl]} | "
                         f"{m['peak_extra_bytes'] / 2**20:.1f} | {m['seconds']:.3f} |")
    if "sequence" in r:
        lines += sequence_tables(r["sequence"])
    return "\n".join(lines) + "\n"


def sequence_tables(sq):
    """The co-visible factorisation against the tensor library's, and a whole sequence's growth."""
    lines = ["", "## Co-visible windows and whole sequences", "",
             f"Load average {sq['load_average'][0]:.1f} at the start. The CPU layer's block "
             "factorisation of a fully co-visible window (every frame sees every patch) against "
             "torch.linalg.cholesky of a symmetric positive definite matrix of the same order, "
             "timed side by side (medians, ms).", "",
             "| threads | order | tessvar factorisation | torch.linalg.cholesky | ratio |",
             "|---:|---:|---:|---:|---:|"]
    for row in sq["covisible_factorisation"]:
        lines.append(f"| {row['threads']} | {row['order']} | {ms(row['tessvar_seconds'])} | "
                     f"{ms(row['cholesky_seconds'])} | {row['ratio']:.2f} |")
    g = sq["growth"]
    lines += ["", "One iteration (its set-up included) on a banded window (4 patches per frame, "
              "each seen by the frames within 2), each in a fresh process: wall time and peak "
              "extra resident memory (medians of time, largest memory).", "",
              "| frames | edges | seconds | extra MiB |", "|---:|---:|---:|---:|"]
    for row in g["rows"]:
        lines.append(f"| {row['frames']} | {row['edges']} | {row['seconds']:.3f} | "
                     f"{row['peak_extra_bytes'] / 2**20:.1f} |")
    first, last = g["rows"][0]["frames"], g["rows"][-1]["frames"]
    lines += ["", f"{last:,} frames against {first:,}: {g['time_ratio']:.1f}x the time, "
              f"{g['extra_memory_bytes'] / 2**30:.2f} GiB of extra memory."]
    return lines


def amdahl_cap(serial, threads):
    """The speed-up at `threads` threads of a call whose share `serial` runs on one thread."""
    return 1.0 / (serial + (1.0 - serial) / threads)


def stage_tables(st, threads):
    rate = st["kernel_flops_per_second"]
    lines = ["", "## Where one CPU iteration goes", "",
             f"Stages of the CPU layer timed one by one (medians, ms). Minimum work per stage in "
             f"MFLOP; the floor at N threads is that work over N times the measured rate of the "
             f"layer's own 8-lane arithmetic (separate multiplies and adds, no FMA, enough "
             f"independent sums to reach the core's throughput) on one thread, "
             f"{rate / 1e9:.2f} GFLOP/s. The once-per-call stages (distinct patch ids, structure, "
             "buffers) are shown apart; 'iteration' sums the others.", "",
             "| size | threads N | " + " | ".join(STAGE_ORDER) + " | iteration | "
             "floor at N threads = work / (N × kernel rate) | iteration / floor at N threads | "
             "patch ids + structure + buffers (per call) |",
             "|---|---:|" + "---:|" * (len(STAGE_ORDER) + 4)]
    for size, by_threads in st["sizes"].items():
        for t in threads:
            b = by_threads[t]
            sec = b["seconds"]
            lines.append(f"| {size} | {t[:-1]} | " + " | ".join(ms(sec[k]) for k in STAGE_ORDER)
                         + f" | {ms(b['iteration_seconds'])} | {ms(b['floor_seconds'])} | "
                         f"{b['iteration_seconds'] / b['floor_seconds']:.2f} | "
                         f"{ms(sum(sec[k] for k in PER_CALL))} |")
    every = threads[-1]
    lines += ["", "## Threads on a call of 2 iterations", "",
              "From the stage timings: a call of 2 iterations with its set-up; its serial share "
              "at 1 thread (the time outside stages of more than one chunk, which only the "
              "calling thread runs, over the whole), the speed-up that share allows at "
              f"{every[:-1]} threads (Amdahl's law) and the speed-up measured.", "",
              "| size | call at 1 thread, ms | serial share at 1 thread | "
              f"Amdahl cap at {every[:-1]} threads | call at {every[:-1]} threads, ms | "
              f"speed-up at {every[:-1]} threads |", "|---|" + "---:|" * 5]
    for size, by_threads in st["sizes"].items():
        one, all_ = by_threads["1t"], by_threads[every]
        serial = 1.0 - one["call_shared_seconds"] / one["call_seconds"]
        lines.append(f"| {size} | {ms(one['call_seconds'])} | {100 * serial:.1f} % | "
                     f"{amdahl_cap(serial, int(every[:-1])):.2f} | {ms(all_['call_seconds'])} | "
                     f"{one['call_seconds'] / all_['call_seconds']:.2f} |")
    lines += ["", "| size | " + " | ".join(f"{k}, MFLOP" for k in STAGE_ORDER[:-1])
              + " | 6×6 products of the elimination | stored pose blocks |",
              "|---|" + "---:|" * (len(STAGE_ORDER) + 1)]
    for size, by_threads in st["sizes"].items():
        b = next(iter(by_threads.values()))
        lines.append(f"| {size} | " + " | ".join(f"{b['flops'][k] / 1e6:.2f}"
                                                 for k in STAGE_ORDER[:-1])
                     + f" | {b['schur_products']} | {b['stored_blocks']} |")
    lines += ["", "## The deterministic solve against the tensor library's", "",
              "Factorisation and triangular solves of the same regularised reduced system: "
              "tessvar's own block Cholesky, bit-identical at any thread count (its solve stage also "
              "back-substitutes the inverse depths), and "
              "linalg_cholesky + cholesky_solve (medians, ms).", "",
              "| size | threads | tessvar | tensor library | ratio |", "|---|---:|---:|---:|---:|"]
    for size, by_threads in st["sizes"].items():
        for t in threads:
            b = by_threads[t]
            ours = b["seconds"]["factorize"] + b["seconds"]["solve"]
            lines.append(f"| {size} | {t[:-1]} | {ms(ours)} | {ms(b['library_solve_seconds'])} | "
                         f"{ours / b['library_solve_seconds']:.2f} |")
    return lines


def plot(r, path):
    threads = threads_of(r)
    fig, (bars, scale) = plt.subplots(1, 2, figsize=(12, 4.5))
    sizes = list(r["peers"])
    width = 0.8 / (len(PEERS) * len(threads))
    k = 0
    for t in threads:
        for p in PEERS:
            xs = [i + (k - (len(PEERS) * len(threads) - 1) / 2) * width for i in range(len(sizes))]
            ys = [r["peers"][s]["medians"][f"{p} {t}"] * 1e3 for s in sizes]
            bars.bar(xs, ys, width, label=f"{LABELS[p]}, {t[:-1]} thr.")
            k += 1
    bars.set_xticks(range(len(sizes)), sizes)
    bars.set_yscale("log")
    bars.set_ylabel("ms per iteration")
    bars.set_title("one Gauss-Newton iteration")
    bars.legend(fontsize=6)
    for axis, marker in (("edges", "o"), ("frames", "s")):
        for t, s in r["scaling"][axis].items():
            scale.loglog(s["size"], [x * 1e3 for x in s["seconds"]], marker=marker,
                         label=f"vs {axis}, {t[:-1]} thr. (exp. {s['exponent']:.2f})")
    scale.set_xlabel("edges, or frames")
    scale.set_ylabel("ms per iteration")
    scale.set_title("tessvar scaling")
    scale.legend(fontsize=7)
    m = r["machine"]
    fig.suptitle(f"{m['cores']} cores, {m['threads']} threads, torch {m['torch']}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
