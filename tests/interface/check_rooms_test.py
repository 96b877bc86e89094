#!/usr/bin/env python3
"""The include check catches what the rooms table forbids: the tree with one file added or
changed (held beside the tree, nothing is written into it) against the real table.

Usage: check_rooms_test.py REPO
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_rooms  # noqa: E402

REPO = None


def load_rules():
    with open(os.path.join(os.path.dirname(__file__), "rooms.txt"), encoding="utf-8") as f:
        rules, problems = check_rooms.parse_rules(f.read())
    assert not problems, problems
    return rules


def includes(*headers):
    return "".join(f'#include "{h}"\n' for h in headers)


class AddedFiles(unittest.TestCase):
    # (file added to the tree, its text, what the one problem must say; None: no problem)
    CASES = [
        # Floors below may be used, and the public header and the configuration everywhere.
        ("src/keys/probe.cpp", includes("card/layout.h", "crypto/rsa.h", "quorvane.h",
                                        "qv_config.h", "transport/apdu.h"), None),
        ("src/manage/probe.cpp", includes("keys/containers.h", "filestore/file_store.h"), None),
        ("clients/probe.cpp", includes("zrpcscdrv/zrpcscdrv.h", "quorvane.h"), None),
        ("pkcs11/probe.cpp", includes("clients/card_status.h", "quorvane.h"), None),
        ("tools/qvtool/probe.cpp", includes("clients/rsa_records.h", "output.h"), None),
        ("tools/qvcard/probe.cpp", includes("cardos/image.h"), None),
        ("src/manage/probe.cpp", "void F() { qv::OpenSession(); }\n", None),
        # Upward, sideways and across the driver's line.
        ("src/crypto/probe.cpp", includes("transport/apdu.h"), "(transport) is not allowed in room crypto"),
        ("src/filestore/probe.cpp", includes("card/layout.h"), "(card) is not allowed in room filestore"),
        ("src/card/probe.cpp", includes("keys/containers.h"), "(keys) is not allowed in room card"),
        ("src/certstore/probe.cpp", includes("keys/asymmetric.h"), "(keys) is not allowed in room certstore"),
        ("src/platform/probe.cpp", includes("crypto/md5.h"), "(crypto) is not allowed in room platform"),
        ("src/keys/probe.cpp", includes("zrpcscdrv/zrpcscdrv.h"), "(driver) is not allowed in room keys"),
        ("src/transport/probe.cpp", includes("zrpcscdrv/settings.h"),
         "(driver-internals) is not allowed in room transport"),
        ("devices/cardos/probe.cpp", includes("crypto/md5.h"), "(crypto) is not allowed in room cardos"),
        ("devices/zrpcscdrv/probe.cpp", includes("transport/apdu.h"),
         "(transport) is not allowed in room driver-internals"),
        ("pkcs11/probe.cpp", includes("keys/key_helpers.h"), "(keys) is not allowed in room pkcs11"),
        ("pkcs11/probe.cpp", includes("output.h"), "(qvtool) is not allowed in room pkcs11"),
        ("tools/qvtool/probe.cpp", includes("zrpcscdrv/zrpcscdrv.h"),
         "(driver) is not allowed in room qvtool"),
        ("clients/probe.cpp", includes("platform/secret.h"), "(platform) is not allowed in room clients"),
        # The session is the transport's own, however it is reached.
        ("src/manage/probe.cpp", "void F() { qv::Session().response[0] = 0; }\n",
         "names Session(), which belongs to room transport"),
        ("tools/qvtool/probe.cpp", "unsigned char b[qv::kSessionBufferSize];\n",
         "names kSessionBufferSize, which belongs to room transport"),
        # Every file is in a room, and every include is found.
        ("src/newfolder/probe.cpp", "", "in no room"),
        ("src/keys/probe.cpp", includes("nowhere/missing.h"), "is found in no room"),
    ]

    def test_each_added_file(self):
        rules = load_rules()
        for path, text, expected in self.CASES:
            with self.subTest(path=path, expected=expected):
                problems = check_rooms.check(REPO, rules, {path: text})
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(path, problems[0])
                    self.assertIn(expected, problems[0])

    def test_an_exception_the_code_no_longer_needs_fails(self):
        rules = load_rules()
        # An exception the table would keep for a file whose forbidden include has gone.
        rules.exceptions.add(("clients/reader_info.cpp", "zrpcscdrv/settings.h"))
        path, include = sorted(rules.exceptions)[0]
        problems = check_rooms.check(REPO, rules, {path: "// its includes are gone\n"})
        self.assertEqual(len(problems), sum(1 for p, _ in rules.exceptions if p == path), problems)
        self.assertTrue(all("no longer needed" in p for p in problems), problems)
        self.assertTrue(any(include in p for p in problems), problems)


class Table(unittest.TestCase):
    def test_bad_tables_are_refused(self):
        cases = [
            ("room a x/\nallow a: b\n", "no room named b"),
            ("room a x/\nroom b y/\nallow a: b\n", "room b has no allow line"),
            ("room a x/\nallow a: -\nnames c: Thing\n", "no room named c"),
            ("room a x/\nallow a: -\nallow b\n", "cannot read"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                _, problems = check_rooms.parse_rules(text)
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_the_longest_path_decides_the_room(self):
        rules = load_rules()
        self.assertEqual(rules.room_of("devices/zrpcscdrv/zrpcscdrv.h"), "driver")
        self.assertEqual(rules.room_of("devices/zrpcscdrv/settings.h"), "driver-internals")
        self.assertIsNone(rules.room_of("tests/keys/helpers_test.cpp"))


class Links(unittest.TestCase):
    # An export is declared in quorvane.h, which every room may include: only the libraries'
    # symbols show which room a call lands in.
    def test_a_call_into_a_room_the_table_does_not_allow_fails(self):
        rules = load_rules()
        defined = {
            "keys": {"QV_SymmetryDecrypt", "Inline"},
            "manage": {"QVCA_ExportPrivateKey"},
            "certstore": {"QVCERT_Store", "Inline"},
            "platform": {"SecureWipe"},
        }
        cases = [
            ({"manage": {"QV_SymmetryDecrypt", "SecureWipe"}}, []),
            ({"certstore": {"QV_SymmetryDecrypt"}}, ["room certstore uses QV_SymmetryDecrypt of keys"]),
            ({"keys": {"QVCA_ExportPrivateKey"}}, ["room keys uses QVCA_ExportPrivateKey of manage"]),
            # Defined in the room itself (an inline function kept by two rooms): no arrow.
            ({"certstore": {"Inline"}}, []),
            # Defined by no room (libcrypto, the C library): not the table's business.
            ({"crypto": {"EVP_sha1", "memcpy"}}, []),
        ]
        for undefined, expected in cases:
            with self.subTest(undefined=undefined):
                problems = check_rooms.check_links(rules, defined, undefined)
                self.assertEqual(len(problems), len(expected), problems)
                for want, got in zip(expected, problems):
                    self.assertIn(want, got)


class Readme(unittest.TestCase):
    def test_the_folder_list_names_every_room_folder_and_only_real_ones(self):
        rules = load_rules()
        with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertEqual(check_rooms.check_readme(REPO, rules, readme), [])
        cases = [
            (readme.replace("\nclients/ ", "\nclientz/ "),
             ["names clientz/, which does not exist", "lacks clients/"]),
            (readme.replace("## Folders", "## Layout"), ["no folder list"]),
        ]
        for text, expected in cases:
            problems = check_rooms.check_readme(REPO, rules, text)
            self.assertEqual(len(problems), len(expected), problems)
            for want in expected:
                self.assertTrue(any(want in p for p in problems), (want, problems))


if __name__ == "__main__":
    REPO = sys.argv.pop(1)
    unittest.main()
