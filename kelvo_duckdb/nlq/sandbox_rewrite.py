"""The guarded form of a validated program: its syntax tree rewritten so that attribute reads, computed
subscripts, comparisons, formatted values, growing operators, comprehensions and loop turns go through
the guards of ``sandbox_guards``, then compiled as one function that returns the program's ``result``.

The compiled programs made last are kept: a question's attempts and a rehearsal run the same text again.
"""

from __future__ import annotations

import ast
import copy

from kelvo_duckdb.nlq.sandbox_validate import ROW_METHODS, validate_generated_code
from kelvo_duckdb.nlq.sandbox_limits import _PROGRAM_FILE
from kelvo_duckdb.nlq.sandbox_guards import (
    _BINOP_GUARD_NAMES, _BUDGET_NAME, _COMPARISON_GUARD_NAMES, _CONTAINERS_NAME, _DICT_NAME, _FLOAT_NAME,
    _GUARD_METHOD_NAMES, _INPLACE_ADD_NAME, _INT_NAME, _ITEM_NAME, _NUMBERS_NAME, _RANGE_NAME, _SMALL_RANGE_BOUND,
    _SMALL_RANGE_NAME, _SOURCE_NAME, _STOP_NAME, _TYPE_NAME, _VALUE_NAME, _WORD,
)


def _existing_value_bytes(node):
    """What an expression's value may take that no guard charges, when it can only give a value that
    exists already: a name's, a constant, an item read from one of those (0, or 72 for the one-character
    text an item read of text makes), a comparison's or a negation's truth value, one of those picked by
    ``and``/``or``/``if``. None for anything else (it may make a new value of any size)."""
    if isinstance(node, (ast.Name, ast.Constant, ast.Compare)):
        return 0
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        return 0
    if isinstance(node, ast.Subscript):
        key = node.slice
        if isinstance(key, ast.Slice) or (isinstance(key, ast.Tuple) and any(isinstance(k, ast.Slice) for k in key.elts)):
            return None
        inner = _existing_value_bytes(node.value)
        return None if inner is None else max(inner, 72)
    if isinstance(node, (ast.BoolOp, ast.IfExp)):
        values = node.values if isinstance(node, ast.BoolOp) else [node.body, node.orelse]
        costs = [_existing_value_bytes(value) for value in values]
        return None if any(cost is None for cost in costs) else max(costs)
    return None


def _never_a_sequence(node):
    """Whether an expression can only give a number or another value that ``*`` cannot grow."""
    if isinstance(node, ast.Constant):
        return type(node.value) in (int, float, bool, complex, type(None))
    if isinstance(node, (ast.UnaryOp, ast.Compare)):
        return True
    return isinstance(node, ast.BinOp) and not isinstance(node.op, (ast.Add, ast.Mult, ast.Mod))


def _never_a_container(node):
    """Whether an expression can only give a scalar (so a comparison with it walks nothing nested)."""
    if isinstance(node, (ast.Constant, ast.JoinedStr, ast.Compare, ast.UnaryOp)):
        return True
    return isinstance(node, ast.BinOp) and not isinstance(node.op, (ast.Add, ast.Mult))


_COMPARISON_OPERATORS = {
    ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.Is: "is",
    ast.IsNot: "is not", ast.In: "in", ast.NotIn: "not in",
}

_GUARDED_OPERATORS = {ast.Mult: "*", ast.Pow: "**", ast.LShift: "<<", ast.Mod: "%", ast.Add: "+"}

# Expressions that never give a number.
_NEVER_A_NUMBER = (ast.ListComp, ast.SetComp, ast.DictComp, ast.JoinedStr, ast.List, ast.Tuple, ast.Set, ast.Dict)
# The entry one element takes in a comprehension's result, by the kind of result.
_ENTRY_BYTES = {ast.ListComp: 8, ast.SetComp: 40, ast.DictComp: 80}

def _arithmetic_bound(node, loop_name):
    """The largest magnitude ``node`` can have when ``loop_name`` is an integer within the small
    range bound, or None when it is anything but ``+``, ``-`` and ``*`` of that name and integer
    literals."""
    if isinstance(node, ast.Name):
        return _SMALL_RANGE_BOUND if node.id == loop_name else None
    if isinstance(node, ast.Constant):
        return abs(node.value) if type(node.value) is int else None
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        return _arithmetic_bound(node.operand, loop_name)
    if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub, ast.Mult)):
        left, right = _arithmetic_bound(node.left, loop_name), _arithmetic_bound(node.right, loop_name)
        if left is None or right is None or left > _WORD or right > _WORD:
            return None
        return left * right if isinstance(node.op, ast.Mult) else left + right
    return None


def _copied_arithmetic(node):
    """A copy of an expression ``_arithmetic_bound`` accepts (the guards rewrite the original)."""
    if isinstance(node, ast.BinOp):
        copied = ast.BinOp(left=_copied_arithmetic(node.left), op=node.op, right=_copied_arithmetic(node.right))
    elif isinstance(node, ast.UnaryOp):
        copied = ast.UnaryOp(op=node.op, operand=_copied_arithmetic(node.operand))
    elif isinstance(node, ast.Name):
        copied = ast.Name(id=node.id, ctx=ast.Load())
    else:
        copied = ast.Constant(value=node.value)
    return ast.copy_location(copied, node)


def _small_over_small_range(node, loop_name):
    bound = _arithmetic_bound(node, loop_name)
    return bound is not None and bound < _WORD and any(
        isinstance(n, ast.Name) for n in ast.walk(node))


def _type_of(name):
    # ``type(name)``: the interpreter's quickest way to a value's class.
    return ast.Call(func=ast.Name(id=_TYPE_NAME, ctx=ast.Load()), args=[ast.Name(id=name, ctx=ast.Load())],
                    keywords=[])


class _GuardTransformer(ast.NodeTransformer):
    """Routes attribute reads, subscripts and growing operators of a validated tree through the guards."""

    def __init__(self):
        super().__init__()
        self._in_iterable = 0
        self._ranges = 0

    def _guard_call(self, method, node, args):
        # Each guard is bound to a name of its own in the namespace: one global read and a call.
        call = ast.Call(func=ast.Name(id=_GUARD_METHOD_NAMES[method], ctx=ast.Load()), args=args, keywords=[])
        return ast.copy_location(call, node)

    def visit_Attribute(self, node):
        self.generic_visit(node)
        guarded = self._guard_call("getattr", node, [node.value, ast.Constant(node.attr)])
        if isinstance(node.value, ast.Name) and node.attr in ROW_METHODS:
            # A row's own method: read directly when the value is a plain dict, else through the guard.
            is_dict = ast.Compare(
                left=_type_of(node.value.id),
                ops=[ast.Is()], comparators=[ast.Name(id=_DICT_NAME, ctx=ast.Load())],
            )
            direct = ast.Attribute(value=ast.Name(id=node.value.id, ctx=ast.Load()), attr=node.attr, ctx=ast.Load())
            return ast.copy_location(ast.IfExp(test=is_dict, body=direct, orelse=guarded), node)
        return guarded

    def visit_Subscript(self, node):
        self.generic_visit(node)
        if isinstance(node.slice, ast.Constant):
            # A constant key was checked by the validator; only a key computed at run time needs the guard.
            return node
        return self._guard_call("getitem", node, [node.value, node.slice])

    def visit_BinOp(self, node):
        self.generic_visit(node)
        op = _GUARDED_OPERATORS.get(type(node.op))
        if op is None:
            return node
        call = self._binop_call(op, node, node.left, node.right)
        if op == "+":
            if isinstance(node.left, ast.Constant) or isinstance(node.right, ast.Constant):
                # A literal grows nothing, or by its own length at a time (bounded by the time limit).
                return node
            if isinstance(node.left, ast.Name):
                # Numbers added directly: a number on the left never grows a sequence.
                return ast.copy_location(ast.IfExp(test=self._is_number(node.left), body=node, orelse=call), node)
            return call
        if op == "%" and isinstance(node.left, ast.Name):
            # A number on the left is arithmetic, whatever is on the right: only text formats with '%'.
            return ast.copy_location(ast.IfExp(test=self._is_number(node.left), body=node, orelse=call), node)
        if op == "*":
            names = [o for o in (node.left, node.right) if isinstance(o, ast.Name)]
            others = [o for o in (node.left, node.right) if not isinstance(o, ast.Name)]
            if all(_never_a_sequence(o) for o in others):
                if not names:
                    return node
                test = self._is_number(names[0])
                if len(names) == 2:
                    test = ast.BoolOp(op=ast.And(), values=[test, self._is_number(names[1])])
                return ast.copy_location(ast.IfExp(test=test, body=node, orelse=call), node)
        return call

    @staticmethod
    def _is_number(name):
        return ast.Compare(
            left=_type_of(name.id),
            ops=[ast.In()], comparators=[ast.Name(id=_NUMBERS_NAME, ctx=ast.Load())],
        )

    @staticmethod
    def _item_call(node):
        call = ast.Call(func=ast.Name(id=_ITEM_NAME, ctx=ast.Load()), args=[node], keywords=[])
        return ast.copy_location(call, node)

    def _visit_display(self, node):
        self.generic_visit(node)
        if not isinstance(getattr(node, "ctx", ast.Load()), ast.Load):
            return node
        parts = node.elts if not isinstance(node, ast.Dict) else [k for k in node.keys if k is not None] + node.values
        if all(isinstance(p, ast.Constant) for p in parts):
            return node  # as large as the program's text
        return self._item_call(node)

    visit_List = visit_Tuple = visit_Set = visit_Dict = _visit_display

    def _visit_comprehension(self, node):
        # Read before the parts are routed through the guards: what the elements can be made of.
        single = len(node.generators) == 1
        existing = [_existing_value_bytes(part) if single else None for part in self._element_parts(node)]
        target = node.generators[0].target
        loop_name = target.id if single and isinstance(target, ast.Name) else None
        # A part that is integer arithmetic of the loop's value alone, kept as written for a loop over
        # a range of small integers (see _over_a_small_range).
        plain = [_copied_arithmetic(part) if loop_name and _small_over_small_range(part, loop_name) else None
                 for part in self._element_parts(node)]
        self.generic_visit(node)
        if not single:
            # Every element is charged as it is added: a comprehension is where a program grows data fastest.
            self._set_element_parts(node, [self._item_call(self._unwrapped(p)) for p in self._element_parts(node)])
            return node
        # One loop: each value of the source adds at most one entry, charged before the loop, with the
        # elements that exist already; a number made per element is charged there too, and any other
        # new element as it is made.
        per_value = _ENTRY_BYTES[type(node)]
        if self._picks_from_its_source(node):
            # The loop's values, or a field of each: one slot per value.
            existing, per_value = [0], 8
        parts, unchecked = [], []
        for part, cost, as_written in zip(self._element_parts(node), existing, plain):
            if cost is not None:
                per_value += cost
                parts.append(part)
                unchecked.append(part)
            elif (self._in_iterable or isinstance(self._unwrapped(part), _NEVER_A_NUMBER)
                  or getattr(part, "_never_a_number", False)):
                parts.append(self._item_call(self._unwrapped(part)))
                unchecked.append(parts[-1])
            else:
                per_value += 40
                parts.append(self._item_unless_number(self._unwrapped(part)))
                unchecked.append(as_written if as_written is not None else parts[-1])
        self._set_element_parts(node, parts)
        source = node.generators[0]
        args = [source.iter] + ([ast.Constant(per_value)] if per_value != 8 else [])
        source.iter = ast.copy_location(
            ast.Call(func=ast.Name(id=_SOURCE_NAME, ctx=ast.Load()), args=args, keywords=[]), source.iter)
        if self._in_iterable or all(u is p for u, p in zip(unchecked, parts)):
            return node
        return self._over_a_small_range(node, unchecked)

    def _over_a_small_range(self, node, unchecked):
        """``(<node, its parts unchecked> if <its source is a range of small integers> else <node>)``.

        Over such a range each unchecked part (integer arithmetic of the loop's value and integer
        literals) is an integer that fits a word, whose bytes the source has charged already: the
        element needs no check of its own. The source is evaluated once, into a name of its own.
        """
        self._ranges += 1
        name = _RANGE_NAME + str(self._ranges) + "__"
        source = node.generators[0]
        held = ast.NamedExpr(target=ast.Name(id=name, ctx=ast.Store()), value=source.iter)
        source.iter = ast.Name(id=name, ctx=ast.Load())
        # The same loop (its source, target and conditions shared) with the unchecked parts.
        fast = copy.copy(node)
        self._set_element_parts(fast, unchecked)
        test = ast.Call(func=ast.Name(id=_SMALL_RANGE_NAME, ctx=ast.Load()), args=[held], keywords=[])
        choice = ast.copy_location(ast.IfExp(test=test, body=fast, orelse=node), node)
        choice._never_a_number = True  # a comprehension either way
        return choice

    def visit_comprehension(self, node):
        # An iterable may not hold an assignment expression: none is made inside one.
        self._in_iterable += 1
        try:
            node.iter = self.visit(node.iter)
        finally:
            self._in_iterable -= 1
        node.target = self.visit(node.target)
        node.ifs = [self.visit(condition) for condition in node.ifs]
        return node

    @staticmethod
    def _element_parts(node):
        return [node.key, node.value] if isinstance(node, ast.DictComp) else [node.elt]

    @staticmethod
    def _set_element_parts(node, parts):
        if isinstance(node, ast.DictComp):
            node.key, node.value = parts
        else:
            (node.elt,) = parts

    @staticmethod
    def _item_unless_number(node):
        # (v if type(v := part) is int and -W < v < W or type(v) is float else item(v)): a number that fits a
        # word is left as it is (its bytes are charged with the source), anything else goes to the budget.
        def value(ctx=None):
            return ast.Name(id=_VALUE_NAME, ctx=ctx or ast.Load())

        bound = ast.Constant(_WORD)
        small_int = ast.BoolOp(op=ast.And(), values=[
            ast.Compare(left=ast.Call(func=ast.Name(id=_TYPE_NAME, ctx=ast.Load()),
                                      args=[ast.NamedExpr(target=value(ast.Store()), value=node)], keywords=[]),
                        ops=[ast.Is()], comparators=[ast.Name(id=_INT_NAME, ctx=ast.Load())]),
            ast.Compare(left=ast.UnaryOp(op=ast.USub(), operand=bound), ops=[ast.Lt(), ast.Lt()],
                        comparators=[value(), ast.Constant(_WORD)]),
        ])
        is_float = ast.Compare(left=ast.Call(func=ast.Name(id=_TYPE_NAME, ctx=ast.Load()), args=[value()], keywords=[]),
                               ops=[ast.Is()], comparators=[ast.Name(id=_FLOAT_NAME, ctx=ast.Load())])
        test = ast.BoolOp(op=ast.Or(), values=[small_int, is_float])
        charged = ast.Call(func=ast.Name(id=_ITEM_NAME, ctx=ast.Load()), args=[value()], keywords=[])
        return ast.copy_location(ast.IfExp(test=test, body=value(), orelse=charged), node)

    visit_ListComp = visit_SetComp = visit_DictComp = _visit_comprehension

    @staticmethod
    def _picks_from_its_source(node):
        if isinstance(node, ast.DictComp) or len(node.generators) != 1:
            return False
        target = node.generators[0].target
        if not isinstance(target, ast.Name) or not isinstance(node.generators[0].iter, ast.Name):
            return False
        elt = node.elt
        if isinstance(elt, ast.Subscript) and isinstance(elt.slice, ast.Constant):
            elt = elt.value
        return isinstance(elt, ast.Name) and elt.id == target.id

    @staticmethod
    def _unwrapped(node):
        # A display as an element is charged once, as the element.
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == _ITEM_NAME):
            return node.args[0]
        return node

    @staticmethod
    def _binop_call(op, node, left, right):
        call = ast.Call(func=ast.Name(id=_BINOP_GUARD_NAMES[op], ctx=ast.Load()), args=[left, right], keywords=[])
        return ast.copy_location(call, node)

    def visit_Compare(self, node):
        self.generic_visit(node)
        operands = [node.left] + node.comparators
        if len(operands) > 2:
            ops = ast.Tuple(elts=[ast.Constant(_COMPARISON_OPERATORS[type(o)]) for o in node.ops], ctx=ast.Load())
            return self._guard_call("compare", node, [ops] + operands)
        op = _COMPARISON_OPERATORS[type(node.ops[0])]
        if op in ("is", "is not") or any(_never_a_container(o) for o in operands):
            return node
        call = ast.Call(func=ast.Name(id=_COMPARISON_GUARD_NAMES[op], ctx=ast.Load()), args=operands, keywords=[])
        for index, operand in enumerate(operands):
            if isinstance(operand, ast.Name):
                # A name can be read twice: compare directly unless it holds a container.
                not_container = ast.Compare(
                    left=_type_of(operand.id),
                    ops=[ast.NotIn()], comparators=[ast.Name(id=_CONTAINERS_NAME, ctx=ast.Load())],
                )
                if index == 1 and not isinstance(operands[0], ast.Name):
                    break  # the left operand would be evaluated before the test: keep the call
                return ast.copy_location(ast.IfExp(test=not_container, body=node, orelse=call), node)
        return ast.copy_location(call, node)

    def visit_For(self, node):
        # Each turn of the loop first looks whether the run's time is up: a loop whose body calls only
        # the package's functions stops at its next turn (``__sandbox_budget__.expired and stop()``).
        self.generic_visit(node)
        check = ast.Expr(value=ast.BoolOp(op=ast.And(), values=[
            ast.Attribute(value=ast.Name(id=_BUDGET_NAME, ctx=ast.Load()), attr="expired", ctx=ast.Load()),
            ast.Call(func=ast.Name(id=_STOP_NAME, ctx=ast.Load()), args=[], keywords=[]),
        ]))
        node.body.insert(0, ast.copy_location(check, node))
        return node

    def visit_FormattedValue(self, node):
        self.generic_visit(node)
        spec = node.format_spec if node.format_spec is not None else ast.Constant("")
        value = self._guard_call("text", node, [node.value, ast.Constant(node.conversion), spec])
        return ast.copy_location(ast.FormattedValue(value=value, conversion=-1, format_spec=None), node)

    def visit_AugAssign(self, node):
        self.generic_visit(node)
        op = _GUARDED_OPERATORS.get(type(node.op))
        if op is None:
            return node
        target = ast.Name(id=node.target.id, ctx=ast.Load())
        if op == "+":
            # x += y  ->  x = x + y when x is a number, else the guard that adds in place as ``+=`` does.
            call = ast.Call(func=ast.Name(id=_INPLACE_ADD_NAME, ctx=ast.Load()), args=[target, node.value],
                            keywords=[])
            direct = ast.BinOp(left=ast.Name(id=node.target.id, ctx=ast.Load()), op=ast.Add(), right=node.value)
            value = ast.IfExp(test=self._is_number(node.target), body=direct, orelse=call)
            return ast.copy_location(ast.Assign(targets=[node.target], value=value), node)
        # x op= y  ->  x = <guarded op>(x, y); targets are names only.
        value = self._binop_call(op, node, target, node.value)
        return ast.copy_location(ast.Assign(targets=[node.target], value=value), node)


_PROGRAM_NAME = "__sandbox_program__"
_NO_RESULT_NAME = "__sandbox_no_result__"
_NAME_ERROR_NAME = "__sandbox_name_error__"
_NO_RESULT = object()


def _as_function(tree, shared_names):
    """The program's statements as the body of one function that returns its ``result``.

    The program's own names become the function's locals, read and written by
    position rather than looked up in the namespace at every use. A name the
    program assigns that also stands for something of the namespace or a
    built-in is declared global, so that it is read as the namespace holds it
    until the program assigns it, as in a module. Without a ``result`` the
    function returns ``_NO_RESULT``.
    """
    assigned = {node.id for node in ast.walk(tree) if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store)}
    body = list(tree.body)
    shared = sorted(assigned & shared_names)
    if shared:
        body.insert(0, ast.Global(names=shared))
    body.append(ast.Try(
        body=[ast.Return(value=ast.Name(id="result", ctx=ast.Load()))],
        handlers=[ast.ExceptHandler(type=ast.Name(id=_NAME_ERROR_NAME, ctx=ast.Load()), name=None,
                                    body=[ast.Return(value=ast.Name(id=_NO_RESULT_NAME, ctx=ast.Load()))])],
        orelse=[], finalbody=[]))
    function = ast.FunctionDef(
        name=_PROGRAM_NAME,
        args=ast.arguments(posonlyargs=[], args=[], vararg=None, kwonlyargs=[], kw_defaults=[], kwarg=None, defaults=[]),
        body=body, decorator_list=[], returns=None, type_comment=None)
    return ast.fix_missing_locations(ast.Module(body=[function], type_ignores=[]))


# The guarded programs made last, by what made them: a question's attempts and a rehearsal run the same
# text again, and validating, rewriting and compiling it is most of a short run's cost.
_GUARDED_PROGRAMS = {}
_GUARDED_PROGRAMS_KEPT = 64


def _guarded_program(code, allowed_attributes, shared_names):
    """The compiled, guarded form of ``code`` (see ``_as_function``); ``SandboxViolation`` when refused.

    What it is made from is the text, the attribute names it may use and the names it shares with the
    namespace: an answer kept for the same three is the one that would be made anew. Refused programs
    are not kept.
    """
    key = (code, allowed_attributes, shared_names)
    program = _GUARDED_PROGRAMS.get(key)
    if program is not None:
        return program
    tree = validate_generated_code(code, allowed_attributes=allowed_attributes)
    tree = ast.fix_missing_locations(_GuardTransformer().visit(tree))
    program = compile(_as_function(tree, shared_names), _PROGRAM_FILE, "exec")
    while len(_GUARDED_PROGRAMS) >= _GUARDED_PROGRAMS_KEPT:
        try:
            del _GUARDED_PROGRAMS[next(iter(_GUARDED_PROGRAMS))]
        except (KeyError, StopIteration, RuntimeError):  # another thread emptied it meanwhile
            break
    _GUARDED_PROGRAMS[key] = program
    return program
