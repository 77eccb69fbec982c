"""List values: building, appending, slicing, searching, sorting and aggregating lists.

Example: ``select(p.name, list_module.list_value(p.age, p.score).alias("pair")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import FunctionCallExpression


def list_value(*args) -> FunctionCallExpression:
    """Constructs a list containing the provided arguments."""
    return FunctionCallExpression("list_value", list(args))


def list_append(list_expr, element) -> FunctionCallExpression:
    """Appends an element to a list."""
    return FunctionCallExpression("list_append", [list_expr, element])


def list_prepend(element, list_expr) -> FunctionCallExpression:
    """Prepends an element to a list."""
    return FunctionCallExpression("list_prepend", [element, list_expr])


def list_concat(list1, list2) -> FunctionCallExpression:
    """Concatenates two lists."""
    return FunctionCallExpression("list_concat", [list1, list2])


def list_slice(list_expr, start, end) -> FunctionCallExpression:
    """Returns a slice of the list from start index to end index."""
    return FunctionCallExpression("list_slice", [list_expr, start, end])


def list_sort(list_expr) -> FunctionCallExpression:
    """Sorts the elements of a list."""
    return FunctionCallExpression("list_sort", [list_expr])


def list_distinct(list_expr) -> FunctionCallExpression:
    """Removes duplicate elements from a list."""
    return FunctionCallExpression("list_distinct", [list_expr])


def list_filter(list_expr, lambda_expr) -> FunctionCallExpression:
    """Filters list elements using a lambda expression.
    
    The lambda is a text such as "x -> x > 2" ("(acc, x) -> acc + x" for
    list_reduce). Its body may use its parameters, numbers, quoted texts,
    operators and function calls; the compiler checks it and refuses
    anything else, such as column names or a second statement.
    """
    return FunctionCallExpression("list_filter", [list_expr, lambda_expr])


def list_contains(list_expr, element) -> FunctionCallExpression:
    """Checks if a list contains the specified element."""
    return FunctionCallExpression("list_contains", [list_expr, element])


def list_position(list_expr, element) -> FunctionCallExpression:
    """Returns the 1-based index of the first occurrence of element in list, or 0/NULL if not found."""
    return FunctionCallExpression("list_position", [list_expr, element])


def list_reverse(list_expr) -> FunctionCallExpression:
    """Reverses the order of elements in a list."""
    return FunctionCallExpression("list_reverse", [list_expr])


def list_transform(list_expr, lambda_expr) -> FunctionCallExpression:
    """Transforms list elements using a lambda expression.
    
    The lambda is a text such as "x -> x > 2" ("(acc, x) -> acc + x" for
    list_reduce). Its body may use its parameters, numbers, quoted texts,
    operators and function calls; the compiler checks it and refuses
    anything else, such as column names or a second statement.
    """
    return FunctionCallExpression("list_transform", [list_expr, lambda_expr])


def list_reduce(list_expr, lambda_expr) -> FunctionCallExpression:
    """Reduces/folds list elements to a single value using a lambda expression.
    
    The lambda is a text such as "x -> x > 2" ("(acc, x) -> acc + x" for
    list_reduce). Its body may use its parameters, numbers, quoted texts,
    operators and function calls; the compiler checks it and refuses
    anything else, such as column names or a second statement.
    """
    return FunctionCallExpression("list_reduce", [list_expr, lambda_expr])


def list_dot_product(list1, list2) -> FunctionCallExpression:
    """Computes the dot product of two numeric vectors."""
    return FunctionCallExpression("list_dot_product", [list1, list2])


def list_inner_product(list1, list2) -> FunctionCallExpression:
    """Computes the inner product of two numeric vectors."""
    return FunctionCallExpression("list_inner_product", [list1, list2])


def list_cosine_similarity(list1, list2) -> FunctionCallExpression:
    """Computes the cosine similarity between two numeric vectors."""
    return FunctionCallExpression("list_cosine_similarity", [list1, list2])


def list_distance(list1, list2) -> FunctionCallExpression:
    """Computes the Cartesian L2 distance between two numeric vectors."""
    return FunctionCallExpression("list_distance", [list1, list2])
