"""Real-time priority and CPU affinity of the calling thread. Whatever changes them runs in a
child process, so the test run keeps its own."""
import pytest

import tembrix.core as core
from conftest import run_python


def test_getaffinity_lists_the_usable_cpus_in_order():
    cpus = core.process_getaffinity()
    assert cpus == sorted(set(cpus)) and cpus and all(type(c) is int for c in cpus)
    try:
        import os
        assert set(cpus) == os.sched_getaffinity(0)
    except AttributeError:  # Python 2.7 has no os.sched_getaffinity
        pass


def run_affinity(calls):
    """Runs `calls` (expressions) in a child and returns what each gave, then the affinity."""
    process = run_python("""
        import tembrix.core as core
        for call in %r:
            try:
                print(repr(eval(call)))
            except Exception as error:
                print('%%s: %%s' %% (type(error).__name__, error))
        print(core.process_getaffinity())
    """ % (calls,))
    assert process.returncode == 0, process.err
    return process.out.splitlines()


@pytest.mark.parametrize("calls, results, affinity", [
    (["core.process_setaffinity([0])"], ["True"], "[0]"),
    (["core.process_setaffinity((0, -1, 5000, 2 ** 70))"], ["True"], "[0]"),
    (["core.process_setaffinity([0])", "core.process_setaffinity([])"], ["True", "False"], "[0]"),
    (["core.process_setaffinity([0])", "core.process_setaffinity([-3, 1024])"],
     ["True", "False"], "[0]"),
    (["core.process_setaffinity(x for x in [0])"], ["True"], "[0]"),
    (["core.process_setaffinity(set([0]))"], ["True"], "[0]"),
    (["core.process_setaffinity([True, 0.7])"], ["True"], "[0, 1]"),
])
def test_setaffinity_sets_exactly_the_listed_cpus(calls, results, affinity):
    if len(core.process_getaffinity()) < 2 and affinity == "[0, 1]":
        pytest.skip("needs two CPUs")
    assert run_affinity(calls) == results + [affinity]


@pytest.mark.parametrize("argument, message", [
    ("3", "TypeError: expected a sequence"),
    ("None", "TypeError: expected a sequence"),
    ("[0, '1']", "TypeError: "),
    ("[0, None]", "TypeError: "),
])
def test_setaffinity_refusals_change_nothing(argument, message):
    before = str(core.process_getaffinity())
    lines = run_affinity(["core.process_setaffinity(%s)" % argument])
    assert lines[0].startswith(message) and lines[1] == before


def test_rt_enable_answers_true_or_false_and_never_raises():
    lines = run_affinity(["core.process_rt_enable()"])
    assert lines[0] in ("True", "False")


@pytest.mark.parametrize("call", [
    lambda: core.process_rt_enable(1),
    lambda: core.process_getaffinity(1),
    lambda: core.process_setaffinity(),
    lambda: core.process_setaffinity([0], [1]),
])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call()
