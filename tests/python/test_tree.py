"""Attaching, detaching and walking patches in a tree."""
import numpy
import pytest

from tembrix.core import Patch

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
