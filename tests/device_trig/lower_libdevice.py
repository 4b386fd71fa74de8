"""Lowers the CUDA library's sinf and cosf from libdevice's IR to IR that runs on the host.

`lower(ir)` takes libdevice disassembled by llvm-dis and returns a module with
`float libdevice_sinf(float)` and `float libdevice_cosf(float)`. Each device operation becomes the
host operation that rounds the same way:
  __nvvm_reflect("__CUDA_FTZ")   0 (no flush to zero), so the .ftz branches are dead; their calls
                                  go to ftz_branch_taken(), which aborts should one run after all
  llvm.nvvm.fma.rn.f             llvm.fma.f32
  llvm.nvvm.mul.rn.f             fmul
  llvm.nvvm.fabs.f               llvm.fabs.f32
  llvm.nvvm.f2i.rn               llvm.rint.f32 (ties to even), then a saturating conversion:
                                  cvt.rni.s32.f32 clamps to the int range and gives 0 for NaN
  mad.lo.cc.u32 / madc.hi.u32    the 64-bit sum a·b + c, split into its low and high words
  addrspace(1)                   the default address space
"""

import re

FUNCTIONS = {"__nv_sinf": "libdevice_sinf", "__nv_cosf": "libdevice_cosf"}

HEADER = """\
%struct.uint2 = type { i32, i32 }
declare float @llvm.fma.f32(float, float, float)
declare float @llvm.fabs.f32(float)
declare float @llvm.rint.f32(float)
declare i32 @llvm.fptosi.sat.i32.f32(float)
declare void @ftz_branch_taken()
"""

_ARG = r"(?:float|i32) ([^,)]+)"
_REWRITES = [
    (re.compile(r"^(\s*)(%\S+) = call i32 @__nvvm_reflect\(.*$"), r"\1\2 = add i32 0, 0"),
    (re.compile(r"^(\s*)(%\S+) = call (float|i32) @llvm\.nvvm\.[\w.]*ftz[\w.]*\(.*$"),
     lambda m: f"{m[1]}call void @ftz_branch_taken()\n"
               f"{m[1]}{m[2]} = {'fadd float 0.0, 0.0' if m[3] == 'float' else 'add i32 0, 0'}"),
    (re.compile(rf"^(\s*)(%\S+) = call float @llvm\.nvvm\.fma\.rn\.f\({_ARG}, {_ARG}, {_ARG}\).*$"),
     r"\1\2 = call float @llvm.fma.f32(float \3, float \4, float \5)"),
    (re.compile(rf"^(\s*)(%\S+) = call float @llvm\.nvvm\.mul\.rn\.f\({_ARG}, {_ARG}\).*$"),
     r"\1\2 = fmul float \3, \4"),
    (re.compile(rf"^(\s*)(%\S+) = call float @llvm\.nvvm\.fabs\.f\({_ARG}\).*$"),
     r"\1\2 = call float @llvm.fabs.f32(float \3)"),
    (re.compile(rf"^(\s*)%(\S+) = call i32 @llvm\.nvvm\.f2i\.rn\({_ARG}\).*$"),
     r"\1%rint.\2 = call float @llvm.rint.f32(float \3)\n"
     r"\1%\2 = call i32 @llvm.fptosi.sat.i32.f32(float %rint.\2)"),
    (re.compile(r'^(\s*)%(\S+) = call \{ i32, i32 \} asm "\{\\0A\\09mad\.lo\.cc\.u32 .*'
                r'"=r,=r,r,r,r"\(i32 ([^,]+), i32 ([^,]+), i32 ([^)]+)\).*$'),
     lambda m: "\n".join(m[1] + line for line in [
         f"%a.{m[2]} = zext i32 {m[3]} to i64", f"%b.{m[2]} = zext i32 {m[4]} to i64",
         f"%c.{m[2]} = zext i32 {m[5]} to i64", f"%ab.{m[2]} = mul i64 %a.{m[2]}, %b.{m[2]}",
         f"%sum.{m[2]} = add i64 %ab.{m[2]}, %c.{m[2]}",
         f"%lo.{m[2]} = trunc i64 %sum.{m[2]} to i32",
         f"%shr.{m[2]} = lshr i64 %sum.{m[2]}, 32", f"%hi.{m[2]} = trunc i64 %shr.{m[2]} to i32",
         f"%pair.{m[2]} = insertvalue {{ i32, i32 }} undef, i32 %lo.{m[2]}, 0",
         f"%{m[2]} = insertvalue {{ i32, i32 }} %pair.{m[2]}, i32 %hi.{m[2]}, 1"])),
]


def _function(ir, name):
    match = re.search(rf"^define [^\n]*@{name}\(.*?^}}$", ir, re.M | re.S)
    if match is None:
        raise ValueError(f"libdevice defines no @{name}")
    return match[0]


def _rewrite(line):
    for pattern, replacement in _REWRITES:
        line, count = pattern.subn(replacement, line)
        if count:
            return line
    if "nvvm" in line or " asm " in line:
        raise ValueError(f"no host form for: {line.strip()}")
    return line


def lower(ir):
    reflect = re.search(r'^@\.str = .*c"(\w+)\\00"', ir, re.M)
    if reflect is None or reflect[1] != "__CUDA_FTZ":
        raise ValueError("__nvvm_reflect is expected to ask for __CUDA_FTZ only")
    table = re.search(r"^@__cudart_i2opi_f = .*$", ir, re.M)[0]
    parts = [HEADER, re.sub(r"internal addrspace\(1\) global", "internal constant", table)]
    for device, host in FUNCTIONS.items():
        body = _function(ir, device).replace(f"@{device}(", f"@{host}(")
        body = re.sub(r"\) #\d+ \{$", ") {", body, flags=re.M)
        lines = [_rewrite(line) for line in body.splitlines()]
        body = "\n".join(lines).replace(" addrspace(1)", "")
        body = re.sub(r" #\d+(?=,|$)", "", body, flags=re.M)
        body = re.sub(r", !(srcloc|llvm\.loop) !\d+", "", body)
        parts.append(body)
    return "\n".join(parts) + "\n"
