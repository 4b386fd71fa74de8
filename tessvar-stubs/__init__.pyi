"""Bundle adjustment for patch-based visual odometry on CUDA and CPU tensors.

Conventions shared by the three functions:

- A pose is a row of 7 float32 values: translation x, y, z, then a unit quaternion x, y, z, w
  (real part last, Hamilton product). It maps world coordinates into its camera's coordinates,
  p_cam = R(q)·p_world + t. An edge from frame i to frame j uses T_j·T_i⁻¹.
- A patch is (3, P, P) float32: channel 0 the x pixel coordinate, channel 1 the y pixel
  coordinate, channel 2 the inverse depth of each sample, in the patch's source frame.
- Intrinsics are rows fx, fy, cx, cy of pinhole cameras; only row 0 is used.
- Edge e observes patch patch_ids[e], expressed in frame src_frames[e], in frame dst_frames[e];
  the three edge tensors are one-dimensional int64.
- A pose increment is a 6-vector, translation first, rotation (axis times angle) second, and
  acts on the left: T ← Exp(ξ)·T.
- All tensors of a call lie on one device: CUDA tensors run the CUDA kernels, CPU tensors the
  CPU layer. The kernels use 32-bit offsets: every tensor has fewer than 2**31 - 1 elements,
  and the elements of a written tensor lie within 2**31 - 1 storage elements of its first (a
  read-only tensor spread further is copied compactly).
"""

import torch

__version__: str

def forward(
    poses: torch.Tensor,
    patches: torch.Tensor,
    intrinsics: torch.Tensor,
    targets: torch.Tensor,
    weights: torch.Tensor,
    damping: torch.Tensor,
    src_frames: torch.Tensor,
    dst_frames: torch.Tensor,
    patch_ids: torch.Tensor,
    frame_begin: int,
    frame_end: int,
    iterations: int,
    /,
) -> list[torch.Tensor]:
    """BA forward operator

    Runs `iterations` Gauss-Newton iterations of bundle adjustment and writes the refined poses
    of frames frame_begin .. frame_end − 1 into `poses` and the refined inverse depths of the
    patches that the edges name into channel 2 of `patches`, in place. Frames below frame_begin
    take part in the residuals but stay fixed. Returns an empty list.

    Not differentiable; behaves like PyTorch's in-place operations: once the inputs have passed
    their checks the version counters of poses and patches advance (a refused call leaves them
    as they were), and a leaf that requires grad or an inference tensor outside inference mode
    is refused with PyTorch's error before anything is written. The same operator is
    torch.ops.tessvar.forward.

    Args:
        poses: float32 (F, 7) or (1, F, 7); updated in place.
        patches: float32 (K, 3, P, P) or (1, K, 3, P, P), P ≥ 2; sample (1, 1) is the one
            observed. Every named patch leaves with one uniform inverse depth: its sample
            (0, 0) plus the increment, reset to 1.0 above 20, floored at 1e-4.
        intrinsics: float32 (C, 4) or (1, C, 4); row 0 is used.
        targets: float32 (E, 2) or (1, E, 2): measured x, y of each edge's patch in its
            destination frame.
        weights: float32 (E, 2) or (1, E, 2): weights of the x and y residuals.
        damping: float32 (1,) or (M,), M the number of distinct patch ids: added to the
            inverse-depth diagonal; entry s belongs to the s-th smallest patch id.
        src_frames, dst_frames, patch_ids: int64 (E,); every frame is below frame_end.
            dst_frames and patch_ids may be longer; only their first E entries are edges.
        frame_begin, frame_end: the optimised frames; frame_begin == frame_end refines the
            inverse depths only.
        iterations: the number of iterations; 0 or less changes nothing.

    Raises:
        TypeError: a wrong element type, a keyword or a missing argument, a float (of any
            kind), None or a value outside 32 bits for an int (the message names the int).
        ValueError: a shape other than the documented ones, mismatched devices or lengths, a
            bad frame window or damping length; a poses or patches with PyTorch's negative or
            conjugate bit, with elements that share memory, sharing memory with another
            argument, or with elements more than 2**31 - 1 storage elements apart; a tensor of
            2**31 - 1 elements or more.
        IndexError: a frame or patch index out of range.
        torch.linalg.LinAlgError: an iteration whose reduced pose system is not positive
            definite (negative weights, or non-finite entries while frames are optimised) or
            whose increments are not finite; the message names the iteration and says whether
            poses and patches keep their values from before the call or those of the previous
            iteration. That iteration writes nothing, the updates of earlier ones stay applied.
        MemoryError: a window too large for memory; the message says what and how much.
        KeyboardInterrupt: Ctrl-C, between iterations; completed iterations stay applied.
        RuntimeError: a shape that the views above cannot take (torch's view error), or
            torch's error for an in-place update of a leaf that requires grad or of an
            inference tensor.
    """

def neighbors(group_keys: torch.Tensor, order_keys: torch.Tensor, /) -> list[torch.Tensor]:
    """temporal neighboor indicies

    Chains the edges with equal group keys in order of their order keys (ties by edge index)
    and returns [prev_edges, next_edges], int64 (E,): the previous and the next edge of each
    edge's chain, −1 at the ends. The results lie on the device of the keys, which share one
    device. Not differentiable. The same operator is
    torch.ops.tessvar.neighbors.

    Args:
        group_keys: one-dimensional; bool, integer, floating or complex. Keys are equal as ==
            compares them: a NaN equals nothing, -0.0 equals 0.0, complex keys are equal when
            both parts are.
        order_keys: int64 with at least E entries, for example the destination frames.

    Raises:
        TypeError: order_keys is not int64, or group_keys is of a bit, sub-byte or packed
            element type (torch.bits8, torch.uint4, torch.float4_e2m1fn_x2, ...).
        ValueError: group_keys or order_keys is not one-dimensional, or order_keys has fewer
            entries than group_keys.
    """

def reproject(
    poses: torch.Tensor,
    patches: torch.Tensor,
    intrinsics: torch.Tensor,
    src_frames: torch.Tensor,
    dst_frames: torch.Tensor,
    patch_ids: torch.Tensor,
    /,
) -> torch.Tensor:
    """reproject patches along edges into their destination frames

    Returns coords, float32 (1, E, 2, P, P): the x (channel 0) and y (channel 1) pixel position
    in frame dst_frames[e] of every sample of patch patch_ids[e], carried from frame
    src_frames[e]. There is no depth test: a point behind the camera is projected by the same
    formula. The inputs are not modified.

    Differentiable with respect to poses (the stored entries) and patches (all three
    channels); not with respect to intrinsics. The same operator is torch.ops.tessvar.reproject.

    Args:
        poses: float32 (F, 7) or (1, F, 7).
        patches: float32 (K, 3, P, P) or (1, K, 3, P, P), P ≥ 1.
        intrinsics: float32 (C, 4) or (1, C, 4); row 0 is used.
        src_frames, dst_frames, patch_ids: int64 (E,).

    Raises:
        TypeError: a wrong element type, a keyword or a missing argument.
        ValueError: a shape other than the documented ones (P = 0 among them), mismatched
            devices or edge lengths, a tensor of 2**31 - 1 elements or more.
        IndexError: a frame or patch index out of range.
    """
