"""Attaching, detaching and walking patches in a tree."""
import signal
import sys

import numpy
import pytest

from tembrix.core import Patch
from conftest import run_python

NOT_LISTED = "PyPatchObject.remove(): not in parent subpatches"


@pytest.fixture
def tree(image):
    """root -> a -> b, and root -> c."""
    root = Patch(image)
    a = root.addSubpatch(Patch(image))
    b = a.addSubpatch(Patch(image))
    c = root.addSubpatch(Patch(image))
    return root, a, b, c


def test_links_of_a_tree(tree):
    root, a, b, c = tree
    assert root.subpatches == [a, c] and a.subpatches == [b]
    assert b.getParent() is a and a.getParent() is root and root.getParent() is None
    assert b.getRoot() is root and root.getRoot() is root


def test_remove_detaches_and_keeps_the_rest(tree):
    root, a, b, c = tree
    tr = a.tr
    assert a.remove() is None
    assert root.subpatches == [c]
    assert a.getParent() is None and a.getRoot() is a and b.getRoot() is a
    assert a.tr is tr
    assert a.remove() is None and root.remove() is None  # roots: nothing to do


def test_add_subpatch_moves_a_patch_between_parents(tree):
    root, a, b, c = tree
    assert c.addSubpatch(b) is b
    assert a.subpatches == [] and c.subpatches == [b] and b.getParent() is c
    root.addSubpatch(a)  # already a child: moves to the end, listed once
    assert root.subpatches == [c, a]


def test_a_patch_listed_without_a_link_counts_as_a_root(image):
    child = Patch(image)
    parent = Patch(image, [child])
    assert child.getParent() is None
    parent.addSubpatch(child)
    assert parent.subpatches == [child, child]


def test_a_link_without_a_list_entry_is_refused(tree):
    root, a, b, c = tree
    del a.subpatches[:]
    for attempt in (b.remove, lambda: c.addSubpatch(b)):
        with pytest.raises(ValueError) as error:
            attempt()
        assert str(error.value) == NOT_LISTED
    assert b.getParent() is a and c.subpatches == []


def test_a_failing_comparison_passes_through(tree):
    root, a, b, c = tree

    class Raising(object):
        def __eq__(self, other):
            raise ZeroDivisionError

    a.subpatches.insert(0, Raising())
    with pytest.raises(ZeroDivisionError):
        b.remove()
    assert b.getParent() is a and len(a.subpatches) == 2


def test_a_comparison_may_change_the_list_under_the_search(tree):
    root, a, b, c = tree

    class Emptying(object):
        def __eq__(self, other):
            del a.subpatches[:]
            return False

    a.subpatches.insert(0, Emptying())
    with pytest.raises(ValueError):
        b.remove()


@pytest.mark.parametrize("pick", [
    lambda root, a, b, c: (a, a),      # under itself
    lambda root, a, b, c: (b, a),      # under its own child
    lambda root, a, b, c: (b, root),   # under a grandchild
])
def test_cycles_are_refused_and_change_nothing(tree, pick):
    root, a, b, c = tree
    parent, child = pick(root, a, b, c)
    before = [list(p.subpatches) for p in tree]
    with pytest.raises(ValueError):
        parent.addSubpatch(child)
    assert [p.subpatches for p in tree] == before
    assert b.getRoot() is root and b.getParent() is a


@pytest.mark.parametrize("child", [None, 3, "patch", [1], numpy.zeros(2)])
def test_add_subpatch_wants_a_patch(image, child):
    parent = Patch(image)
    with pytest.raises(TypeError):
        parent.addSubpatch(child)
    assert parent.subpatches == []


def test_add_subpatch_arguments(image):
    parent, child = Patch(image), Patch(image)
    assert parent.addSubpatch(patch=child) is child
    for args, kwargs in [((), {}), ((child, child), {}), ((), {"other": child})]:
        with pytest.raises(TypeError):
            parent.addSubpatch(*args, **kwargs)


@pytest.mark.parametrize("subpatches", [None, (), "text"])
def test_a_parent_without_a_list_is_refused(image, subpatches):
    parent = Patch(image, subpatches)
    other = Patch(image)
    child = other.addSubpatch(Patch(image))
    with pytest.raises(TypeError):
        parent.addSubpatch(child)
    assert child.getParent() is other  # nothing moved
    parent.subpatches = []
    other.subpatches = subpatches
    with pytest.raises(TypeError):
        child.remove()


# Python code that runs in the middle of an attach or a detach: a comparison with an entry of
# the old parent's list, or a finalizer run by the collector while the weak link is made. Each
# case runs apart (a freed list written to corrupts the interpreter's heap; a cycle of parents
# makes the walks endless, which the alarm turns into a failure) and checks the tree after it.
HOSTILE_CASES = {
    "the new parent's list is replaced during the detach": """
        root, a = Patch(image), Patch(image)
        b = root.addSubpatch(Patch(image))
        class Replacing(object):
            def __eq__(self, other):
                a.subpatches = []        # the list a had is freed
                return False
        root.subpatches.insert(0, Replacing())
        assert a.addSubpatch(b) is b
        assert a.subpatches == [b] and b.getParent() is a and len(root.subpatches) == 1
    """,
    "a cycle is made during the detach": """
        root = Patch(image)
        a, b = root.addSubpatch(Patch(image)), root.addSubpatch(Patch(image))
        class Moving(object):
            def __eq__(self, other):
                if other is b:
                    b.addSubpatch(a)     # a goes under b while b is being moved under a
                return False
        root.subpatches.insert(0, Moving())
        try:
            a.addSubpatch(b)
            raise AssertionError('attached')
        except ValueError:
            pass
        assert a.getParent() is b and b.getParent() is root
        assert a.getRoot() is root and b.getRoot() is root
        a.getGlobalTransform()
    """,
    "the collector replaces the new parent's list while the link is made": """
        import gc
        import weakref
        root, a = Patch(image), Patch(image)
        b = root.addSubpatch(Patch(image))
        class Node(object):
            pass
        finalizers, armed = [], [True]
        def garbage():
            node = Node()
            node.cycle = node
            finalizers.append(weakref.ref(node, replace))
        def replace(ref):
            if armed[0]:
                a.subpatches = []        # at every collection, and garbage for the next
                garbage()
        gc.collect()
        garbage()
        gc.set_threshold(1)
        a.addSubpatch(b)
        armed[0] = False
        gc.set_threshold(700)
        assert b.getParent() is a and a.subpatches == [b] and root.subpatches == []
    """,
    "an equal entry shifts the list before the removal": """
        root = Patch(image)
        b = root.addSubpatch(Patch(image))
        class Shifting(object):
            def __eq__(self, other):
                root.subpatches.insert(0, 'x')
                return True
        shifting = Shifting()
        root.subpatches.insert(0, shifting)
        try:
            b.remove()
            raise AssertionError('removed')
        except RuntimeError:
            pass
        assert root.subpatches == ['x', shifting, b] and b.getParent() is root
    """,
}


@pytest.mark.parametrize("case", sorted(HOSTILE_CASES))
def test_python_code_inside_an_attach_never_corrupts_the_tree(case):
    process = run_python("""
        import signal
        import numpy
        from tembrix.core import Patch
        signal.alarm(60)
        image = numpy.zeros((2, 2))
    """ + HOSTILE_CASES[case] + """
        print('sound')
    """)
    assert process.returncode == 0, process.err
    assert process.out.strip() == "sound"


class Interrupted(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_a_long_walk_up_the_tree_answers_a_signal(image):
    tr, val_range = numpy.eye(3, dtype=numpy.float32), numpy.zeros(2, dtype=numpy.float32)
    leaf = node = Patch(image, [], None, tr, -1, val_range, None)
    for _ in range(300000):
        parent = Patch(image, [], None, tr, -1, val_range, None)
        parent.addSubpatch(node)
        node = parent

    class Top(object):
        """The top's transform: Python code, where a pending signal would be handled at
        the latest if the walk itself did not look."""
        def __array__(self, *args, **kwargs):
            return tr

    node.tr = Top()
    handled_in = []

    def interrupt(signum, frame):
        handled_in.append(frame.f_code.co_name)
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        with pytest.raises(Interrupted):
            leaf.getGlobalTransform()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert handled_in == [sys._getframe().f_code.co_name]   # inside the walk, not at its end
    assert leaf.getRoot() is node
