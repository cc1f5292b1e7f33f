"""The Patch object: construction, members, the __dict__ pair and its life."""
import gc
import weakref

import numpy
import pytest

from tembrix.core import Patch
from conftest import INT_TYPE, LONG_TYPE, run_python, translation

IDENTITY = numpy.eye(3, dtype=numpy.float32)
FIELDS = ["im", "id", "subpatches", "values", "tr", "colorfmt", "val_range", "shapes"]


def test_defaults_of_a_root_patch(image):
    patch = Patch(image)
    assert patch.im is image
    assert patch.subpatches == [] and type(patch.subpatches) is list
    assert patch.values is None and patch.shapes is None
    assert patch.tr.dtype == numpy.float32 and patch.tr.shape == (3, 3)
    assert numpy.array_equal(patch.tr, IDENTITY)
    assert patch.colorfmt == -1 and type(patch.colorfmt) is LONG_TYPE
    assert patch.val_range.dtype == numpy.float32
    assert patch.val_range.tolist() == [0.0, 255.0]
    assert patch.id == 0
    assert patch.getParent() is None and patch.getRoot() is patch
    # Each patch gets matrices and lists of its own.
    other = Patch(image)
    assert other.tr is not patch.tr and other.subpatches is not patch.subpatches


@pytest.mark.parametrize("dtype, low, high", [
    ("int8", -128.0, 127.0),
    ("uint8", 0.0, 255.0),
    ("int16", -32768.0, 32767.0),
    ("uint16", 0.0, 65535.0),
    ("int32", -2147483648.0, 2147483648.0),
    ("int64", -2147483648.0, 2147483648.0),
    ("longlong", -2147483648.0, 2147483648.0),
    ("uint32", 0.0, 4294967296.0),
    ("uint64", 0.0, 4294967296.0),
    ("ulonglong", 0.0, 4294967296.0),
    ("bool", 0.0, 1.0),
    ("float16", 0.0, 1.0),
    ("float32", 0.0, 1.0),
    ("float64", 0.0, 1.0),
    ("complex64", 0.0, 1.0),
    ("object", 0.0, 1.0),
])
def test_value_range_is_guessed_from_the_element_type(dtype, low, high):
    val_range = Patch(numpy.zeros((2, 2), dtype=dtype)).val_range
    assert val_range.dtype == numpy.float32 and val_range.shape == (2,)
    assert val_range.flags["C_CONTIGUOUS"]
    assert val_range.tolist() == [low, high]
    assert numpy.signbit(val_range[0]) == (low < 0)  # a zero low bound is +0.0


def test_given_arguments_are_stored_as_they_are(image):
    children = [Patch(image), Patch(image)]
    parent = Patch(image)
    parent.addSubpatch(children[0])
    values, shapes, tr, val_range = [1, 2], object(), translation(1, 2), "range"
    patch = Patch(image, children, values, tr, 3, val_range, shapes, 5)
    assert patch.subpatches is children
    assert patch.values is values and patch.tr is tr and patch.shapes is shapes
    assert patch.colorfmt == 3 and patch.val_range is val_range
    assert patch.getParent() is None
    # All eight arguments are the pickled form: the listed patches without a parent become
    # its children; one that has a parent keeps it.
    assert children[0].getParent() is parent and children[1].getParent() is patch
    # With fewer, listing patches does not re-parent them.
    fewer = Patch(image, [Patch(image)], values, tr, 3, val_range, shapes)
    assert fewer.subpatches[0].getParent() is None


def test_explicit_none_is_stored_not_replaced_by_a_default(image):
    patch = Patch(image, None, None, None, None, None, None)
    for name in ["subpatches", "values", "tr", "colorfmt", "val_range", "shapes"]:
        assert getattr(patch, name) is None, name
    # With val_range given, nothing is guessed, so any object serves as the image.
    assert Patch("not an array", val_range=None).im == "not an array"


def test_keywords_and_the_hidden_pickle_parent_address(image):
    patch = Patch(im=image, shapes="s", parent_ptr=5)
    assert patch.shapes == "s"
    assert not hasattr(patch, "parent_ptr") and not hasattr(patch, "parent")
    assert "parent_ptr" not in patch.__dict__


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),                                   # im is required
    ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}, TypeError),          # too many
    ((numpy.zeros(2),), {"parent_ptr": "5"}, TypeError),   # not an integer
    ((numpy.zeros(2),), {"bogus": 1}, TypeError),
    (([1, 2],), {}, TypeError),                            # no value range to guess from a list
])
def test_failed_init_raises_and_leaves_the_patch_unchanged(image, args, kwargs, error):
    patch = Patch(image)
    before = patch.__dict__
    with pytest.raises(error):
        patch.__init__(*args, **kwargs)
    after = patch.__dict__
    assert all(after[key] is before[key] for key in FIELDS if key != "id")


def test_init_again_replaces_the_fields_and_keeps_id_and_parent(image):
    parent, patch = Patch(image), Patch(image)
    parent.addSubpatch(patch)
    patch.id = 9
    new_image = numpy.zeros((3, 3), dtype=numpy.int16)
    patch.__init__(new_image)
    assert patch.im is new_image and patch.val_range.tolist() == [-32768.0, 32767.0]
    assert patch.id == 9 and patch.getParent() is parent


def test_a_patch_made_without_init_holds_none(image):
    patch = Patch.__new__(Patch, image, "ignored", bogus=1)
    for name in FIELDS:
        assert getattr(patch, name) == (0 if name == "id" else None), name
    assert patch.getParent() is None and patch.getRoot() is patch


def test_members_are_writable_and_object_members_deletable(image):
    patch = Patch(image)
    for name in FIELDS:
        setattr(patch, name, 7)
        assert getattr(patch, name) == 7
    del patch.values
    with pytest.raises(AttributeError):
        patch.values
    with pytest.raises((TypeError, AttributeError)):
        del patch.id


def test_dict_holds_the_very_objects(image):
    patch = Patch(image, values=[1])
    patch.id = 7
    state = patch.__dict__
    assert sorted(state) == sorted(FIELDS)
    assert state["id"] == 7 and type(state["id"]) is INT_TYPE
    for key in FIELDS:
        if key != "id":
            assert state[key] is getattr(patch, key), key
    state["values"] = "changed"
    assert patch.values == [1]           # a fresh dict: changing it leaves the patch alone
    assert patch.__dict__ is not state


def test_dict_assignment_copies_fields_but_not_links(image):
    source = Patch(image, values=[1], shapes=[2])
    source.id = 7
    parent, target = Patch(image), Patch(numpy.zeros(1), parent_ptr=3)
    parent.addSubpatch(target)
    state = source.__dict__
    state["extra"] = "ignored"
    target.__dict__ = state
    assert target.id == 7
    for key in FIELDS:
        if key != "id":
            assert getattr(target, key) is getattr(source, key), key
    assert target.getParent() is parent and not hasattr(target, "extra")


@pytest.mark.parametrize("make_state, error", [
    (lambda state: [("im", 1)], TypeError),
    (lambda state: dict((k, v) for k, v in state.items() if k != "shapes"), KeyError),
    (lambda state: dict(state, id="7"), TypeError),
    (lambda state: dict(state, id=7.5), TypeError),
    (lambda state: dict(state, id=2 ** 70), OverflowError),
])
def test_refused_dict_assignment_changes_nothing(image, make_state, error):
    source, target = Patch(numpy.zeros(1)), Patch(image)
    before = target.__dict__
    with pytest.raises(error):
        target.__dict__ = make_state(source.__dict__)
    after = target.__dict__
    assert all(after[key] is before[key] for key in FIELDS if key != "id")
    with pytest.raises(TypeError):
        del target.__dict__


def test_dict_accepts_any_integer_id(image):
    patch, state = Patch(image), Patch(image).__dict__
    for value, expected in [(numpy.int64(4), 4), (True, 1), (-(2 ** 40), -(2 ** 40))]:
        state["id"] = value
        patch.__dict__ = state
        assert patch.id == expected


def test_patch_is_final_and_weakly_referenceable(image):
    with pytest.raises(TypeError):
        type("Derived", (Patch,), {})
    patch = Patch(image)
    ref = weakref.ref(patch)
    assert ref() is patch
    del patch
    gc.collect()
    assert ref() is None


def test_equality_is_identity_and_patches_hash(image):
    a, b = Patch(image), Patch(image)
    assert a == a and a != b
    assert len({a, b, a}) == 2


def test_child_outlives_its_dropped_parent(image):
    root, child = Patch(image), Patch(image)
    root.addSubpatch(child)
    probe = weakref.ref(root)
    del root
    assert probe() is None
    assert child.getParent() is None and child.getRoot() is child
    assert numpy.array_equal(child.getGlobalTransform(), IDENTITY)


def test_children_nobody_holds_die_with_their_parent(image):
    root = Patch(image)
    child = root.addSubpatch(Patch(image))
    probe = weakref.ref(child)
    del child
    assert probe() is not None
    del root
    assert probe() is None


# Each builds a chain of 200000 patches and returns its top.
DEEP_CHAINS = {
    # Built upward, each new top adopting the previous one, so every attach is cheap.
    "children": """
        top = Patch(image)
        for _ in range(200000):
            parent = Patch(image)
            parent.addSubpatch(top)
            top = parent
        del parent
    """,
    "values": """
        top = Patch(image)
        for _ in range(200000):
            top = Patch(image, values=top)
    """,
}


@pytest.mark.parametrize("link", sorted(DEEP_CHAINS))
def test_a_deep_chain_is_released_without_exhausting_the_stack(link):
    # Released on a thread with a small stack, where a release that recursed once per patch
    # would run out at once.
    process = run_python("""
        import gc
        import threading
        import weakref
        import numpy
        from tembrix.core import Patch
        image = numpy.zeros(1)
    """ + DEEP_CHAINS[link] + """
        probe = weakref.ref(top)
        held = [top]
        del top
        def release():
            del held[:]
            gc.collect()
        threading.stack_size(512 * 1024)
        thread = threading.Thread(target=release)
        thread.start()
        thread.join()
        assert probe() is None
        print('released')
    """)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "released"


def values_naming_their_patch(image):
    patch = Patch(image)
    patch.values = {"me": patch}
    return [patch]


def shapes_naming_their_patch(image):
    patch = Patch(image)
    patch.shapes = [patch]
    return [patch]


def a_patch_listed_under_itself(image):
    patch = Patch(image)
    patch.subpatches.append(patch)
    return [patch]


def a_result_naming_the_tile_it_measures(image):
    root = Patch(image)
    tile = root.addSubpatchFromRect((0, 0), (2, 2))
    result = tile.addSubpatchWithValues({"tile": tile})
    return [tile, result]  # the photograph's root goes; the tile and its result stay behind


def a_marked_tile_in_a_cycle(image):
    tile = Patch(image, shapes=[])
    tile.shapes.append(tile)
    tile._prepareForPickleParent()
    return [tile]


@pytest.mark.parametrize("make", [values_naming_their_patch, shapes_naming_their_patch,
                                  a_patch_listed_under_itself,
                                  a_result_naming_the_tile_it_measures, a_marked_tile_in_a_cycle])
def test_cycles_through_the_fields_are_collected(image, make):
    gc.collect()
    probes = list(map(weakref.ref, make(image)))  # (a comprehension would keep one on 2.7)
    assert all(probe() is not None for probe in probes)   # held by the cycles alone
    gc.collect()
    assert [probe() for probe in probes] == [None] * len(probes)


def test_deleted_members_never_crash_an_operation():
    # Every operation on patches with each member deleted; the interpreter must survive and
    # each call either works or raises an ordinary exception.
    process = run_python("""
        import numpy
        from tembrix.core import Patch
        fields = ['im', 'subpatches', 'values', 'tr', 'colorfmt', 'val_range', 'shapes']
        operations = [
            lambda p: p.__dict__,
            lambda p: setattr(p, '__dict__', Patch(numpy.zeros(1)).__dict__),
            lambda p: p.getGlobalTransform(),
            lambda p: p.getTransformTo(None),
            lambda p: p.getRoot(),
            lambda p: p.getParent(),
            lambda p: p.remove(),
            lambda p: p.addSubpatch(Patch(numpy.zeros(1))),
            lambda p: Patch(numpy.zeros(1)).addSubpatch(p),
            lambda p: p.__init__(numpy.zeros(1)),
        ]
        outcomes = set()
        for field in fields:
            for on_parent in (False, True):
                for index, operation in enumerate(operations):
                    parent, child = Patch(numpy.zeros(1)), Patch(numpy.zeros(1))
                    parent.addSubpatch(child)
                    delattr(parent if on_parent else child, field)
                    try:
                        operation(child)
                        outcomes.add('ok')
                    except (AttributeError, TypeError) as error:
                        outcomes.add(type(error).__name__)
        print(sorted(outcomes))
    """)
    assert process.returncode == 0, process.err
    assert "ok" in process.out and "AttributeError" in process.out


@pytest.mark.parametrize("name, doc", [
    ("im", "NumPy array containing actual datas (tipically an image)"),
    ("id", "Image identifier"),
    ("subpatches", "Patch sons in hierarchy"),
    ("values", "Classification values"),
    ("tr", "Patch transformation relative to parent"),
    ("colorfmt", "Patch's color format"),
    ("val_range", "Patch's pixel values range"),
    ("shapes", "Patch's shapes"),
    ("__dict__", "Patch's __dict__"),
    ("__reduce__", "Pickle patch"),
    ("_prepareForPickleParent", "Prepare patch parenting for pickling from parent pipeline"),
    ("_prepareForPickleChild", "Prepare patch parenting for pickling from child pipeline"),
    ("_restoreFromPickle", "Restore patch parenting from pickling"),
    ("getParent", "Return the parent patch (if exists, None otherwise)"),
    ("getRoot", "Return the root of the patches tree"),
    ("remove", "Remove this patch from hierarchy tree"),
    ("addSubpatch", "Add son to this patch"),
    ("addSubpatchFromRect", "Add subpatch from origin:size"),
    ("addSubpatchWithValues", "Add subpatch with different values array"),
    ("addSubpatchWithShapes", "Add subpatch with different shapes"),
    ("getTransformTo", "Get global transformation matrix"),
    ("getGlobalTransform", "Get global transformation matrix"),
])
def test_attribute_docs(name, doc):
    assert Patch.__dict__[name].__doc__ == doc
    assert Patch.__doc__ == "PyPatchObject objects"
