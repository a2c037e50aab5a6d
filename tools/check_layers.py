#!/usr/bin/env python3
"""Checks that no #include in src/ climbs from a lower layer to a higher one.

The layers are the numbered lines of the README's "Layout" section, top layer
first; each names its folders in backquotes. A file belongs to the longest
folder of the table that holds it. Exits 1 and names each include that climbs.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
readme = open(os.path.join(root, 'README.md'), encoding='utf-8').read()
section = re.search(r'^## Layout\n(.*?)(?=^## )', readme, re.S | re.M)
if not section:
    sys.exit('README.md: pas de section "## Layout"')

rank = {}
for line in section.group(1).splitlines():
    m = re.match(r'\s*(\d+)\.\s', line)
    if not m:
        continue
    for folder in re.findall(r'`(src/[^`]*)`', line):
        rank[folder.rstrip('/')] = int(m.group(1))
if not rank:
    sys.exit('README.md: la section "## Layout" ne nomme aucun dossier')


def layer_of(path):
    best = None
    for folder in rank:
        if path == folder or path.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


climbs, unplaced = [], set()
for here, _, files in os.walk(os.path.join(root, 'src')):
    for name in sorted(files):
        if not name.endswith(('.cpp', '.hpp', '.h', '.c')):
            continue
        rel = os.path.relpath(os.path.join(here, name), root)
        mine = layer_of(rel)
        if mine is None:
            unplaced.add(os.path.dirname(rel))
            continue
        with open(os.path.join(here, name), encoding='utf-8', errors='replace') as text:
            for number, line in enumerate(text, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                theirs = layer_of('src/' + m.group(1))
                if theirs is not None and rank[theirs] < rank[mine]:
                    climbs.append(f'{rel}:{number}: {mine} (couche {rank[mine]}) inclut {m.group(1)} '
                                  f'({theirs}, couche {rank[theirs]})')

for folder in sorted(unplaced):
    print(f'{folder} : dossier absent de la section "## Layout" du README')
for climb in climbs:
    print(climb)
sys.exit(1 if climbs or unplaced else 0)
