"""The binder's wrong-argument calls, one table for every function of both modules."""


def calls_with_wrong_arguments(parameters):
    """(name, args, kwargs, message) for each function of `parameters`, a mapping
    of function names to their parameter names: too few, too many, an unknown
    keyword, and a keyword that repeats a positional argument."""
    for name, params in parameters.items():
        n = len(params)
        taken = f"{name}() takes exactly {n} positional argument{'' if n == 1 else 's'}"
        yield name, (None,) * (n + 1), {}, f"{taken} ({n + 1} given)"
        if n == 0:
            yield name, (), {"n": 1}, f"{name}() got an unexpected keyword argument 'n'"
            continue
        yield name, (), {}, f"{taken} (0 given)"
        yield name, (None,) * (n - 1), {}, f"{taken} ({n - 1} given)"
        yield (
            name,
            (None,) * n,
            {"bogus": 1},
            f"{name}() got an unexpected keyword argument 'bogus'",
        )
        yield (
            name,
            (None,) * n,
            {params[0]: 1},
            f"{name}() got multiple values for argument '{params[0]}'",
        )
