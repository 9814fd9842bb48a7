"""A fake of the real runtime's `brevant.zezuvo`: live predicates are entries
of a dict, and nothing else of the stand-in's extras exists."""

import itertools

_serials = itertools.count(1)


class PredicateId:
    __slots__ = ("serial", "name")

    def __init__(self, name):
        self.serial = next(_serials)
        self.name = name


class ZeZuvoRuntime:
    def __init__(self):
        self.live = {}

    def add(self, name):
        predicate = PredicateId(name)
        self.live[predicate] = name
        return predicate

    def remove(self, predicate_id):
        del self.live[predicate_id]
