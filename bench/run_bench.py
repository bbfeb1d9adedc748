#!/usr/bin/env python3
"""Benchmark of a whole qmpost run against the public-tool floor.

For each payload (a deterministic half random, half text mix, and real machine
code taken from a system library's .text section), each mode ("sign": ECDSA
P-256; "enc": AES-128-CTR and P-256) and each image size, it times:

  qmpost  the whole run: board directory (partition table, boot2 and mfg
          copies), signing (and encryption), efuse files, OTA files with xz,
          into a folder emptied of the previous run's outputs before the
          timing starts (as xz's output file is emptied before its timing);
          one more row times a run that replaces them. Before each timed
          run the page cache's dirty data are written out (sync), so that no
          run pays for writing out the files of the one before
  xz      xz alone on exactly the bytes qmpost compresses (the processed image)
  tools   the same work as one shell command with public tools: openssl enc,
          xz, openssl dgst -sign and sha256 of the outputs

The runs are paired A B A B (qmpost, then each floor in turn), after one
warm-up of each; every figure is a median over the pairs, and a ratio is the
median of the pair-by-pair ratios, so a drift of the machine's speed cancels.
Times and peak memory come from the kernel's accounting of each finished
process (wait4). The start-up row times an efuse-only run against /bin/true.

Usage: bench/run_bench.py [--qmpost PATH] [--sizes 1,4,16] [--runs N]
                          [--linear 1,4,16,64] [--quick]
       bench/run_bench.py --compare OTHER_QMPOST [--qmpost PATH]
The second form runs both builds on the same inputs (public key only, so that
every output is deterministic) and compares every output byte for byte.
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = os.path.join(ROOT, "examples", "keys", "test_p256_private.pem")
AES_KEY = "2b7e151628aed2a6abf7158809cf4f3c"
AES_IV = "f0f1f2f3f4f5f6f7f8f9fafb00000000"
XZ = ["xz", "-T1", "--format=xz", "--check=crc32", "--lzma2=preset=6,dict=32KiB"]
CODE_LIBS = ["/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/liblzma.so.5"]
MIB = 1 << 20

HEADER_LEN = 256
IMAGE_OFFSET = 0x1000
XIP_FLASH_BASE = 0xA0000000

PARTITION_TOML = """\
[pt_table]
address0 = 0xE000
address1 = 0xF000

[[pt_entry]]
type = 0
name = "FW"
device = 0
address0 = 0x10000
address1 = 0x8010000
size0 = 0x8000000
size1 = 0x8000000
len = 0

[[pt_entry]]
type = 2
name = "mfg"
device = 0
address0 = 0x10010000
address1 = 0
size0 = 0x32000
size1 = 0
len = 0
"""


# ---- inputs ----

def boot_header():
    h = bytearray(HEADER_LEN)
    h[0:4] = b"QXNP"
    h[8:12] = b"FCFG"
    rnd = random.Random(0xF1A5)
    h[12:96] = bytes(rnd.randrange(256) for _ in range(84))
    h[100:104] = b"PCFG"
    h[104:116] = bytes([0x04, 0x01, 0x00, 0x03, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00])
    struct.pack_into("<I", h, 124, IMAGE_OFFSET)
    struct.pack_into("<I", h, 176, XIP_FLASH_BASE)
    return bytes(h) + bytes(IMAGE_OFFSET - HEADER_LEN)


WORDS = (b"flash init ok wifi scanning ble advertising partition table boot header efuse "
         b"signature image hash encrypt device tree clock config module version error warning "
         b"the of and to in is for on with as by at from this that be are it").split()


def mix_body(size):
    """Half random bytes, half text, in 64 KiB runs: deterministic."""
    rnd = random.Random(0x5EED)
    out = bytearray()
    chunk = 64 * 1024
    while len(out) < size:
        out += rnd.randbytes(chunk // 2)
        text = bytearray()
        while len(text) < chunk // 2:
            text += b" ".join(rnd.choice(WORDS) for _ in range(12)) + b".\n"
        out += text[:chunk // 2]
    return bytes(out[:size])


def elf_text(path):
    """The .text section of an ELF64 little-endian file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit(f"{path}: not an ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def section(i):
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
    _, _, _, _, stroff, _ = section(shstrndx)
    for i in range(shnum):
        name, _, _, _, off, size = section(i)
        end = data.index(b"\0", stroff + name)
        if data[stroff + name:end] == b".text":
            return data[off:off + size]
    raise SystemExit(f"{path}: no .text section")


_code = None


def code_body(size):
    global _code
    if _code is None:
        lib = next((p for p in CODE_LIBS if os.path.exists(p)), None)
        if lib is None:
            raise SystemExit("no system library found for the machine-code payload: " + ", ".join(CODE_LIBS))
        _code = elf_text(lib)
    reps = size // len(_code) + 1
    return (_code * reps)[:size]


def make_image(payload, size_mib):
    size = size_mib * MIB
    body = mix_body(size - IMAGE_OFFSET) if payload == "mix" else code_body(size - IMAGE_OFFSET)
    return boot_header() + body


def make_board(directory):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "partition_cfg.toml"), "w") as f:
        f.write(PARTITION_TOML)
    for name in ("boot2_example.bin", "mfg_example.bin"):
        shutil.copy(os.path.join(ROOT, "examples", "board", name), directory)


def qmpost_args(qmpost, mode, image, board, key_option="--privatekey", key=KEY):
    args = [qmpost, "--chipname", "qm510", "--imgfile", image, "--brdcfgdir", board, key_option, key]
    if mode == "enc":
        args += ["--key", AES_KEY, "--iv", AES_IV]
    return args


# ---- timing ----

class Run:
    def __init__(self, wall, cpu, rss_kib):
        self.wall, self.cpu, self.rss_kib = wall, cpu, rss_kib


TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def timed(argv, stdout=subprocess.DEVNULL, cwd=None, prepare=None):
    """Runs argv once; returns its wall time, CPU time and peak memory.

    The peak comes from /usr/bin/time when it is there: a child forked from
    this (large) Python process would inherit its high-water mark."""
    if prepare:
        prepare()
    # Every run starts with no dirty data of an earlier run in the page cache,
    # so that none pays for writing out another's files.
    os.sync()
    out = stdout if stdout is not subprocess.DEVNULL else open(os.devnull, "wb")
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        wrapped = [TIME, "-q", "-o", report.name, "-f", "%M"] + argv if TIME else argv
        start = time.perf_counter()
        proc = subprocess.Popen(wrapped, stdout=out, stderr=subprocess.DEVNULL, cwd=cwd)
        _, status, ru = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        rss_kib = ru.ru_maxrss
        if TIME:
            lines = [l for l in report.read().split() if l.isdigit()]
            rss_kib = int(lines[-1]) if lines else rss_kib
    if out is not stdout:
        out.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"command failed with status {code}: {' '.join(argv)}")
    return Run(wall, ru.ru_utime + ru.ru_stime, rss_kib)


def paired(commands, runs):
    """commands: list of (name, callable returning Run). One warm-up each, then
    `runs` rounds in turn. Returns {name: [Run]}."""
    for _, run in commands:
        run()
    results = {name: [] for name, _ in commands}
    for _ in range(runs):
        for name, run in commands:
            results[name].append(run())
    return results


def med(xs):
    return statistics.median(xs)


def ratio(a, b):
    return med([x.wall / y.wall for x, y in zip(a, b)])


# ---- the benchmark ----

def bench_case(qmpost, work, payload, mode, size_mib, runs, with_tools=True):
    case = os.path.join(work, f"{payload}-{mode}-{size_mib}")
    os.makedirs(case, exist_ok=True)
    src = os.path.join(case, "input.bin")
    with open(src, "wb") as f:
        f.write(make_image(payload, size_mib))
    board = os.path.join(case, "board")
    make_board(board)
    run_dir = os.path.join(case, "run")
    os.makedirs(run_dir, exist_ok=True)
    app = os.path.join(run_dir, "app.bin")

    def fresh_input():
        # Like xz's output file, which is emptied before its timing starts,
        # the outputs of the previous run are removed before qmpost's
        # (replacing_row times a run that replaces them).
        shutil.rmtree(run_dir)
        os.makedirs(run_dir)
        shutil.copyfile(src, app)

    argv = qmpost_args(qmpost, mode, app, board)
    # The bytes qmpost compresses: the processed image.
    timed(argv, prepare=fresh_input)
    processed = os.path.join(case, "processed.bin")
    shutil.copyfile(app, processed)

    xz_out = os.path.join(case, "floor.xz")

    def run_xz():
        with open(xz_out, "wb") as out:
            return timed(XZ + ["-c", processed], stdout=out)

    tools = (
        f"set -e; cd '{case}'; "
        + (f"openssl enc -aes-128-ctr -K {AES_KEY} -iv {AES_IV} -in input.bin -out enc.bin; " if mode == "enc"
           else "cp input.bin enc.bin; ")
        + "openssl dgst -sha256 -sign '" + KEY + "' -out sig.der enc.bin; "
        + " ".join(XZ) + " -c enc.bin > tools.xz; "
        + "openssl dgst -sha256 enc.bin tools.xz > digests.txt"
    )

    commands = [("qmpost", lambda: timed(argv, prepare=fresh_input)), ("xz", run_xz)]
    if with_tools:
        commands.append(("tools", lambda: timed(["sh", "-c", tools])))
    return paired(commands, runs)


def replacing_row(qmpost, work, size_mib, runs):
    """The same run (mix, enc) into an empty folder and over the outputs of the
    previous run, which the file system then frees; paired A B A B."""
    case = os.path.join(work, f"replacing-{size_mib}")
    os.makedirs(case, exist_ok=True)
    src = os.path.join(case, "input.bin")
    with open(src, "wb") as f:
        f.write(make_image("mix", size_mib))
    board = os.path.join(case, "board")
    make_board(board)

    def run_in(name, empty):
        run_dir = os.path.join(case, name)
        os.makedirs(run_dir, exist_ok=True)
        app = os.path.join(run_dir, "app.bin")

        def prepare():
            if empty:
                shutil.rmtree(run_dir)
                os.makedirs(run_dir)
            shutil.copyfile(src, app)
        return lambda: timed(qmpost_args(qmpost, "enc", app, board), prepare=prepare)

    r = paired([("fresh", run_in("fresh", True)), ("over", run_in("over", False))], runs)
    return r["fresh"], r["over"]


def inspection_rows(qmpost, work, sizes, runs):
    """--info and --verify (anchored by the run's efuse file, with the AES key)
    on the files a run (mix, enc) writes: the image, its OTA packages (raw and
    xz, decoded inside), its hash file. Yields (size, file, flow, [Run])."""
    for size in sizes:
        case = os.path.join(work, f"inspect-{size}")
        os.makedirs(case, exist_ok=True)
        board = os.path.join(case, "board")
        make_board(board)
        app = os.path.join(case, "app.bin")
        with open(app, "wb") as f:
            f.write(make_image("mix", size))
        timed(qmpost_args(qmpost, "enc", app, board))
        efuse = os.path.join(case, "efusedata.bin")
        for name in ("app.bin", "app.bin.ota", "app.xz.ota", "app.bin.hash"):
            path = os.path.join(case, name)
            flows = {
                "info": [qmpost, "--chipname", "qm510", "--info", path],
                "verify": [qmpost, "--chipname", "qm510", "--verify", path, "--trust_efuse", efuse,
                           "--key", AES_KEY, "--iv", AES_IV],
            }
            for flow, argv in flows.items():
                r = paired([(flow, lambda argv=argv: timed(argv, cwd=case))], runs)[flow]
                yield size, name, os.path.getsize(path), flow, r


def inspection_table(qmpost, work, sizes, runs):
    print()
    print("Inspection (--info; --verify anchored by the efuse file, with the AES key): peak memory "
          "against the bound of twice the file plus 16 MiB")
    print("| MiB | file | bytes | flow | time | peak | bound | within |")
    print("|---|---|---|---|---|---|---|---|")
    for size, name, nbytes, flow, r in inspection_rows(qmpost, work, sizes, runs):
        peak = max(a.rss_kib for a in r) / 1024
        bound = 2 * nbytes / MIB + 16
        print(f"| {size} | {name} | {nbytes} | {flow} | {ms(med([a.wall for a in r]))} | {peak:.1f} MiB | "
              f"{bound:.1f} MiB | {'yes' if peak < bound else 'NO'} |", flush=True)


def startup(qmpost, work, runs):
    d = os.path.join(work, "startup")
    os.makedirs(d, exist_ok=True)
    # Key options are refused without an image, so the efuse-only run sets an efuse option.
    argv = [qmpost, "--chipname", "qm510", "--edbg_mode", "close"]
    return paired([("qmpost", lambda: timed(argv, cwd=d)), ("true", lambda: timed(["/bin/true"]))], runs)


def ms(s):
    return f"{s * 1000:.0f} ms" if s < 10 else f"{s:.1f} s"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--qmpost", default=os.path.join(ROOT, "build", "qmpost"))
    ap.add_argument("--sizes", default="1,4,16", help="image sizes in MiB (comma-separated)")
    ap.add_argument("--runs", type=int, default=5, help="counted pairs per case (default 5)")
    ap.add_argument("--linear", default="1,4,16,64",
                    help="sizes in MiB of the linearity rows (mix, enc; empty: none)")
    ap.add_argument("--quick", action="store_true", help="1 and 4 MiB, 3 pairs, linearity up to 16 MiB")
    ap.add_argument("--payloads", default="mix,code")
    ap.add_argument("--modes", default="sign,enc")
    ap.add_argument("--work", help="folder for the inputs and outputs (default: a temporary folder)")
    ap.add_argument("--compare", metavar="OTHER_QMPOST", help="compare the outputs of two builds byte for byte")
    ap.add_argument("--inspection", action="store_true", help="only the --info/--verify peak memory table")
    args = ap.parse_args()
    if args.quick:
        args.sizes, args.runs, args.linear = "1,4", 3, "1,4,16"
    qmpost = os.path.abspath(args.qmpost)
    if not os.access(qmpost, os.X_OK):
        raise SystemExit(f"{qmpost}: not found; build it first (see README)")
    for tool in ("xz", "openssl"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed by the benchmark")
    work = args.work or tempfile.mkdtemp(prefix="qmpost-bench-")
    os.makedirs(work, exist_ok=True)
    try:
        if args.compare:
            return compare(qmpost, os.path.abspath(args.compare), work)
        sizes = [int(s) for s in args.sizes.split(",") if s]
        if args.inspection:
            inspection_table(qmpost, work, sizes, args.runs)
            return 0
        print(f"qmpost {qmpost}; {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
              f"{args.runs} pairs per case after a warm-up; medians")
        print()
        print("| payload | mode | MiB | qmpost | xz alone | tools | qmpost/xz | qmpost/tools | "
              "qmpost peak | xz peak |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for payload in args.payloads.split(","):
            for mode in args.modes.split(","):
                for size in sizes:
                    r = bench_case(qmpost, work, payload, mode, size, args.runs)
                    q, x, t = r["qmpost"], r["xz"], r["tools"]
                    print(f"| {payload} | {mode} | {size} | {ms(med([a.wall for a in q]))} | "
                          f"{ms(med([a.wall for a in x]))} | {ms(med([a.wall for a in t]))} | "
                          f"{ratio(q, x):.3f}x | {ratio(q, t):.3f}x | "
                          f"{max(a.rss_kib for a in q) / 1024:.0f} MiB | {max(a.rss_kib for a in x) / 1024:.0f} MiB |",
                          flush=True)
        linear = [int(s) for s in args.linear.split(",") if s]
        if linear:
            print()
            print("Linearity (mix, enc; qmpost alone, 3 pairs with xz):")
            print("| MiB | qmpost | per MiB | qmpost/xz | peak | peak - image |")
            print("|---|---|---|---|---|---|")
            for size in linear:
                r = bench_case(qmpost, work, "mix", "enc", size, min(args.runs, 3), with_tools=False)
                q, x = r["qmpost"], r["xz"]
                peak = max(a.rss_kib for a in q) / 1024
                print(f"| {size} | {ms(med([a.wall for a in q]))} | {ms(med([a.wall for a in q]) / size)} | "
                      f"{ratio(q, x):.3f}x | {peak:.0f} MiB | {peak - size:.0f} MiB |", flush=True)
        if sizes:
            fresh, over = replacing_row(qmpost, work, max(sizes), max(args.runs, 5))
            print()
            print(f"Replacing the previous run's outputs (mix, enc, {max(sizes)} MiB, {max(args.runs, 5)} pairs): "
                  f"{ms(med([a.wall for a in over]))} against {ms(med([a.wall for a in fresh]))} into an empty folder, "
                  f"{ratio(over, fresh):.3f}x")
        if sizes:
            inspection_table(qmpost, work, sizes, min(args.runs, 3))
        print()
        s = startup(qmpost, work, max(args.runs, 10))
        q, t = s["qmpost"], s["true"]
        print(f"Start-up (efuse-only run vs /bin/true, {max(args.runs, 10)} pairs): "
              f"qmpost {med([a.wall for a in q]) * 1000:.1f} ms, /bin/true {med([a.wall for a in t]) * 1000:.1f} ms, "
              f"difference {med([a.wall - b.wall for a, b in zip(q, t)]) * 1000:.1f} ms; "
              f"peak {max(a.rss_kib for a in q) / 1024:.1f} MiB")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


# ---- byte-for-byte comparison of two builds ----

def _public_key(work):
    pub = os.path.join(work, "test_p256_public.pem")
    subprocess.run(["openssl", "ec", "-in", KEY, "-pubout", "-out", pub], check=True, stderr=subprocess.DEVNULL)
    return pub


def compare(a, b, work):
    """Runs both builds on the same inputs with a public key only (no random
    signature) and compares every file they write and every log line."""
    pub = _public_key(work)
    failures = 0
    for payload in ("mix", "code"):
        for mode in ("sign", "enc"):
            src = os.path.join(work, f"cmp-{payload}-{mode}.bin")
            with open(src, "wb") as f:
                f.write(make_image(payload, 1))
            trees = []
            for tag, qmpost in (("a", a), ("b", b)):
                d = os.path.join(work, f"cmp-{payload}-{mode}-{tag}")
                shutil.rmtree(d, ignore_errors=True)
                make_board(os.path.join(d, "board"))
                shutil.copyfile(src, os.path.join(d, "app.bin"))
                argv = qmpost_args(qmpost, mode, "app.bin", "board", "--publickey", pub)
                log = subprocess.run(argv, cwd=d, capture_output=True, text=True)
                if log.returncode != 0:
                    raise SystemExit(f"{qmpost} failed: {log.stdout}{log.stderr}")
                # Without the time stamps and the folder of the run.
                lines = [l.split(" - ", 1)[-1].replace(d + "/", "") for l in log.stdout.splitlines()]
                trees.append((d, lines))
            (da, la), (db, lb) = trees
            names = sorted(set(os.listdir(da)) | set(os.listdir(db)))
            for name in names:
                pa, pb = os.path.join(da, name), os.path.join(db, name)
                if os.path.isdir(pa) or os.path.isdir(pb):
                    continue
                same = os.path.exists(pa) and os.path.exists(pb) and open(pa, "rb").read() == open(pb, "rb").read()
                if not same:
                    failures += 1
                    print(f"DIFFERENT {payload}/{mode}: {name}")
            if la != lb:
                failures += 1
                print(f"DIFFERENT {payload}/{mode}: log lines")
            print(f"{payload}/{mode}: {len(names)} files and {len(la)} log lines compared")
    print("outputs identical" if failures == 0 else f"{failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
