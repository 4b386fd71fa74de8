"""The seeded benchmark problems: perturbed synthetic scenes with two fixed frames."""

from sim.scene import make_scene, perturb

FIXED_FRAMES = 2


def problem(size=None, **shape):
    """A scene of a named size (or of make_scene's keyword arguments), perturbed from ground truth,
    with pixel noise and random weights; frames below FIXED_FRAMES are fixed."""
    scene = make_scene(size=size, noise=0.5, seed=0, weights="random", **shape)
    return perturb(scene, fixed=FIXED_FRAMES, seed=1)
