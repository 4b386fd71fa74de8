"""A sliding-window back end over tessvar, as a visual-odometry tracker runs one.

Frames arrive one by one. For each new frame the window holds the newest `window` frames; the
frames before it are fixed (their last refined poses), and so are the anchored first frames.
The edges between frames that have arrived, from `RADIUS` frames before the window on, enter
the problem; `tessvar.neighbors` chains each patch's edges in time, and patches seen only once
in the window are left out, since one observation cannot fix an inverse depth.

With a robust loss, each of a step's iterations first turns the residuals of the current state
into weights (examples/robust.py) and then runs one iteration of `tessvar.forward` with them:
iteratively reweighted least squares, as a tracker that distrusts its matches runs it. The
rounds of a step are one function of tensors and window bounds (`reweighting`), so
`torch.compile` can take them whole: `refine=torch.compile(reweighting(loss, scale, iterations))`.
"""

from __future__ import annotations

import dataclasses

import torch

import tessvar
from examples.robust import counted_edges, edge_lengths, robust_cost, robust_weights
from examples.sequence import ANCHORED, RADIUS
from sim.scene import Scene

FIRST_INVERSE_DEPTH = 0.25  # 1 / (4 m): the guess for patches before any has been refined
LINEARISED = 1              # forward linearises every edge at patch sample (1, 1)


def residuals(poses, patches, intrinsics, targets, src_frames, dst_frames, patch_ids):
    """(E, 2) target − prediction (px) of the edges at the sample forward linearises."""
    coords = tessvar.reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids)
    return targets - coords[0, :, :, LINEARISED, LINEARISED]


def reweighting(loss: str, scale: float, iterations: int):
    """The rounds of a step with a robust loss, as one function of the step's tensors and window
    bounds: `iterations` iterations of `tessvar.forward` on frames frame_begin .. frame_end − 1,
    each with the weights of `loss` at `scale` px for the residuals of the current state. The
    function returns the (E,) bool of the edges beyond `scale` at the last reweighting, and the
    robust costs (float64, iterations + 1) of the edges forward counts, before each round and
    after the last."""

    def refine(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
               patch_ids, frame_begin, frame_end):
        edges = (src_frames, dst_frames, patch_ids)

        def cost(residual):
            counted = counted_edges(targets - residual, targets, intrinsics)
            return robust_cost(residual, loss, scale, weights, counted)

        beyond = torch.zeros_like(src_frames, dtype=torch.bool)
        costs = []
        for _ in range(iterations):
            residual = residuals(poses, patches, intrinsics, targets, *edges)
            costs.append(cost(residual))
            tessvar.forward(poses, patches, intrinsics, targets,
                            robust_weights(residual, loss, scale, weights), damping, *edges,
                            frame_begin, frame_end, 1)
            beyond = edge_lengths(residual, weights) > scale
        costs.append(cost(residuals(poses, patches, intrinsics, targets, *edges)))
        return beyond, torch.stack(costs)

    return refine


def rms(squared: torch.Tensor) -> float:
    """Root mean square from squared errors; NaN for none."""
    return squared.mean().sqrt().item()


@dataclasses.dataclass
class Step:
    """What one new frame did to the window."""
    frame: int
    frame_begin: int           # first optimised frame
    frame_end: int             # one past the last optimised frame
    edges: int
    tracks: int                # patches observed at least twice in the window
    error_before: float        # RMS reprojection error (px) of the inlier edges before forward
    error_after: float         # the same after forward
    wrong: int = 0             # edges that are wrong matches
    downweighted: int = 0      # edges beyond the loss's scale when last reweighted
    downweighted_wrong: int = 0  # the wrong matches among them
    costs: tuple[float, ...] = ()  # with a loss: the robust cost before each round, after the last
    # With a loss: the RMS error (px) before and after forward of the edges it counts, those
    # within its scale when last reweighted (wrong matches among them), which it minimises.
    counted_before: float | None = None
    counted_after: float | None = None


class SlidingWindow:
    """Poses (F, 7) and patches (K, 3, P, P) of the whole sequence, refined window by window."""

    def __init__(self, scene: Scene, window: int, iterations: int, damping: float = 1e-4,
                 loss: str | None = None, scale: float = 2.5,
                 wrong: torch.Tensor | None = None, refine=None):
        """`loss` is None (least squares) or a loss of examples/robust.py with `scale` in px;
        `wrong` (E,) bool marks the wrong matches, which the step errors leave out; `refine`, if
        given, runs the rounds of a step with the loss in place of
        reweighting(loss, scale, iterations) (a compiled form of it, say)."""
        self.scene, self.window, self.iterations = scene, window, iterations
        self.loss, self.scale = loss, scale
        self.refine = refine or (loss and reweighting(loss, scale, iterations))
        self.inlier = (torch.ones(scene.num_edges, dtype=torch.bool, device=scene.poses.device)
                       if wrong is None else ~wrong)
        self.poses = scene.gt_poses.clone()
        self.poses[ANCHORED:] = torch.tensor([0, 0, 0, 0, 0, 0, 1.0])  # set as frames arrive
        # The patches' pixels in their host frames are measured; their inverse depths are not.
        self.patches = scene.patches.clone()
        self.patches[:, 2] = FIRST_INVERSE_DEPTH
        self.damping = torch.tensor([damping], device=scene.poses.device)
        self.host = torch.full((scene.num_patches,), -1, device=scene.poses.device)
        self.host[scene.patch_ids] = scene.src_frames
        self.refined = torch.zeros(scene.num_patches, dtype=torch.bool, device=scene.poses.device)
        # The edges by their newest frame, ascending index within a frame: a step takes the edges
        # up to its newest frame as a slice instead of testing every edge of the sequence.
        self.newest, self.by_newest = torch.maximum(scene.src_frames, scene.dst_frames).sort(
            stable=True)

    def add_frame(self, frame: int, pose: torch.Tensor) -> Step:
        """Takes in frame `frame` at the initial `pose` (7,) and refines the window."""
        if frame >= ANCHORED:
            self.poses[frame] = pose
        self._guess_new_depths(frame)
        frame_end = max(frame + 1, ANCHORED)
        frame_begin = max(ANCHORED, frame_end - self.window)
        edges, tracks = self._window_edges(frame, frame_begin)
        inlier = self.inlier[edges]
        before = self.squared_errors(edges)
        beyond, costs = self._refine(edges, frame_begin, frame_end, self.iterations)
        after = self.squared_errors(edges)
        counted = (rms(before[~beyond]), rms(after[~beyond])) if self.loss else (None, None)
        return Step(frame, frame_begin, frame_end, len(edges), tracks, rms(before[inlier]),
                    rms(after[inlier]), int((~inlier).sum()), int(beyond.sum()),
                    int((beyond & ~inlier).sum()), tuple(costs), *counted)

    def refine_all(self, iterations: int) -> None:
        """Refines every frame after the anchored ones at once, with every tracked edge of the
        sequence, from the current state: the full-batch problem the window approximates."""
        last = self.scene.num_frames - 1
        edges, _ = self._window_edges(last, 0)
        self._refine(edges, ANCHORED, last + 1, iterations)

    def _refine(self, edges: torch.Tensor, frame_begin: int, frame_end: int, iterations: int):
        """`iterations` of forward over `edges`, each reweighted first when there is a loss.
        Returns the edges beyond the loss's scale at the last reweighting and the robust cost
        before each round and after the last (none without a loss)."""
        self.refined[self.scene.patch_ids[edges]] = True
        targets, weights = self.scene.targets[edges], self.scene.weights[edges]
        solve = (self.poses, self.patches, self.scene.intrinsics, targets)
        window = (self.damping, *self._edge_lists(edges), frame_begin, frame_end)
        if self.loss is None:
            tessvar.forward(*solve, weights, *window, iterations)
            return torch.zeros_like(edges, dtype=torch.bool), []
        refine = (self.refine if iterations == self.iterations
                  else reweighting(self.loss, self.scale, iterations))
        beyond, costs = refine(*solve, weights, *window)
        return beyond, costs.tolist()

    def squared_errors(self, edges: torch.Tensor) -> torch.Tensor:
        """(E,) squared distance (px²) of the edges' patch centres, carried along the edges, to
        their targets."""
        residual = residuals(self.poses, self.patches, self.scene.intrinsics,
                             self.scene.targets[edges], *self._edge_lists(edges))
        return residual.square().sum(1)

    def lost_patches(self, factor: float = 2.0) -> list[tuple[int, int, float]]:
        """(patch, host frame, inverse depth / true inverse depth) of the refined patches whose
        inverse depth ends more than `factor` times off the truth, furthest first."""
        ratio = self.patches[:, 2, 0, 0] / self.scene.gt_patches[:, 2, 0, 0]
        off = torch.maximum(ratio, 1 / ratio)
        lost = ((off > factor) & self.refined).nonzero().squeeze(1)
        lost = lost[off[lost].argsort(descending=True)]
        return [(int(k), int(self.host[k]), float(ratio[k])) for k in lost]

    def _edge_lists(self, edges: torch.Tensor):
        return (self.scene.src_frames[edges], self.scene.dst_frames[edges],
                self.scene.patch_ids[edges])

    def _window_edges(self, frame: int, frame_begin: int) -> tuple[torch.Tensor, int]:
        """Indices of the scene's edges that enter the problem when `frame` is the newest, and
        the number of patch tracks they form."""
        first = max(0, frame_begin - RADIUS)
        src, dst = self.scene.src_frames, self.scene.dst_frames
        # Both frames within first .. frame: the newest within them, and the older not below.
        candidates = self.by_newest[int(torch.searchsorted(self.newest, first)):
                                    int(torch.searchsorted(self.newest, frame, right=True))]
        edges = candidates[torch.minimum(src[candidates], dst[candidates]) >= first].sort().values
        # Each patch's edges chained in time: an edge with neither neighbour is a lone sighting.
        prev_edges, next_edges = (x.to(edges.device) for x in tessvar.neighbors(
            self.scene.patch_ids[edges], dst[edges]))
        tracked = (prev_edges >= 0) | (next_edges >= 0)
        return edges[tracked], int((tracked & (prev_edges < 0)).sum())

    def _guess_new_depths(self, frame: int) -> None:
        """Patches hosted by `frame` start at the median inverse depth of the window's patches."""
        new = self.host == frame
        known = (self.host < frame) & (self.host >= frame - self.window)
        if known.any():
            self.patches[new, 2] = self.patches[known, 2, 0, 0].median()
