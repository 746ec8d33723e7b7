#!/usr/bin/env python3
"""What the real sm_120a build of the pack's kernels must contain, checked on nvcc's own output
(this toolkit has no cuobjdump): the PTX of each kernel and ptxas's resource usage.

  check_nvcc_build.py <nvcc> <source root> <scratch dir>

- k_tcg: 2-D tensor loads, mbarrier parity waits, ldmatrix and the int8 m16n8k32 multiply; no
  static shared memory, no spills; its dynamic shared memory is the sm_120 opt-in maximum.
- k_tc_fused (both variants): the int8 m16n8k32 multiply, at most 128 registers per thread (a
  512-thread block needs that, or every launch fails and silently falls back).
- k_fused and k_tile (the four-way fallbacks): dp4a.
"""
import concurrent.futures
import os
import re
import subprocess
import sys

MMA = "mma.sync.aligned.m16n8k32.row.col.s32.s8.s8.s32"
SM120_OPTIN_SHARED = 101376  # 99 KiB per block on compute capability 12.0

# kernel (a piece of its mangled name) -> (source, instructions its PTX must hold)
KERNELS = {
    "5k_tcg": ("tc_gemm.cu", ["cp.async.bulk.tensor.2d", "mbarrier.try_wait.parity", "ldmatrix",
                              MMA]),
    "10k_tc_fusedILb0E": ("tc_fused_kernels.cu", [MMA]),
    "10k_tc_fusedILb1E": ("tc_fused_kernels.cu", [MMA]),
    "7k_fused": ("fused_kernels.cu", ["dp4a"]),
    "6k_tile": ("mining_kernels.cu", ["dp4a"]),
}


def nvcc(args, cwd):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"FAIL: {' '.join(args)}\n{r.stdout}{r.stderr}")
    return r.stdout + r.stderr


def compile_source(tool, root, scratch, source):
    path = os.path.join(root, "pack", "kernels", source)
    base = ["-DZLV_PACK_REAL_CUDA=1", f"-I{root}", "-O2", "-DNDEBUG", "-std=c++20", "-x", "cu"]
    ptx = os.path.join(scratch, source + ".ptx")
    nvcc([tool, *base, "-arch=compute_120a", "-ptx", path, "-o", ptx], scratch)
    usage = nvcc([tool, *base, "-gencode=arch=compute_120a,code=sm_120a", "--resource-usage",
                  "-c", path, "-o", os.path.join(scratch, source + ".o")], scratch)
    with open(ptx) as f:
        return f.read(), usage


def ptx_functions(ptx):
    """Every .entry and .func of a PTX module: name -> body text."""
    funcs = {}
    for m in re.finditer(r"^\s*(?:\.visible\s+|\.weak\s+)?\.(?:entry|func)\s+(?:\([^)]*\)\s*)?"
                         r"([A-Za-z_$][\w$]*)", ptx, re.M):
        start = ptx.find("{", m.end())
        depth, i = 0, start
        while i < len(ptx):
            if ptx[i] == "{":
                depth += 1
            elif ptx[i] == "}":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        funcs[m.group(1)] = ptx[start:i + 1]
    return funcs


def reachable_text(funcs, name):
    """The body of `name` and of every function it calls, transitively."""
    seen, todo, text = set(), [name], []
    while todo:
        f = todo.pop()
        if f in seen or f not in funcs:
            continue
        seen.add(f)
        body = funcs[f]
        text.append(body)
        todo += re.findall(r"\bcall(?:\.uni)?\s+(?:\([^)]*\),\s*)?([A-Za-z_$][\w$]*)", body)
    return "\n".join(text)


def resource_usage(usage, name):
    """(registers, static shared bytes, spill store bytes, spill load bytes) of one entry."""
    at = usage.find(f"Compiling entry function '{name}'")
    if at < 0:
        sys.exit(f"FAIL: ptxas reported nothing for {name}")
    block = usage[at:at + 2000]
    spills = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", block)
    regs = re.search(r"Used (\d+) registers", block)
    smem = re.search(r"Used \d+ registers[^\n]*?(\d+) bytes smem", block)
    return (int(regs.group(1)), int(smem.group(1)) if smem else 0, int(spills.group(1)),
            int(spills.group(2)))


def main():
    tool, root, scratch = sys.argv[1:4]
    os.makedirs(scratch, exist_ok=True)
    sources = sorted({src for src, _ in KERNELS.values()})
    with concurrent.futures.ThreadPoolExecutor(len(sources)) as pool:
        built = dict(zip(sources, pool.map(lambda s: compile_source(tool, root, scratch, s),
                                           sources)))
    failures = []
    for piece, (source, wanted) in KERNELS.items():
        ptx, usage = built[source]
        funcs = ptx_functions(ptx)
        names = [n for n in funcs if piece in n]
        entries = [n for n in names if re.search(r"\.entry\s+" + re.escape(n), ptx)]
        if len(entries) != 1:
            failures.append(f"{piece}: expected one kernel in {source}, found {entries}")
            continue
        name = entries[0]
        text = reachable_text(funcs, name)
        for insn in wanted:
            if insn not in text:
                failures.append(f"{piece}: its PTX lacks {insn}")
        regs, smem, spill_st, spill_ld = resource_usage(usage, name)
        print(f"{piece}: {regs} registers, {smem} bytes static shared, "
              f"{spill_st}/{spill_ld} bytes spilled")
        if piece == "5k_tcg":
            if smem != 0:
                failures.append(f"k_tcg uses {smem} bytes of static shared memory")
            if spill_st or spill_ld:
                failures.append(f"k_tcg spills ({spill_st} bytes stored, {spill_ld} loaded)")
        if piece.startswith("10k_tc_fused") and regs > 128:
            failures.append(f"{piece}: {regs} registers per thread, above 128 for 512 threads")

    # The launcher's dynamic shared memory, as the real build sees it.
    probe = os.path.join(scratch, "tcg_shared.cu")
    with open(probe, "w") as f:
        f.write('#include "pack/kernels/tc_gemm.hpp"\n'
                f"static_assert(zlv::pack::TCG_SHARED_BYTES == {SM120_OPTIN_SHARED});\n")
    r = subprocess.run([tool, "-DZLV_PACK_REAL_CUDA=1", f"-I{root}", "-std=c++20",
                        "-gencode=arch=compute_120a,code=sm_120a", "-c", probe, "-o",
                        probe + ".o"], cwd=scratch, capture_output=True, text=True)
    if r.returncode != 0:
        failures.append(f"k_tcg's dynamic shared memory is not {SM120_OPTIN_SHARED} bytes:\n"
                        + r.stderr)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
