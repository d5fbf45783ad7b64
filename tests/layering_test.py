#!/usr/bin/env python3
"""No layer of the source tree reaches up: a file includes headers only from
its own layer or the layers below it. Prints every include that breaks the
order and fails when there is one.

Usage: layering_test.py <source root>
"""
import os
import re
import sys

# Lower number, lower layer. Folders of one rank do not order each other.
RANK = {
    'platform': 0, 'stream': 0,
    'logging': 1, 'status': 1,
    'recovery': 2,
    'net': 3,
    'codec': 4,
    'params': 5, 'player': 5,
    'audio_out': 6, 'web': 6,
    'app': 7,
}
INCLUDE = re.compile(r'\s*#\s*include\s+"([a-z_]+)/')


def violations(root):
    for layer, rank in RANK.items():
        for folder, _, files in os.walk(os.path.join(root, layer)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and RANK.get(m.group(1), -1) > rank:
                            yield f'{os.path.relpath(path, root)}:{number}: {line.strip()}'


def main():
    found = list(violations(sys.argv[1]))
    for v in found:
        print(v)
    print(f'{len(found)} include(s) reaching up a layer')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
