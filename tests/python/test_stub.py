"""The type stub python/tembrix/core.pyi against the module it describes.

stubtest (tools/run_typecheck.sh) checks the stub's names, members and kinds, but the module's
functions carry no signatures it could read. Here: every parameter the stub lets a caller name
is a keyword the module takes, every literal default the stub shows is the one the module
applies, and what the stub gives no keyword the module refuses by name. The stub describes the
Python 3 module.
"""
import ast
import os
import sys

import numpy
import pytest

if sys.version_info[0] < 3:
    pytest.skip("the stub describes the Python 3 module", allow_module_level=True)

import tembrix.core as core  # noqa: E402
from tembrix.core import Patch, Stage  # noqa: E402

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "tembrix",
                    "core.pyi")


class Echo(Stage):
    """A stage whose feed gives back what it was fed (the base one writes to descriptor 2)."""

    def feed(self, *lists):
        return list(lists)


def image():
    return numpy.arange(6 * 8 * 3, dtype=numpy.uint8).reshape(6, 8, 3)


def mask():
    m = numpy.zeros((6, 8), numpy.uint8)
    m[1:5, 1:7] = 1
    return m


# The receivers of the types' methods, new for every call: of the types themselves, and with a
# feed that the calls may run.
PLAIN_RECEIVERS = {"Patch": lambda: Patch(image()), "Stage": lambda: Stage({"name": "stage"})}
RECEIVERS = dict(PLAIN_RECEIVERS, Stage=lambda: Echo({"name": "echo"}))

# For every callable of the stub that takes keywords: a call naming each of them.
KEYWORD_CALLS = {
    "datum_serialize": lambda: dict(im=image(), label=3, compression_level=1, packed=True),
    "datum_deserialize": lambda: dict(bytes=core.datum_serialize(image(), 3), unpack=False),
    "color_classifier_helper": lambda: dict(im=image(), classes=[[((0, 0, 0), (99, 99, 99))]],
                                            bitmask=mask()),
    "get_mask_minradius": lambda: dict(mask=mask(), center=(3, 2), theta=0.5),
    "get_mask_maxradius_ortho": lambda: dict(mask=mask(), center=(3, 2), theta=0.5),
    "Stage.__init__": lambda: dict(stage_def={"name": "s"}, default_multithreading=0.5),
    "Stage.__call__": lambda: dict(args=([1], [2])),
    "Patch.__init__": lambda: dict(im=image(), subpatches=[], values=[1], tr=numpy.eye(3) * 2,
                                   colorfmt=4, val_range=numpy.float32([0, 9]), shapes="s",
                                   parent_ptr=0),
    "Patch.addSubpatch": lambda: dict(patch=Patch(image())),
    "Patch.addSubpatchFromRect": lambda: dict(origin=(1, 2), size=(3, 4)),
    "Patch.addSubpatchWithValues": lambda: dict(values={"score": 3}),
}


def stub_functions():
    """{"name" or "Type.name": ast.arguments} of the stub's functions and methods (properties
    left out)."""
    with open(STUB) as source:
        tree = ast.parse(source.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node.args
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    found[node.name + "." + item.name] = item.args
    return found


def keyword_parameters(arguments):
    """The names a caller may pass by keyword, with the stub's literal default (or a marker for
    none, or one the stub does not spell out)."""
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    result = {}
    for argument, default in zip(positional, defaults):
        if argument in arguments.args and argument.arg != "self":
            result[argument.arg] = NO_DEFAULT if default is None else ast.literal_eval(default)
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        result[argument.arg] = NO_DEFAULT if default is None else ast.literal_eval(default)
    return result


NO_DEFAULT = object()
FUNCTIONS = stub_functions()


def shown(result):
    """A comparable form of what a call gave."""
    if isinstance(result, Patch):
        return ("Patch", result.id, shown(result.__reduce__()[1]))
    if isinstance(result, Stage):
        return (type(result).__name__, result.name, result.multithreading)
    if isinstance(result, numpy.ndarray):
        return ("array", result.dtype.str, result.shape, result.tolist())
    if isinstance(result, (list, tuple)):
        return (type(result).__name__,) + tuple(shown(item) for item in result)
    if isinstance(result, dict):
        return sorted((key, shown(value)) for key, value in result.items())
    return result


def invoke(name, receivers=RECEIVERS, **kwargs):
    owner, _, attribute = name.rpartition(".")
    if not owner:
        return shown(getattr(core, attribute)(**kwargs))
    receiver = receivers[owner]()
    result = getattr(receiver, attribute)(**kwargs)
    return shown(receiver if attribute == "__init__" else result)


def test_the_stub_covers_the_module():
    public = sorted(name for name in vars(core) if not name.startswith("__"))
    assert sorted([name for name in FUNCTIONS if "." not in name] + ["Patch", "Stage"]) == public


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_the_keywords_of_the_stub_are_those_of_the_table(name):
    expected = sorted(KEYWORD_CALLS[name]()) if name in KEYWORD_CALLS else []
    assert sorted(keyword_parameters(FUNCTIONS[name])) == expected


@pytest.mark.parametrize("name", sorted(KEYWORD_CALLS))
def test_the_module_takes_every_keyword_of_the_stub(name):
    invoke(name, **KEYWORD_CALLS[name]())


DEFAULTS = [(name, parameter, default) for name in sorted(KEYWORD_CALLS)
            for parameter, default in sorted(keyword_parameters(FUNCTIONS[name]).items())
            if default is not NO_DEFAULT and default is not Ellipsis]


@pytest.mark.parametrize("name, parameter, default", DEFAULTS)
def test_the_defaults_of_the_stub_are_those_the_module_applies(name, parameter, default):
    arguments = KEYWORD_CALLS[name]()
    del arguments[parameter]
    omitted = invoke(name, **arguments)
    arguments = KEYWORD_CALLS[name]()
    arguments[parameter] = default
    assert invoke(name, **arguments) == omitted


# Names the stub gives positional-only parameters, and a probe for those without any.
REFUSED = [(name, argument.arg) for name in sorted(FUNCTIONS) if name not in KEYWORD_CALLS
           for argument in (FUNCTIONS[name].posonlyargs or [ast.arg("probe", None)])
           if argument.arg != "self"]


@pytest.mark.parametrize("name, keyword", REFUSED)
def test_the_module_refuses_keywords_the_stub_does_not_give(name, keyword):
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        invoke(name, PLAIN_RECEIVERS, **{keyword: [0]})
