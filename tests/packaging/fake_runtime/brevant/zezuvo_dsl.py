"""A fake of the real runtime's `brevant.zezuvo_dsl`: every `name = ...` and
`flow name:` line makes a predicate; `start: a, b` names the start ones."""

import re


class ZeZuvoDSLLoader:
    def __init__(self):
        self.zezuvoRuntime = None

    def load(self, dsl_text, activate=True):
        made, start = {}, set()
        for line in dsl_text.splitlines():
            if match := re.match(r"(\w+) = |flow (\w+):", line):
                name = match[1] or match[2]
                made[name] = self.zezuvoRuntime.add(name)
            elif line.startswith("start:"):
                start |= {made[name.strip()] for name in line.removeprefix("start:").split(",") if name.strip()}
        return len(made), start, set(made.values())
