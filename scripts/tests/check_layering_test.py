#!/usr/bin/env python3
"""The layering check on small checkouts: one file added to a clean tree breaks one rule,
or breaks none."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_layering  # noqa: E402

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# One header of each module, where the build puts its public headers.
HEADERS = [
    "core/include/kovira/records/song.hpp",
    "core/include/kovira/log.hpp",
    "localserver/runtime/include/kovira/runtime/channel.hpp",
    "localserver/runtime/tests/support/kovira/test_ports/free_port.hpp",
    "localserver/db/include/kovira/db/pool.hpp",
    "localserver/scanner/include/kovira/scanner/scanner.hpp",
    "localserver/cloud/include/kovira/cloud/relay.hpp",
    "localserver/manager/include/kovira/manager/manager.hpp",
    "localserver/http/include/kovira/http/server.hpp",
    "localserver/app/include/kovira/app/app.hpp",
    "desktop/include/kovira/desktop/desktop.hpp",
]

CORE = "`core` depends on nothing"
RUNTIME = "depends only on Asio"
BELOW = "never include `manager` or `http`"
TOP = "know every library"
THREAD = "starts a thread"

CASES = [
    # (file, text, what the fault names; None: no fault)
    ("core/src/a.cpp", '#include "kovira/db/pool.hpp"', CORE),
    ("core/src/a.cpp", '#include "kovira/records/song.hpp"\n#include <vector>\n#include "kovira/log.hpp"', None),
    ("localserver/runtime/src/a.cpp", "#include <spdlog/spdlog.h>", RUNTIME),
    ("localserver/runtime/src/a.cpp", '#include "kovira/log.hpp"', RUNTIME),
    ("localserver/runtime/src/a.cpp",
     '#include <boost/asio/post.hpp>\n#include <boost/system/error_code.hpp>\n#include <mutex>\n'
     '#include "kovira/runtime/channel.hpp"', None),
    ("localserver/runtime/tests/a_test.cpp", '#include <gtest/gtest.h>\n#include "kovira/test_ports/free_port.hpp"', None),
    ("localserver/scanner/src/a.cpp", '#include "kovira/manager/manager.hpp"', BELOW),
    ("localserver/cloud/tests/a_test.cpp", "#include <kovira/http/server.hpp>", BELOW),
    ("localserver/db/src/a.cpp", '/*\n#include "kovira/manager/manager.hpp"\n*/\n// #include <kovira/http/server.hpp>', None),
    ("localserver/manager/src/a.cpp", "#include <boost/beast/http.hpp>", "never includes Beast"),
    ("localserver/http/src/a.cpp", "#include <boost/beast/http.hpp>", None),
    ("localserver/http/src/a.cpp", '#include "kovira/app/app.hpp"', TOP),
    ("localserver/app/src/a.cpp", '#include "kovira/desktop/desktop.hpp"', TOP),
    ("desktop/src/a.cpp", '#include "kovira/db/pool.hpp"', TOP),
    ("desktop/tests/a_test.cpp",
     '#include "kovira/test_ports/free_port.hpp"\n#include "kovira/app/app.hpp"\n#include "kovira/records/song.hpp"', None),
    ("localserver/db/src/a.cpp", "void f() {\n  std::thread t([] {});\n  t.join();\n}", THREAD),
    ("localserver/db/src/a.cpp", "auto f = std::async(std::launch::async, g);", THREAD),
    ("localserver/cloud/src/a.cpp", "std::jthread worker_;", THREAD),
    ("localserver/db/src/a.cpp",
     '// no std::thread here\nconst char* s = "std::thread";\nconst auto n = 1\'000 + \'x\';\n'
     "std::thread::id id = std::this_thread::get_id();", None),
    ("localserver/db/src/a.cpp", "const auto n = 1'000; std::thread t(f); const char c = 'x';", THREAD),
    ("localserver/db/tests/a_test.cpp", "std::thread t(f);", None),
    ("localserver/scanner/src/a.cpp", "std::thread t(f);", None),
    ("desktop/src/main.cpp", "std::thread t(f);", None),
    ("desktop/src/shell.cpp", "std::thread t(f);", THREAD),
]


class CheckLayering(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        shutil.copy(os.path.join(REPO, "README.md"), self.root)
        for h in HEADERS:
            self.write(h, "#pragma once\n")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text + "\n")

    def test_clean_tree_passes(self):
        self.assertEqual(check_layering.check(self.root), [])

    def test_each_rule(self):
        for path, text, fault in CASES:
            with self.subTest(path=path, text=text):
                self.write(path, text)
                faults = check_layering.check(self.root)
                os.remove(os.path.join(self.root, path))
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertEqual(len(faults), 1, faults)
                    self.assertTrue(faults[0].startswith(path + ":"), faults)
                    self.assertIn(fault, faults[0])

    def test_fault_names_its_line(self):
        self.write("localserver/db/src/a.cpp", "#include <vector>\n\nstd::thread t(f);")
        self.assertEqual(len(check_layering.check(self.root)), 1)
        self.assertTrue(check_layering.check(self.root)[0].startswith("localserver/db/src/a.cpp:3:"))

    def test_readme_and_check_state_the_same_rules(self):
        readme = os.path.join(self.root, "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        rule = "- `localserver/runtime` depends only on Asio.\n"
        self.assertIn(rule, text)
        for changed, fault in [(text.replace(rule, ""), "no longer states"),
                               (text.replace(rule, rule + "- `http` never includes `cloud`.\n"), "nothing checks")]:
            with self.subTest(fault=fault):
                with open(readme, "w", encoding="utf-8") as f:
                    f.write(changed)
                faults = check_layering.check(self.root)
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(fault, faults[0])


if __name__ == "__main__":
    unittest.main()
