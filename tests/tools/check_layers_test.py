#!/usr/bin/env python3
"""The layer check on small trees of its own: an include that looks down or
sideways passes, one that climbs (by one layer or more, from a sub-folder
that has a layer of its own) is refused and named, and so is a folder the
README does not place."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
from checker_tree import run_checker  # noqa: E402

CHECKER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), '..', '..', 'tools', 'check_layers.py')

README = """# Fake

## Layout
1. `src/app` and `src/mid/top`: the top
2. `src/mid`
3. `src/base`

## Other
1. `src/base/not_a_layer`
"""


def run(files, readme=README):
    """Exit code and output of the checker on a tree of `files` (path: text) beside `readme`."""
    return run_checker(CHECKER, {'README.md': readme, **files})


BASE = {'src/base/b.hpp': '#pragma once\n', 'src/mid/m.hpp': '#pragma once\n', 'src/app/a.hpp': '#pragma once\n'}


class CheckLayers(unittest.TestCase):
    def test_includes_that_look_down_or_sideways_pass(self):
        code, out = run({**BASE,
                         'src/app/a.cpp': '#include "app/a.hpp"\n#include "mid/m.hpp"\n  #  include "base/b.hpp"\n',
                         'src/mid/m.cpp': '#include "mid/m.hpp"\n#include "base/b.hpp"\n#include <vector>\n',
                         'src/mid/top/t.cpp': '#include "app/a.hpp"\n#include "mid/m.hpp"\n',
                         'src/base/b.cpp': '#include "base/b.hpp"\n#include "fmt/format.h"\n',
                         'src/base/notes.txt': '#include "app/a.hpp"\n'})
        self.assertEqual((code, out), (0, ''))

    def test_an_include_that_climbs_is_refused_and_named(self):
        cases = {
            'one layer': ('src/mid/m.cpp', '#include "base/b.hpp"\n#include "app/a.hpp"\n',
                          'src/mid/m.cpp:2: src/mid (couche 2) inclut app/a.hpp (src/app, couche 1)'),
            'two layers': ('src/base/b.cpp', '#include "app/a.hpp"\n',
                           'src/base/b.cpp:1: src/base (couche 3) inclut app/a.hpp (src/app, couche 1)'),
            'into a sub-folder placed higher': (
                'src/mid/m.cpp', '#include "mid/top/t.hpp"\n',
                'src/mid/m.cpp:1: src/mid (couche 2) inclut mid/top/t.hpp (src/mid/top, couche 1)'),
            'from a header': ('src/base/b2.hpp', '#pragma once\n#include "mid/m.hpp"\n',
                              'src/base/b2.hpp:2: src/base (couche 3) inclut mid/m.hpp (src/mid, couche 2)'),
        }
        for what, (path, text, line) in cases.items():
            with self.subTest(what):
                code, out = run({**BASE, path: text})
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines(), [line])

    def test_a_folder_outside_the_layout_is_refused(self):
        # Only the "## Layout" section places folders.
        code, out = run({**BASE, 'src/base/not_a_layer/x.cpp': '', 'src/extra/y.cpp': ''},
                        README.replace('3. `src/base`', '3. `src/base/core`'))
        self.assertEqual(code, 1, out)
        self.assertEqual(out.splitlines(), [
            'src/base : dossier absent de la section "## Layout" du README',
            'src/base/not_a_layer : dossier absent de la section "## Layout" du README',
            'src/extra : dossier absent de la section "## Layout" du README',
        ])

    def test_a_readme_without_layout_fails(self):
        code, _ = run(BASE, '# Fake\n\n## Other\n1. `src/app`\n')
        self.assertNotEqual(code, 0)


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1])
