"""The Stage base type: definition, call protocol, default feed and group cutting."""
import textwrap

import numpy
import pytest

import tembrix.core as core
from tembrix.core import Patch, Stage
from conftest import PY2, run_python

WARNING = "Warning: %s: using base (abstract) feed() method\n"


def usable_cpus():
    return len(core.process_getaffinity())


class Recorder(Stage):
    """A stage that records what feed receives."""

    def __init__(self, stage_def, label="recorder"):
        Stage.__init__(self, stage_def)
        self.label = label
        self.calls = []

    def feed(self, *lists):
        self.calls.append(lists)
        return [self.label]


def test_a_stage_made_without_init():
    stage = Stage.__new__(Stage, "ignored", any=1)
    assert stage.name is None and stage.multithreading == 0.0


@pytest.mark.parametrize("definition, default, name, level", [
    ({"name": "s"}, None, "s", 0.0),
    ({"name": "s"}, 0.5, "s", 0.5),
    ({"name": "s", "multithreading": 1}, 0.5, "s", 1.0),     # the definition wins
    ({"name": 3, "multithreading": 0.1}, None, 3, 0.10000000149011612),
    ({"name": None, "multithreading": True}, None, None, 1.0),
])
def test_definition_gives_name_and_level(definition, default, name, level):
    stage = Stage(definition) if default is None else Stage(definition, default)
    assert stage.name == name and stage.multithreading == level


def test_members():
    stage = Stage({"name": "s"}, default_multithreading=0.25)
    assert stage.multithreading == 0.25
    stage.multithreading = 0.1
    assert stage.multithreading == 0.10000000149011612   # kept in single precision
    stage.name = ["any", "object"]
    del stage.name
    with pytest.raises(AttributeError):
        stage.name
    with pytest.raises(TypeError):
        del stage.multithreading
    assert Stage.__doc__ == "Stage objects"
    assert Stage.__dict__["name"].__doc__ == "Stage name"
    assert Stage.__dict__["multithreading"].__doc__ == \
        "Stage level of multithreading [0,1] (deprecated)."
    assert Stage.feed.__doc__ == \
        "Feed the stage with zero or more list of patches and produce a list of patches."
    assert Stage.multithreading_group.__doc__ == \
        "Divide list in subgroups using multithreading parameter and cpu count."


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),                                        # no definition
    (({"name": "s"}, "fast"), {}, TypeError),                   # default not a number
    (({"name": "s"},), {"other": 1}, TypeError),
    (([("name", "s")],), {}, TypeError),                        # not a dict
    (({"multithreading": 1},), {}, KeyError),                   # no name
])
def test_refused_definitions_change_nothing(args, kwargs, error):
    stage = Stage({"name": "before", "multithreading": 0.5})
    with pytest.raises(error):
        stage.__init__(*args, **kwargs)
    assert stage.name == "before" and stage.multithreading == 0.5


def test_a_level_that_is_no_number_fails_after_the_name():
    stage = Stage({"name": "before"})
    with pytest.raises(TypeError):
        stage.__init__({"name": "after", "multithreading": "high"})
    assert stage.name == "after"


def test_calling_a_stage_feeds_it():
    stage = Recorder({"name": "r"})
    a, b = [1], [2]
    assert stage((a, b)) == ["recorder"]
    assert stage(args=(a, b)) == ["recorder"]
    assert stage() == ["recorder"]
    assert stage.calls == [(a, b), (a, b), ()]
    for call in [lambda: stage(a, b), lambda: stage(other=(a,)),
                 lambda: stage((a,), args=(b,)), lambda: stage([a, b]), lambda: stage(a)]:
        with pytest.raises(TypeError):
            call()
    assert len(stage.calls) == 3


def test_errors_of_feed_pass_through():
    class Failing(Stage):
        def feed(self, *lists):
            raise ZeroDivisionError("feed")

    with pytest.raises(ZeroDivisionError):
        Failing({"name": "f"})(([],))


def test_subclasses_keep_their_own_attributes():
    stage = Recorder({"name": "r", "multithreading": 0.5}, label="mine")
    stage.extra = 1
    assert stage.label == "mine" and stage.extra == 1 and stage.__dict__["extra"] == 1
    assert isinstance(stage, Stage) and stage.name == "r" and stage.multithreading == 0.5


@pytest.mark.parametrize("name, shown", [
    ("'edges'", b"edges"),
    (u"'r\\u00e9gion'" if not PY2 else "u'r\\xe9gion'.encode('latin-1')", u"r\u00e9gion"),
    ("b'raw'", b"raw"),
    ("7", b"7"),
    ("None", b"None"),
])
def test_default_feed_warns_on_descriptor_2(name, shown):
    # A child process: the warning bypasses sys.stderr, so only its descriptor 2 sees it.
    process = run_python("""
        import sys, io
        from tembrix.core import Stage
        sys.stderr = io.StringIO() if sys.version_info[0] > 2 else io.BytesIO()
        result = Stage({'name': %s})(([1], [2]))
        print(repr(result))
        assert sys.stderr.getvalue() == ''
    """ % name)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "[]"
    if not isinstance(shown, bytes):
        shown = shown.encode("utf-8") if not PY2 else shown.encode("latin-1")
    assert process.err_bytes == (WARNING % "%s").encode("ascii").replace(b"%s", shown)


def test_default_feed_of_a_stage_without_name():
    process = run_python("""
        from tembrix.core import Stage
        stage = Stage({'name': 's'})
        del stage.name
        print(stage())
    """)
    assert process.returncode == 0
    assert process.err == WARNING % "tembrix.core.Stage"


def groups_of(level, items):
    stage = Stage({"name": "g", "multithreading": level})
    return stage.multithreading_group(items)


def expected_groups(level, items):
    """The groups by the rule: level x usable CPUs (in single precision), larger first."""
    product = numpy.float32(usable_cpus()) * numpy.float32(level)
    count = int(product) if 1 <= product < 2 ** 31 else 1
    count = min(count, len(items))
    q, r = divmod(len(items), count) if count else (0, 0)
    groups, start = [], 0
    for k in range(count):
        size = q + 1 if k < r else q
        groups.append(items[start:start + size])
        start += size
    return groups


@pytest.mark.parametrize("level", [0.0, 0.3, 0.5, 1.0, 2.0, 3.5, -1.0, float("nan"), 1e30])
@pytest.mark.parametrize("length", [0, 1, 2, 5, 10])
def test_groups_follow_the_real_affinity(level, length):
    items = [object() for _ in range(length)]
    assert groups_of(level, items) == expected_groups(level, items)


def test_groups_are_new_lists_sharing_the_elements():
    items = [object() for _ in range(5)]
    groups = groups_of(0.0, items)
    assert groups == [items] and groups[0] is not items
    assert all(a is b for a, b in zip(groups[0], items))
    assert groups_of(1.0, []) == []


def test_groups_in_a_child_on_one_and_two_cpus():
    process = run_python("""
        import tembrix.core as core
        from tembrix.core import Stage
        stage = Stage({'name': 'g', 'multithreading': 1.0})
        assert core.process_setaffinity([0])
        print(stage.multithreading_group(list(range(5))))
        if core.process_setaffinity([0, 1]):
            print(stage.multithreading_group(list(range(5))))
    """)
    assert process.returncode == 0, process.err
    lines = process.out.splitlines()
    assert lines[0] == "[[0, 1, 2, 3, 4]]"
    assert lines[1:] in ([], ["[[0, 1, 2], [3, 4]]"])


@pytest.mark.parametrize("items, expected", [
    ((1, 2, 3), [[1, 2, 3]]),
    (range(3), [[0, 1, 2]]),
    (iter([4, 5]), [[4, 5]]),
])
def test_groups_of_any_sequence(items, expected):
    assert groups_of(0.0, items) == expected


@pytest.mark.parametrize("items", [None, 5, object()])
def test_groups_need_something_iterable(items):
    with pytest.raises(TypeError):
        groups_of(1.0, items)


class Tiler(Stage):
    """A pipeline stage: cuts each input patch into two halves, side by side."""

    def feed(self, patches):
        tiles = []
        for group in self.multithreading_group(patches):
            for patch in group:
                height, width = patch.im.shape[:2]
                half = width // 2
                tiles.append(patch.addSubpatchFromRect((0, 0), (height, half)))
                tiles.append(patch.addSubpatchFromRect((0, half), (height, width - half)))
        return tiles


def test_a_stage_cuts_patches_in_a_small_pipeline(image):
    roots = [Patch(image), Patch(image * 2)]
    tiler = Tiler({"name": "tiler", "multithreading": 1.0})
    tiles = tiler((roots,))
    assert len(tiles) == 4 and [t.getParent() for t in tiles] == [roots[0]] * 2 + [roots[1]] * 2
    assert numpy.array_equal(tiles[1].im, image[:, 4:])
    assert numpy.array_equal(tiles[3].getGlobalTransform()[:2, 2], [-4, 0])
    quarters = tiler(args=(tiles,))
    assert len(quarters) == 8 and quarters[-1].getRoot() is roots[1]
    assert numpy.array_equal(quarters[-1].getGlobalTransform()[:2, 2], [-6, 0])


# A garbage cycle whose collection runs `action` (a weak reference's callback: Python 2.7 never
# finalizes cycles with __del__), armed so that the first collection comes inside the call.
ARMED_COLLECTION = textwrap.dedent("""
    import gc, weakref

    class Node(object):
        pass

    def arm(action):
        gc.disable()
        node = Node()
        node.cycle = node
        arm.watch = weakref.ref(node, lambda ref: action())
        del node
        gc.set_threshold(1)
        gc.enable()
""")


@pytest.mark.parametrize("change, outcomes", [
    ("del items[:]", "[expected, []]"),
    ("items[:] = others", "[expected, others]"),
], ids=["emptied", "replaced"])
def test_groups_of_a_list_changed_by_the_collector_meanwhile(change, outcomes):
    # Every new group may run the collector, whose finalizers may change the list being cut:
    # the groups must come from one consistent state of it. The items live only in the list,
    # and new strings of their size take their memory at once, so a stale read shows.
    process = run_python(ARMED_COLLECTION + textwrap.dedent("""
        from tembrix.core import Stage

        def strings(first, count, mark):
            return [("%%s%%05d" %% (mark, i)) * 10 for i in range(first, first + count)]

        items, expected = strings(0, 300, "i"), strings(0, 300, "i")
        others = strings(0, 1000, "o")
        junk, ran = [], []

        def change():
            %s
            junk.extend(strings(0, 2000, "j"))
            ran.append(True)

        group = Stage({'name': 'g', 'multithreading': 1e6}).multithreading_group
        arm(change)
        groups = group(items)
        gc.disable()
        assert ran
        flat = [item for g in groups for item in g]
        assert flat in %s, flat[75:85]
        assert all(len(g) == 1 for g in groups)
    """ % (change, outcomes)))
    assert process.returncode == 0, process.err


@pytest.mark.parametrize("returned, shown", [("Half(0.5)", "0.5"), ("'high'", "TypeError")],
                         ids=["float subclass", "no float"])
def test_a_level_whose_conversion_deletes_it_from_the_definition(monkeypatch, returned, shown):
    # The conversion may drop the definition's last reference to the level. Freed memory is
    # filled by the allocator's debug hooks (Python 3), so a read of the level after its
    # conversion would show.
    monkeypatch.setenv("PYTHONMALLOC", "malloc_debug")
    process = run_python("""
        import warnings
        from tembrix.core import Stage
        warnings.simplefilter("ignore")

        class Half(float):
            pass

        class Level(object):
            def __float__(self):
                del definition["multithreading"]
                return %s

        definition = {"name": "s", "multithreading": Level()}
        try:
            print(Stage(definition).multithreading)
        except TypeError:
            print("TypeError")
        print(sorted(definition))
    """ % returned)
    assert process.returncode == 0, process.err
    assert process.out.split() == [shown, "['name']"]
