#!/usr/bin/python3
"""The Python client module against a running tandril-share.

Usage: tandril_share_test.py MODULE_DIR ENDPOINT SERIAL ADDRESS
(run by ShareTest, which serves a virtual module and passes where it is served)."""
import socket
import subprocess
import sys
import time
import unittest

MODULE_DIR, ENDPOINT, SERIAL, ADDRESS = sys.argv[1], sys.argv[2], int(sys.argv[3], 16), \
    int(sys.argv[4])
del sys.argv[1:]
sys.path.insert(0, MODULE_DIR)

import tandril_share  # noqa: E402
from tandril_share import Client, EndpointError, ModuleError, RequestTimeout  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Values(unittest.TestCase):
    def setUp(self):
        self.module = Client(ENDPOINT).connect()

    def tearDown(self):
        self.module.close()

    def test_typed_gets_and_sets(self):
        self.assertEqual(self.module.address, ADDRESS)
        self.assertEqual(self.module.get(3, 0, 9), SERIAL)
        self.assertEqual(self.module.get(3, 0, 9, "int"), SERIAL)
        self.module.set(3, 0, 32, "Rack 7", "text")
        self.assertEqual(self.module.get(3, 0, 32, "text"), "Rack 7")
        self.assertEqual(self.module.get(3, 0, 32), b"Rack 7", "no type: the raw bytes")
        long_name = bytes(range(30))  # two packets each way
        self.module.set(3, 0, 32, long_name, "bytes")
        self.assertEqual(self.module.get(3, 0, 32, "bytes"), long_name)
        self.module.set(3, 0, 2, 8, "byte")
        self.assertEqual(self.module.get(3, 0, 2, "byte"), 8)

    def test_module_errors_and_wrong_widths_raise(self):
        with self.assertRaises(ModuleError) as caught:
            self.module.get(3, 0, 50)
        self.assertEqual(caught.exception.name, "vErrInvalidOption")
        with self.assertRaises(ModuleError):
            self.module.set(3, 0, 8, 1, "byte")  # the model cannot be written
        with self.assertRaises(tandril_share.ShareError):
            self.module.get(3, 0, 9, "short")
        with self.assertRaises(ValueError):
            self.module.set(3, 0, 2, 1, "float")

    def test_streams_values_and_frees_the_slot(self):
        uptimes = list(self.module.stream(3, 0, 22, rate=20, count=4))
        self.assertEqual(len(uptimes), 4)
        self.assertEqual(uptimes, sorted(uptimes))
        for slot in range(8):
            self.assertEqual(self.module.get(93, slot, 1, "int"), 0, slot)

    def test_a_silent_module_times_out(self):
        quick = Client(ENDPOINT, timeout=0.5).connect()
        start = time.monotonic()
        with self.assertRaises(RequestTimeout):
            quick.request(bytes([ADDRESS + 40, 3, 3, 0x49, 0x20]))  # nobody at that address
        self.assertLess(time.monotonic() - start, 5)
        quick.timeout = 5  # the server waits out the unanswered request first
        self.assertEqual(quick.get(3, 0, 9), SERIAL, "the client goes on after a time-out")
        quick.close()


class Endpoints(unittest.TestCase):
    def test_a_dead_endpoint_raises_endpoint_error(self):
        for endpoint in ("tcp://127.0.0.1:%d" % free_port(), "no-such-transport://x"):
            start = time.monotonic()
            with self.assertRaises(EndpointError, msg=endpoint):
                Client(endpoint, timeout=1).connect()
            self.assertLess(time.monotonic() - start, 5)

    def test_the_program_says_what_it_found_or_why_not(self):
        program = [sys.executable, MODULE_DIR + "/tandril_share.py"]
        run = subprocess.run(program + [ENDPOINT], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, "^address %d serial %08X model 0x[0-9A-F]{2}\n$"
                         % (ADDRESS, SERIAL))
        run = subprocess.run(program, capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("Usage:", run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        dead = "tcp://127.0.0.1:%d" % free_port()
        run = subprocess.run(program + [dead], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr, "tandril_share.py: nothing serves at %s (connection "
                         "refused)\n" % dead)


if __name__ == "__main__":
    unittest.main(verbosity=2)
