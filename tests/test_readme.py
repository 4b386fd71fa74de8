"""The README and the pages under docs/: the quick start runs as printed, refines its scene back
to the truth and prints what the README says it prints; every other code block runs or is
compared with what it quotes; every relative link reaches a file and a heading."""

import contextlib
import doctest
import inspect
import io
import re
import unicodedata
from pathlib import Path

import pytest
import torch

import tessvar

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").glob("*.md"))
FENCED = re.compile(r"^```(\w*)\n(.*?)^```", re.S | re.M)
# Measured spread: the largest inverse-depth error after the quick start is 3.3e-7 to 4.6e-7
# across MKL code paths, thread counts and the dense and block-sparse CPU solves (the pose error
# 1.2e-7, one rounding step of 1.0): the float32 residuals carry rounding of about 2e-5 px, which
# the depth Jacobian (about 40 px per unit of inverse depth) turns into a few 1e-7. The README's
# bound of 1e-6 leaves a margin of 2.2.
BOUND = 1e-6


def quick_start_section():
    return README.read_text().split("## Python quick start", 1)[1].split("\n## ", 1)[0]


def after_quick_start():
    """The names the quick start leaves, as the pages' Python blocks expect them."""
    code = FENCED.search(quick_start_section()).group(2)
    scope = {}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(code, "README quick start", "exec"), scope)
    return scope


def blocks(language):
    """(page name, code) of every fenced block of the pages in `language`."""
    return [(page.name, code) for page in PAGES for lang, code in FENCED.findall(page.read_text())
            if lang == language]


def test_quick_start_runs_converges_and_prints_what_the_readme_says():
    text = quick_start_section()
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    scope, printed = {}, io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, "README quick start", "exec"), scope)
    torch.testing.assert_close(scope["poses"], scope["true_poses"], rtol=0, atol=BOUND)
    torch.testing.assert_close(scope["patches"], scope["true_patches"], rtol=0, atol=BOUND)
    assert scope["prev_edges"][0] == -1 and scope["next_edges"][0] == 1
    # The output the README quotes has the printed form, and the bound it states is this one.
    output = r"tensor\(\d\.\d{4}e-0\d\) tensor\(\d\.\d{4}e-0\d\)"
    assert re.fullmatch(output, printed.getvalue().strip())
    quoted = re.sub(r"\s+", " ", text.split("```", 2)[2])
    assert re.search(output, quoted)
    assert f"both values stay below {BOUND:.0e}".replace("e-06", "e-6") in quoted


def test_every_fenced_block_is_one_the_tests_run_or_compare():
    """Python blocks run (here), CMake blocks are lines of the example the C++ check builds, and
    the one plain block is the kernel report that tests/test_kernel_resources.py compares."""
    found = {(path.name, lang) for path in [README, *PAGES]
             for lang, _ in FENCED.findall(path.read_text())}
    assert {lang for _, lang in found} <= {"python", "cmake", ""}
    assert {name for name, lang in found if lang == ""} == {"gpu.md"}
    assert FENCED.findall((ROOT / "docs" / "gpu.md").read_text())[0][1].startswith("arch   kernel")
    # The README holds the quick start, and only one Python block.
    assert [lang for lang, _ in FENCED.findall(README.read_text())].count("python") == 1


def test_robust_loop_of_the_pages_keeps_the_poses_from_the_wrong_matches():
    """The reweighting loop, run after the quick start on targets of which every tenth is 50 px
    off: the Cauchy loss at 2.5 px leaves a wrong edge a pull of a²/s = 0.125 px against the
    unit pull per pixel of its patch's five right ones and the frame's hundreds, which moves the
    poses by a few 1e-4 m at the scene's ~40 px per metre; plain least squares moves them by
    tenths of a metre."""
    (_, code), = [block for block in blocks("python") if block[0] == "robust.md"]
    scope = after_quick_start()
    exec(compile(code, "docs/robust.md", "exec"), scope)
    assert (scope["poses"] - scope["true_poses"]).abs().max() < 1e-3


def test_compiled_step_of_the_pages_runs():
    (_, code), = [block for block in blocks("python") if block[0] == "compiled.md"]
    torch._dynamo.reset()
    try:
        exec(compile(code, "docs/compiled.md", "exec"), after_quick_start())
    finally:
        torch._dynamo.reset()


def test_python_blocks_of_the_pages_are_the_ones_run_above():
    assert sorted(name for name, _ in blocks("python")) == ["compiled.md", "robust.md"]


@pytest.mark.parametrize("path", [README, *PAGES], ids=lambda p: p.name)
def test_interpreter_sessions_print_what_they_show(path):
    """The `>>>` examples, run as doctests with the names they use."""
    test = doctest.DocTestParser().get_doctest(path.read_text(), {"inspect": inspect,
                                                                  "tessvar": tessvar},
                                               path.name, str(path), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    with contextlib.redirect_stdout(io.StringIO()) as report:
        failed, _ = runner.run(test)
    assert failed == 0, report.getvalue()


def test_cmake_blocks_are_what_the_example_builds_with():
    example = re.sub(r"\s+", " ", (ROOT / "examples" / "cpp" / "CMakeLists.txt").read_text())
    quoted = [code for path in [README, *PAGES]
              for lang, code in FENCED.findall(path.read_text()) if lang == "cmake"]
    assert quoted
    for code in quoted:
        for line in code.splitlines():
            statement = re.sub(r"\s+", " ", line.split("#", 1)[0]).strip()
            if statement.startswith("target_link_libraries"):
                # The example names its own program.
                statement = statement.replace("your_program", "quick_start")
            assert statement in example, statement


def slug(heading: str) -> str:
    """The anchor MkDocs gives a heading (Python-Markdown's toc extension)."""
    text = unicodedata.normalize("NFKD", heading.replace("`", "")).encode("ascii", "ignore")
    text = re.sub(r"[^\w\s-]", "", text.decode()).strip().lower()
    return re.sub(r"[-\s]+", "-", text)


def anchors(path: Path) -> set:
    text = re.sub(r"^```.*?^```", "", path.read_text(), flags=re.S | re.M)
    return {slug(h) for h in re.findall(r"^#+ (.*)$", text, re.M)}


@pytest.mark.parametrize("path", [README, *PAGES], ids=lambda p: p.name)
def test_relative_links_reach_a_file_and_a_heading(path):
    """MkDocs checks the pages' links when it builds; this checks the README's too."""
    text = re.sub(r"^```.*?^```", "", path.read_text(), flags=re.S | re.M)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"\w+:", target):
            continue
        name, _, anchor = target.partition("#")
        linked = (path.parent / name).resolve() if name else path
        assert linked.is_file(), f"{path.name}: {target}"
        if anchor:
            assert anchor in anchors(linked), f"{path.name}: {target}"
