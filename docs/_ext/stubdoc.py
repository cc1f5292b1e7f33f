"""``.. stub-module:: tembrix.core path/to/core.pyi``: the reference of a native module from its
typed stub, the one place its documentation is written.

The stub is read as source (it is not importable: it names typing-only modules and refers to
classes before they are defined), its docstrings go through napoleon like any Python module's,
and the result is the same ``py:`` objects autodoc would make, so cross references work.
"""
import ast
import os

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.ext.napoleon import Config
from sphinx.ext.napoleon.docstring import GoogleDocstring
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

_NAPOLEON = Config(napoleon_use_rtype=False)


def _docstring(node, indent):
    """The node's docstring as reST, indented."""
    text = ast.get_docstring(node) or ""
    lines = GoogleDocstring(text, _NAPOLEON).lines() if text else []
    return [(indent + line) if line else "" for line in lines]


def _signature(function):
    """``(arguments) -> returns`` of a def, as the stub writes it (without ``self``)."""
    arguments = ast.unparse(function.args)
    if arguments == "self" or arguments.startswith("self, "):
        arguments = arguments[len("self, "):] if arguments != "self" else ""
    returns = " -> " + ast.unparse(function.returns) if function.returns is not None else ""
    return "(%s)%s" % (arguments, returns)


def _decorators(function):
    return set(ast.unparse(decorator) for decorator in function.decorator_list)


def _functions(body, directive, indent, skip_self=False):
    """The defs of a body, overloads gathered under one name, in the stub's order."""
    out, seen = [], {}
    for node in body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = _decorators(node)
        if any(d.endswith(".setter") for d in decorators):
            continue  # documented with its property
        if node.name == "__init__":
            continue  # the class's signature
        if node.name.startswith("_") and not node.name.startswith("__") \
                and node.name not in ("_prepareForPickleParent", "_prepareForPickleChild",
                                      "_restoreFromPickle"):
            continue
        if node.name in seen:
            seen[node.name]["signatures"].append(_signature(node))
            continue
        entry = {"node": node, "signatures": [_signature(node)],
                 "property": "property" in decorators}
        seen[node.name] = entry
        out.append(entry)
    lines = []
    for entry in out:
        node = entry["node"]
        if entry["property"]:
            returns = ast.unparse(node.returns) if node.returns is not None else ""
            lines.append("%s.. py:property:: %s" % (indent, node.name))
            if returns:
                lines.append("%s   :type: %s" % (indent, returns))
        else:
            first, rest = entry["signatures"][0], entry["signatures"][1:]
            lines.append("%s.. py:%s:: %s%s" % (indent, directive, node.name, first))
            for signature in rest:
                lines.append("%s   %s%s%s" % (indent, " " * len(directive + "::"), node.name,
                                              signature))
        lines.append("")
        lines.extend(_docstring(node, indent + "   "))
        lines.append("")
    return lines


def _attributes(body, indent):
    """Annotated attributes of a class, each with the string that follows it."""
    lines = []
    for index, node in enumerate(body):
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            lines.append("%s.. py:attribute:: %s" % (indent, node.target.id))
            lines.append("%s   :type: %s" % (indent, ast.unparse(node.annotation)))
            lines.append("")
            after = body[index + 1] if index + 1 < len(body) else None
            if isinstance(after, ast.Expr) and isinstance(getattr(after, "value", None),
                                                          ast.Constant) \
                    and isinstance(after.value.value, str):
                holder = ast.Module(body=[after], type_ignores=[])
                lines.extend(_docstring(holder, indent + "   "))
                lines.append("")
    return lines


def stub_rest(module_name, path):
    """The reST of a module's reference, from its stub."""
    with open(path) as stub:
        tree = ast.parse(stub.read(), path)
    lines = [".. py:module:: %s" % module_name, ""]
    lines.extend(_docstring(tree, ""))
    lines.append("")
    functions = _functions(tree.body, "function", "")
    classes = [node for node in tree.body
               if isinstance(node, ast.ClassDef) and not node.name.startswith("_")]
    for node in classes:
        init = next((item for item in node.body
                     if isinstance(item, ast.FunctionDef) and item.name == "__init__"), None)
        signature = _signature(init).split(" -> ")[0] if init is not None else ""
        lines.append(".. py:class:: %s%s" % (node.name, signature))
        lines.append("")
        lines.extend(_docstring(node, "   "))
        lines.append("")
        lines.extend(_attributes(node.body, "   "))
        lines.extend(_functions(node.body, "method", "   "))
    lines.extend(functions)
    return lines


class StubModule(SphinxDirective):
    required_arguments = 2  # the module's name, its stub (relative to the docs' folder)

    def run(self):
        path = os.path.join(self.env.srcdir, self.arguments[1])
        self.env.note_dependency(path)
        content = StringList(stub_rest(self.arguments[0], path), source=path)
        holder = nodes.section()
        holder.document = self.state.document
        nested_parse_with_titles(self.state, content, holder)
        return holder.children


def setup(app):
    app.add_directive("stub-module", StubModule)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
