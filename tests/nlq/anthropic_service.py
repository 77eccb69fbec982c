"""A stand-in for the ``anthropic`` client package: a service that answers from a script or refuses the key.

Its error classes carry the client package's names, so the generator tells a refused key from other failures
the way it does with the real client.
"""

import types


class AuthenticationError(Exception):
    pass


class PermissionDeniedError(Exception):
    pass


def module(*replies):
    """An ``anthropic`` module whose service plays ``replies`` back in order (an exception is raised).

    ``module.requests`` keeps every request sent; ``module.clients`` the keyword arguments of every client made.
    """
    package = types.ModuleType("anthropic")
    package.AuthenticationError = AuthenticationError
    package.PermissionDeniedError = PermissionDeniedError
    package.requests = []
    package.clients = []
    script = list(replies)

    class Messages:
        def create(self, **kwargs):
            package.requests.append(kwargs)
            reply = script[min(len(package.requests), len(script)) - 1]
            if isinstance(reply, BaseException):
                raise reply
            return types.SimpleNamespace(content=[types.SimpleNamespace(type="text", text=reply)],
                                         stop_reason="end_turn")

    class Anthropic:
        def __init__(self, **kwargs):
            package.clients.append(kwargs)
            self.messages = Messages()

    package.Anthropic = Anthropic
    return package
