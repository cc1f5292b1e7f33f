"""Tembrix pipeline core module.

The native core of tembrix pipelines: `Patch`, one node of a tree of image regions; `Stage`, the
base type of pipeline steps; a codec between numpy images and ``tembrix_io.Datum`` records; image
analysis over numpy arrays; real-time priority and CPU affinity of the calling thread.

Conventions used throughout:

- Images are numpy arrays indexed ``[row, column]`` or ``[row, column, channel]``; colour images
  are BGR.
- Points are ``(x, y)``: x the column, y the row, rows counted downward. Angles are in radians,
  measured from the x axis toward increasing y.
- Rectangles are given rows first: origin ``(row, column)`` and size ``(rows, columns)``.
- Transforms are 3x3 float32 matrices acting on column vectors ``(x, y, 1)``.
"""

from collections.abc import Iterable, Sequence
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypeVar, final

import numpy
from _typeshed import ReadableBuffer
from numpy.typing import NDArray
from typing_extensions import disjoint_base

_T = TypeVar("_T")

# Integers as the module converts them: ints and bools, objects with __index__ or __int__ (numpy
# integers), floats truncated toward zero. Text is refused with TypeError.
_IntLike = SupportsInt | SupportsIndex
# Numbers as the module converts them to double: floats, ints, anything with __float__ or
# __index__.
_FloatLike = SupportsFloat | SupportsIndex
# A point (x, y): a sequence of exactly two numbers.
_Point = Sequence[_FloatLike]
# One bound of a colour box: a value per channel (at least as many as the image has channels).
_Bound = Sequence[_FloatLike]
# A colour box: (lower bound, upper bound), both inclusive.
_Box = Sequence[_Bound]
# A colour class: one or more boxes; a pixel inside any of them is in the class.
_ColorClass = Sequence[_Box]
# An image the Datum codec and the colour classifier take.
_ByteOrFloatImage = NDArray[numpy.uint8] | NDArray[numpy.float32]
# A mask of single bytes for the blob walks; non-zero is inside the blob.
_ByteMask = NDArray[numpy.uint8] | NDArray[numpy.int8] | NDArray[numpy.bool_]
# The fields of a patch in its pickled form: im, subpatches, values, tr, colorfmt, val_range,
# shapes, parent_ptr.
_PickledFields = tuple[
    NDArray[Any], list[Patch], Any, NDArray[numpy.float32], int, NDArray[numpy.float32], Any, int
]

# --- Datum records ---------------------------------------------------------------------------

def datum_serialize(
    im: _ByteOrFloatImage,
    label: _IntLike | None = None,
    compression_level: int = 0,
    packed: bool = True,
) -> bytes:
    """Encode an image as the bytes of one ``tembrix_io.Datum`` protobuf record.

    ``im`` is a uint8 image (stored in the record's ``data`` bytes) or a float32 image (stored in
    ``float_data``). With ``packed`` true (the default) a 3-D image is read as
    ``(height, width, channels)`` and a 2-D one as ``(height, width)`` with one channel; with
    ``packed`` false a 3-D image is read as planes, ``(channels, height, width)``. Any strides
    are honoured; the record always holds the values in planar order (every value of channel 0
    row by row, then channel 1, ...). The record is the one any protobuf runtime writes for the
    schema in ``datum/tembrix_io.proto``.

    ``label`` is stored as a signed 32-bit integer (the low 32 bits of the number); ``None`` (the
    default) stores no label. A ``compression_level`` of 1 to 9 returns the zlib stream of the
    record at that level instead; 0 (the default) returns the record itself.

    Raises:
        TypeError: ``im`` is not a numpy array, or ``label`` is not an integer.
        ValueError: ``im`` is not 2-D or 3-D, its values are neither uint8 nor float32, a 2-D
            image is given with ``packed=False``, or it is too large for a record (records are
            counted in signed 32 bits).
        OverflowError: a ``label`` beyond a C long, or a negative ``compression_level``.
        zlib.error: a ``compression_level`` above 9.

    Example::

        record = datum_serialize(photo, label=3)                # bytes
        stream = datum_serialize(photo, compression_level=1)    # zlib stream of the record
    """

def datum_deserialize(
    bytes: ReadableBuffer, unpack: bool = True
) -> tuple[NDArray[numpy.uint8] | NDArray[numpy.float32], int | None]:
    """Decode a ``tembrix_io.Datum`` record, or the zlib stream of one, into (image, label).

    ``bytes`` is any bytes-like object (``bytes``, ``bytearray``, ``memoryview``...); ``str`` is
    refused. The image is a new uint8 array when the record holds ``data`` bytes, a new float32
    array when it holds ``float_data``; always 3-D: ``(height, width, channels)`` when
    ``unpack`` is true (the default), ``(channels, height, width)`` otherwise. The label is the
    record's ``label``, or ``None`` when the record has none. Input that starts like a zlib stream
    and inflates is read as one; a record that is cut short or malformed is read as far as it
    parses.

    Raises:
        TypeError: ``bytes`` is not a bytes-like object.
        ValueError: the record holds no pixel data, a negative or overflowing dimension, fewer
            values than its dimensions need, or is larger than 2**31 - 1 bytes.

    Example::

        image, label = datum_deserialize(record)                  # (height, width, channels)
        planes, label = datum_deserialize(record, unpack=False)   # (channels, height, width)
    """

# --- Scheduling --------------------------------------------------------------------------------

def process_rt_enable() -> bool:
    """Switch the calling thread to real-time first-in-first-out scheduling (``SCHED_FIFO``) at
    that policy's highest priority.

    Returns True when the thread now runs so, False when the system refused (as a rule for lack
    of privileges); a refusal is never an exception.
    """

def process_getaffinity() -> list[int]:
    """The CPUs the calling thread may run on, as CPU numbers in ascending order.

    Raises:
        OSError: the system call failed.

    Example::

        process_getaffinity()    # [0, 1]
    """

def process_setaffinity(cpus: Iterable[_IntLike], /) -> bool:
    """Restrict the calling thread to the CPUs numbered in ``cpus`` (any iterable of integers).

    Numbers outside 0..1023 are skipped. Returns True when the system took the set, False when
    it refused it (an empty set, or only CPUs that are not available).

    Raises:
        TypeError: ``cpus`` is not iterable, or holds something that is not an integer.

    Example::

        process_setaffinity([0])    # True: this thread now runs on CPU 0 only
    """

# --- Image analysis ----------------------------------------------------------------------------

def color_bgr2hsi(im: NDArray[numpy.uint8], /) -> NDArray[numpy.uint8]:
    """Convert a BGR image to HSI, one byte per channel, in a new ``(height, width, 3)`` array.

    ``im`` is a uint8 image of shape ``(height, width, 3)`` in B, G, R order, with any strides.
    The result's channels are, in this order:

    - hue on a circle of 252 steps, 0..251 (42 per sextant: red 0, yellow 42, green 84,
      cyan 126, blue 168, magenta 210; 0 for greys);
    - saturation 0..255: ``255 - 255 * min(B, G, R) / I`` (0 when I is 0);
    - intensity 0..255: ``(B + G + R) / 3``;

    all computed in integers, every division truncated.

    Raises:
        TypeError: ``im`` is not a numpy array.
        RuntimeError: ``im`` is not 3-D, has not 3 channels, or is not uint8.

    Example::

        hsi = color_bgr2hsi(photo)
        hue, saturation, intensity = hsi[..., 0], hsi[..., 1], hsi[..., 2]
    """

def color_classifier_helper(
    im: _ByteOrFloatImage,
    classes: Sequence[_ColorClass],
    bitmask: NDArray[numpy.uint8] | None = None,
) -> list[float]:
    """The fractions of an image's pixels that fall in each of a list of colour classes.

    ``im`` is a uint8 or float32 image, ``(height, width)`` (one channel) or
    ``(height, width, channels)``, with any strides. ``classes`` is a list of classes; a class is
    a list of boxes; a box is a pair (lower, upper) of bounds, each a sequence of one value per
    channel, both inclusive. Every bound holds as many values as the first lower bound
    (``classes[0][0][0]``), which must be at least the image's number of channels. A pixel
    belongs to the first class with a box containing it; a NaN bound never rejects a value.

    ``bitmask``, when given, is a uint8 array of shape ``(height, width)`` or
    ``(height, width, 1)``: only pixels whose byte is non-zero are counted.

    Returns ``len(classes) + 1`` fractions of the counted pixels: first the fraction in no
    class, then one per class, in order. All are NaN when no pixel is counted.

    Raises:
        RuntimeError: "Arguments" when the call's arguments do not parse (a missing one
            included), "Color class parsing" when ``classes`` is not a non-empty list of
            non-empty classes of (lower, upper) number sequences, or the image has more channels
            than the bounds hold values, and a message naming the fault when the image is not
            2-D or 3-D, not uint8 or float32, or ``bitmask`` is not uint8 or does not match the
            image's height and width.
        TypeError: ``im`` or ``bitmask`` is not a numpy array.
        MemoryError: the class table could not be allocated.

    Example::

        hsi = color_bgr2hsi(photo)
        classes = [[((0, 41, 46), (20, 255, 255))],                              # class 0
                   [((42, 41, 46), (125, 255, 255)), ((0, 0, 0), (9, 9, 9))]]    # class 1
        unmatched, first, second = color_classifier_helper(hsi, classes, bitmask=None)
    """

def get_mask_minradius(mask: _ByteMask, center: _Point, theta: _FloatLike) -> float:
    """How far a blob reaches from a centre along a line: the shorter of the two directions.

    ``mask`` is an array of single bytes (uint8, int8 or bool) with at least 2 dimensions,
    indexed ``[row, column]``; non-zero is inside the blob. ``center`` is ``(x, y)`` in pixels,
    rounded to the nearest pixel (halves away from zero); ``theta`` is the line's angle in
    radians from the x axis toward increasing y. The walk from the centre goes pixel by pixel
    toward increasing x and toward decreasing x; each direction's reach is the distance in
    pixels from ``center`` to the first position outside the blob, minus 1; the mask's first row
    and first column, and anything beyond its edges, count as outside. Returns the smaller of
    the two. The interpreter lock is released while it walks.

    Raises:
        TypeError: ``mask`` is not a numpy array, ``center`` is not a pair of numbers, or
            ``theta`` is not a number.
        ValueError: ``mask`` is not of single bytes with 2 dimensions or more, is too large, or
            the centre's rounded row lies outside it.

    Example::

        radius = get_mask_minradius(mask, (x, y), theta)
    """

def get_mask_maxradius_ortho(
    mask: _ByteMask, center: _Point, theta: _FloatLike
) -> tuple[float, tuple[int, int], tuple[int, int], tuple[int, int], tuple[float, float]]:
    """The widest chord of a blob across a line through a centre.

    ``mask``, ``center`` ``(x, y)`` and ``theta`` (radians) are as for `get_mask_minradius`.
    The scan walks along the line from the centre toward increasing x and toward decreasing x;
    at every pixel it reaches it measures the blob's width across the line (at
    ``theta + pi / 2``) as the sum of the two reaches from that pixel. Returns
    ``(width, end_plus, end_minus, chord, (u, v))``:

    - ``width``: the widest chord found, in pixels (0.0 when none);
    - ``end_plus``, ``end_minus``: ``(x, y)`` where the scan toward increasing x and toward
      decreasing x ended (the last column measured and the last row reached);
    - ``chord``: ``(x, y)`` of the pixel where the widest chord was measured (the rounded
      centre when there is none);
    - ``(u, v)``: the chord's reaches from that pixel toward decreasing and increasing x;
      ``u + v == width``.

    The interpreter lock is released while it scans.

    Raises:
        TypeError: as for `get_mask_minradius`.
        ValueError: as for `get_mask_minradius`.

    Example::

        width, end_plus, end_minus, chord, (u, v) = get_mask_maxradius_ortho(mask, (x, y), theta)
    """

# --- Types -------------------------------------------------------------------------------------

@disjoint_base
class Stage:
    """The base type of pipeline steps. A subclass overrides `feed`; calling a stage,
    ``stage((a, b))``, is ``stage.feed(a, b)``. The stage is built from its definition dict,
    which gives its `name` and its multithreading level.

    Example::

        class Halves(Stage):
            def feed(self, patches):
                out = []
                for group in self.multithreading_group(patches):
                    for p in group:
                        h, w = p.im.shape[:2]
                        out += [p.addSubpatchFromRect((0, 0), (h, w // 2)),
                                p.addSubpatchFromRect((0, w // 2), (h, w - w // 2))]
                return out

        halves = Halves({"name": "halves", "multithreading": 1.0})
        tiles = halves(([root],))
    """

    name: Any
    """Stage name: the definition's "name", any object. Deleting it leaves the stage without
    one (reading it then raises AttributeError)."""
    multithreading: float
    """Stage level of multithreading [0,1] (deprecated). Kept in single precision; it cannot
    be deleted. `multithreading_group` makes this level times the usable CPU count groups."""

    def __init__(
        self, stage_def: dict[str, Any], default_multithreading: SupportsFloat = 0.0
    ) -> None:
        """Take the name and the multithreading level from the definition dict ``stage_def``.

        ``stage_def["name"]`` (required, any object) becomes `name`;
        ``stage_def["multithreading"]``, when present, becomes `multithreading`, otherwise
        ``default_multithreading`` does. Other keys are left for subclasses.

        Raises:
            TypeError: ``stage_def`` is not a dict, or a level is not a number.
            KeyError: ``stage_def`` has no "name".
        """

    def __call__(self, args: tuple[Any, ...] = ()) -> list[Any]:
        """Feed the stage: ``stage(args)`` is ``stage.feed(*args)``, looked up on the instance,
        so a subclass's feed takes the place of the base one. Returns what feed returns.

        Raises:
            TypeError: ``args`` is not a tuple, or more than one argument is given.
        """

    def feed(self, *lists: Any) -> list[Any]:
        """Feed the stage with zero or more list of patches and produce a list of patches.

        Subclasses override it with the arguments they take. The base one writes
        ``Warning: NAME: using base (abstract) feed() method`` to the process's file
        descriptor 2 (not ``sys.stderr``) and returns an empty list.
        """

    def multithreading_group(self, items: Iterable[_T], /) -> list[list[_T]]:
        """Divide list in subgroups using multithreading parameter and cpu count.

        Cuts ``items`` (any iterable) into contiguous groups, each a new list, in order: as
        many as `multithreading` times the number of CPUs the calling thread may use (computed
        in single precision and truncated; at least 1), but never more groups than items, so no
        group is empty. Group sizes differ by at most one, the larger groups first. No items
        give no groups.

        Raises:
            TypeError: ``items`` is not iterable.

        Example::

            Stage({"name": "s", "multithreading": 1.0}).multithreading_group(range(5))
            # on 2 CPUs: [[0, 1, 2], [3, 4]]
        """

@final
class Patch:
    """One node of a tree of image regions: an image (for a rectangle, a view into its parent's),
    the transform from the parent's pixel grid to its own, classification values, shapes, a
    colour format and a value range. A parent lists its children in `subpatches`; a child
    refers to its parent weakly. Patch cannot be subclassed.

    The members other than `id` can be deleted; reading a deleted member, or an operation
    that needs it, raises AttributeError.

    Example::

        root = Patch(photo)                                      # photo: (480, 640, 3) uint8
        tile = root.addSubpatchFromRect((100, 200), (64, 64))    # origin and size, rows first
        tile.getGlobalTransform().dot([230, 110, 1])             # photo -> tile: (30, 10, 1)
    """

    im: NDArray[Any]
    """NumPy array containing actual datas (tipically an image), indexed [row, column] or
    [row, column, channel]. A child made with other values or shapes shares its parent's; a
    rectangle child holds a view into it."""
    id: int
    """Image identifier: a C long, 0 for a new patch. Children made with other values or shapes
    share their parent's; rectangle children get 0."""
    subpatches: list[Patch]
    """Patch sons in hierarchy: the children, in the order they were added. Operations that add
    or remove children need it to be a list (TypeError otherwise)."""
    values: Any
    """Classification values: any object; None for a new patch, an empty list for a rectangle
    child."""
    tr: NDArray[numpy.float32]
    """Patch transformation relative to parent: a 3x3 float32 matrix mapping the parent's
    pixel coordinates (x, y, 1) to this patch's. Identity for a new patch; for a rectangle at
    (row, column) the translation by (-column, -row)."""
    colorfmt: int
    """Patch's color format: an application-defined code, -1 for a new patch; children share
    their parent's."""
    val_range: NDArray[numpy.float32]
    """Patch's pixel values range: float32 [low, high]. For a new patch, guessed from the
    image's element type: int8 [-128, 127], uint8 [0, 255], int16 [-32768, 32767],
    uint16 [0, 65535], wider signed integers [-2**31, 2**31], wider unsigned [0, 2**32], anything
    else [0, 1]. Children share their parent's."""
    shapes: Any
    """Patch's shapes: any object; None for a new patch and for a rectangle child."""
    @property
    def __dict__(self) -> dict[str, Any]:
        """Patch's __dict__: a new dict of the patch's fields under the keys "im", "id",
        "subpatches", "values", "tr", "colorfmt", "val_range" and "shapes" (a deleted member is
        left out). The objects are the patch's own, not copies."""
    @__dict__.setter
    def __dict__(self, value: dict[str, Any], /) -> None:
        """Set all eight fields from a dict holding every key above, with an integer "id" (other
        keys are ignored). Checked whole before anything changes: a refused dict leaves the
        patch as it was.

        Raises:
            TypeError: not a dict, or "id" is not an integer; also on ``del patch.__dict__``.
            KeyError: a key is missing.
            OverflowError: "id" does not fit a C long.
        """

    def __init__(
        self,
        im: NDArray[Any],
        subpatches: list[Patch] = ...,
        values: Any = None,
        tr: NDArray[numpy.float32] = ...,
        colorfmt: int = -1,
        val_range: NDArray[numpy.float32] = ...,
        shapes: Any = None,
        parent_ptr: int = 0,
    ) -> None:
        """Make a root patch of image ``im``.

        Omitted arguments take the defaults: a new empty list of children, no values, the 3x3
        float32 identity transform, colour format -1, a value range guessed from ``im``'s
        element type (see `val_range`), no shapes. A value given, ``None`` included, is stored
        as it is. ``parent_ptr`` belongs to the pickling protocol (the mark of a pickle trip;
        see `_prepareForPickleParent`), and is not readable as a member.

        Called with all eight arguments (the pickled form), the patch becomes the parent of the
        patches in ``subpatches`` that have no parent. On failure the patch is left unchanged.

        Raises:
            TypeError: ``im`` missing, too many or unknown arguments, ``parent_ptr`` not an
                integer, or ``im`` not a numpy array while ``val_range`` is omitted.
        """

    def __reduce__(self) -> tuple[type[Patch], _PickledFields]:
        """Pickle patch: ``(Patch, (im, subpatches, values, tr, colorfmt, val_range, shapes,
        parent_ptr))``. `id` and the link to the parent are not pickled; a loaded patch is a root
        whose pickled children are linked under it again.

        Raises:
            AttributeError: a member was deleted.
        """

    def __reduce_ex__(self, protocol: SupportsIndex, /) -> tuple[type[Patch], _PickledFields]:
        """Pickle patch: the same as `__reduce__` for every protocol."""

    def _prepareForPickleParent(self) -> None:
        """Prepare patch parenting for pickling from parent pipeline.

        Parent side, before sending the patch to a worker: marks it with a new trip number of
        this process (a patch marked again while its trip is open keeps it). Its pickle then
        carries the mark, and results made under it in the worker take it back
        (`_prepareForPickleChild`). The trip stays open until `_restoreFromPickle` is called on
        this patch or it is released; trip numbers are never reused.

        Example::

            tile._prepareForPickleParent()
            data = pickle.dumps(tile)           # to a worker
        """

    def _prepareForPickleChild(self) -> None:
        """Prepare patch parenting for pickling from child pipeline.

        Worker side, before sending a result back: the patch takes the mark of its tree's root
        (the tile the worker received).

        Example::

            received = pickle.loads(data)
            result = received.addSubpatchWithValues({"score": 3})
            result._prepareForPickleChild()
            back = pickle.dumps(result)         # to the parent process
        """

    def _restoreFromPickle(self) -> None:
        """Restore patch parenting from pickling.

        Parent side, on a result loaded from a worker: a patch without a parent whose mark names
        an open trip of this process is attached under the patch of that trip. Called on the
        marked patch itself, it closes its trip (results that come back later stay out). Any
        other mark (a closed, foreign or forged one), and any patch that has a parent, only
        loses its mark. The mark is cleared in every case.

        Raises:
            ValueError: the attach would make a cycle (see `addSubpatch`).
            TypeError: the named patch's `subpatches` is not a list.

        Example::

            result = pickle.loads(back)
            result._restoreFromPickle()         # result.getParent() is tile
            tile._restoreFromPickle()           # done with this trip
        """

    def getParent(self) -> Patch | None:
        """Return the parent patch (if exists, None otherwise)."""

    def getRoot(self) -> Patch:
        """Return the root of the patches tree: the topmost ancestor, or this patch when it has
        no parent. Ctrl-C interrupts the walk up a very deep tree (KeyboardInterrupt)."""

    def remove(self) -> None:
        """Remove this patch from hierarchy tree: it leaves its parent's `subpatches` (found by
        equality) and becomes a root. Nothing happens for a root.

        Raises:
            ValueError: the patch is not in its parent's subpatches.
            TypeError: the parent's `subpatches` is not a list.
            RuntimeError: the parent's list changed while it was searched.
        """

    def addSubpatch(self, patch: Patch) -> Patch:
        """Add son to this patch: ``patch`` is appended to `subpatches` and leaves its former
        parent's list, if it had one. Returns ``patch``. Nothing changes on failure.

        Raises:
            TypeError: ``patch`` is not a Patch, or a `subpatches` involved is not a list.
            ValueError: ``patch`` is this patch or one of its ancestors (a cycle), or it is not
                in its former parent's subpatches.
            RuntimeError: the former parent's list changed while it was searched.
        """

    def addSubpatchFromRect(
        self,
        origin: tuple[_IntLike, ...] | list[_IntLike],
        size: tuple[_IntLike, ...] | list[_IntLike],
    ) -> Patch:
        """Add subpatch from origin:size: a child over a rectangle of this patch's image.

        ``origin`` is ``(row, column)`` and ``size`` is ``(rows, columns)``, rows first. More
        entries (up to the image's number of dimensions) slice further axes the same way; the
        child's image is ``im[origin[0]:origin[0] + size[0], origin[1]:origin[1] + size[1], ...]``,
        a numpy view (writing into it writes into this patch's image), sliced as numpy slices
        (clipped at the image's edges). The child's transform translates by minus the origin,
        ``(-column, -row)`` in (x, y); its id is 0, its values an empty list, its shapes None;
        it shares the colour format and value range.

        Raises:
            TypeError: `im` is not a numpy array, or ``origin`` or ``size`` is not a tuple or
                list of integers.
            ValueError: ``origin`` has fewer than 2 entries or more than the image has
                dimensions, or ``size`` has fewer entries than ``origin``.
            OverflowError: an origin plus its size does not fit a C long.

        Example::

            tile = root.addSubpatchFromRect((100, 200), (64, 64))
            tile.im     # rows 100..163, columns 200..263 of root.im: a view
            tile.tr     # [[1, -0, -200], [0, 1, -100], [0, 0, 1]]
        """

    def addSubpatchWithValues(self, values: Any) -> Patch:
        """Add subpatch with different values array: a child sharing this patch's image, id,
        shapes, colour format and value range, with ``values`` and the identity transform.

        Raises:
            TypeError: `subpatches` is not a list.
        """

    def addSubpatchWithShapes(self, shapes: Any, /) -> Patch:
        """Add subpatch with different shapes: a child sharing this patch's image, id, colour
        format and value range, with ``shapes``, no values (None) and the identity transform.

        Raises:
            TypeError: `subpatches` is not a list.
        """

    def getTransformTo(self, target: Patch | None, /) -> NDArray[numpy.float32]:
        """Get global transformation matrix: the 3x3 transform from ``target``'s pixel grid to
        this patch's, for (x, y, 1) column vectors.

        The product ``self.tr @ parent.tr @ ...`` of the transforms from this patch up to, but
        not including, ``target``. ``target`` is this patch: the identity. ``target`` not an
        ancestor (``None`` included): the walk goes to the top of the tree, as
        `getGlobalTransform` does. Ctrl-C interrupts a walk up a very deep tree.

        Raises:
            AttributeError: the `tr` of a patch on the way was deleted.
            ValueError: a `tr` on the way is not a matrix numpy can multiply with the others.
        """

    def getGlobalTransform(self) -> NDArray[numpy.float32]:
        """Get global transformation matrix: the 3x3 transform from the tree's top (its root's
        pixel grid, the root's own `tr` included) to this patch's, for (x, y, 1) column vectors.
        Its inverse maps this patch's pixels back.

        Example::

            tile.getGlobalTransform().dot([230, 110, 1])    # photo pixel (230, 110) -> tile pixel
            numpy.linalg.inv(tile.getGlobalTransform())      # and back
        """
