"""The seeded benchmark problems: perturbed synthetic scenes with two fixed frames."""

from sim.scene import SIZES, make_scene, perturb

FIXED_FRAMES = 2

# A long sliding window seen sparsely: 1,000 frames, one patch each, observed by its two
# neighbouring frames (about 2,000 edges).
WIDE_WINDOW = dict(frames=1000, patches_per_frame=1, radius=1, include_host=False)


def problem(size=None, **shape):
    """A scene of a named size (a name in SIZES, or "wide-window") or of make_scene's keyword
    arguments, perturbed from ground truth, with pixel noise and random weights; frames below
    FIXED_FRAMES are fixed."""
    if size == "wide-window":
        size, shape = None, WIDE_WINDOW
    elif size is not None and size not in SIZES:
        raise ValueError(f"unknown problem size {size!r}")
    scene = make_scene(size=size, noise=0.5, seed=0, weights="random", **shape)
    return perturb(scene, fixed=FIXED_FRAMES, seed=1)
