#!/usr/bin/env python3
"""Writes the regression inputs of the known findings that are too large to
keep by hand. Each file is an input that once crashed or hung a reader; the
fuzz targets replay every file of regressions/<target>/ (run_fuzz.sh).

Usage: tests/fuzz/make_regressions.py   (rewrites the files below)
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, text):
    d = os.path.join(HERE, "regressions", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "w") as f:
        f.write(text)


def label_chain(blocks, depth):
    """`blocks` "&label { }" blocks, each `depth` levels deep, each going on
    below the deepest node of the one before: the merged tree is
    blocks * depth levels deep although no block passes the nesting limit."""
    out = ["/dts-v1/;\n/ { l0: a { }; };\n"]
    for k in range(blocks):
        out.append(f"&l{k} {{ " + "a { " * (depth - 1) + f"l{k + 1}: a {{ " + "}; " * depth + "};\n")
    return "".join(out)


def many_references(count):
    refs = " ".join("&n" for _ in range(count))
    return f"/dts-v1/;\n/ {{ n: node {{ }}; p = <{refs}>; }};\n"


def dotted_inline_key(parts):
    return "x = {" + ".".join("a" for _ in range(parts)) + " = 1}\n"


put("fuzz_devicetree", "merged-tree-depth-20-blocks.dts", label_chain(20, 1990))
put("fuzz_devicetree", "merged-tree-depth-one-block.dts", label_chain(1, 1990))
put("fuzz_devicetree", "references-20000.dts", many_references(20000))
toml = dotted_inline_key(200000)
put("fuzz_config", "inline-table-dotted-key-200000.toml", toml)
put("fuzz_partition_description", "inline-table-dotted-key-200000.toml", toml)
