#!/usr/bin/python3
"""A client for a module that tandril-share (or any program of the Tandril library)
serves: requests, typed values and streamed values over the sharing protocol.

    from tandril_share import Client
    with Client("tcp://127.0.0.1:PORT") as module:     # as tandril-share printed it
        serial = module.get(3, 0, 9)                    # system entity, option 9
        module.set(3, 0, 32, "Bench", "text")           # the module's name
        for value in module.stream(3, 0, 27, rate=2, count=5):
            print(value)                                # temperature, in thousandths

Needs ZeroMQ's Python binding (Debian: python3-zmq, with /usr/bin/python3). The wire
format is described in docs/sharing-protocol.md.

Run as a program, it prints the module's address, serial number and model:
    tandril_share.py tcp://127.0.0.1:PORT
"""
import struct
import sys
import time

import zmq
from zmq.utils.monitor import recv_monitor_message

__all__ = ["Client", "ShareError", "EndpointError", "RequestTimeout", "ModuleError",
           "ERROR_NAMES"]

CMD_MAGIC = 0xAD      # link level: answered by an empty packet from the module's address
CMD_SYSTEM = 3
CMD_STREAM = 93       # the stream entity: one slot per index
STREAM_SLOTS = 8
OPTION_GET = 0x40
OPTION_SET = 0x80
OPTION_ACK = 0xC0
OPTION_MASK = 0x3F
INDEX_HOST = 0x20     # set in the index byte of every request
INDEX_STREAM = 0x40   # set in the index byte of a streamed value
INDEX_ERROR = 0x80    # set in the index byte of an error answer
INDEX_MASK = 0x1F
BYTES_PAYLOAD = 24    # value bytes per packet of a multi-packet value
BYTES_MORE = 0x80     # continue bit of a multi-packet value's sequence byte
MAX_BYTES = 4096      # the largest multi-packet value this client collects

# The library's error codes, as modules report them in error answers.
ERROR_NAMES = (
    "vErrNone", "vErrMemory", "vErrParam", "vErrNotFound", "vErrFileNameLength", "vErrBusy",
    "vErrIO", "vErrMode", "vErrWrite", "vErrRead", "vErrEOF", "vErrNotReady", "vErrPermission",
    "vErrRange", "vErrSize", "vErrOverrun", "vErrParse", "vErrConfiguration", "vErrTimeout",
    "vErrInitialization", "vErrVersion", "vErrUnimplemented", "vErrDuplicate", "vErrCancel",
    "vErrPacket", "vErrConnection", "vErrIndexRange", "vErrShortCommand", "vErrInvalidEntity",
    "vErrInvalidOption", "vErrResource", "vErrMedia", "vErrAsyncReturn", "vErrStreamStale",
    "vErrUnknown",
)

# Fixed-width value types and their big-endian layouts.
WIDTHS = {"byte": 1, "short": 2, "int": 4}


class ShareError(Exception):
    """Anything that went wrong talking to a served module."""


class EndpointError(ShareError):
    """Nothing serves at the endpoint (refused, unreachable, malformed), or the server
    went away."""


class RequestTimeout(ShareError, TimeoutError):
    """The server is there but no answer came within the time-out (the module did not
    answer, or the server dropped the request)."""


class ModuleError(ShareError):
    """The module answered with an error code."""

    def __init__(self, code, what):
        self.code = code
        self.name = ERROR_NAMES[code] if 0 <= code < len(ERROR_NAMES) else "error %d" % code
        super().__init__("%s: %s" % (what, self.name))


def split_packets(frame):
    """The packets (address, data) of a frame: one answer, or streamed values back to back."""
    packets = []
    at = 0
    while at + 2 <= len(frame):
        size = frame[at + 1]
        if at + 2 + size > len(frame):
            break
        packets.append((frame[at], bytes(frame[at + 2:at + 2 + size])))
        at += 2 + size
    return packets


def _encode(value, kind):
    """The value bytes of a set: big-endian for the fixed widths."""
    if kind is None or kind == "void":
        return b""
    if kind in WIDTHS:
        width = WIDTHS[kind]
        return (int(value) & ((1 << (8 * width)) - 1)).to_bytes(width, "big")
    if kind == "text":
        return value.encode() if isinstance(value, str) else bytes(value)
    if kind == "bytes":
        return bytes(value)
    raise ValueError("unknown type %r (byte, short, int, bytes, text or void)" % kind)


class Client:
    """One connection to a served module. Requests wait at most `timeout` seconds for
    their answer; connecting waits as long for the server's connection."""

    def __init__(self, endpoint, timeout=2.0):
        self.endpoint = endpoint
        self.timeout = timeout
        self.address = None
        self._context = zmq.Context.instance()
        self._socket = None
        self._monitor = None
        self._streamed = []  # streamed packets that arrived while a request waited

    # ---- connection

    def connect(self):
        """Connects and learns the module's address. EndpointError when nothing serves
        there; RequestTimeout when the server does not hand on the module's answer."""
        if self._socket is not None:
            return self
        socket = self._context.socket(zmq.DEALER)
        socket.setsockopt(zmq.LINGER, 0)
        # Nothing is queued for a connection that is not made, so a dead endpoint
        # shows as such instead of as a silent module.
        socket.setsockopt(zmq.IMMEDIATE, 1)
        self._monitor = socket.get_monitor_socket(
            zmq.EVENT_CONNECTED | zmq.EVENT_DISCONNECTED | zmq.EVENT_CONNECT_RETRIED)
        try:
            socket.connect(self.endpoint)
        except zmq.ZMQError as error:
            socket.close()
            raise EndpointError("%s: %s" % (self.endpoint, error)) from None
        self._socket = socket
        try:
            self._await_connection()
            self.address = self.request(bytes([CMD_MAGIC, 0]))[0]
        except ShareError:
            self.close()
            raise
        return self

    def close(self):
        if self._socket is not None:
            self._socket.disable_monitor()
            self._monitor.close()
            self._socket.close()
        self._socket = self._monitor = None

    def __enter__(self):
        return self.connect()

    def __exit__(self, *exc):
        self.close()

    def _await_connection(self):
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self._monitor.poll(int(left * 1000)):
                raise EndpointError("nothing serves at %s (no connection within %g s)"
                                    % (self.endpoint, self.timeout))
            event = recv_monitor_message(self._monitor)["event"]
            if event == zmq.EVENT_CONNECTED:
                return
            if event == zmq.EVENT_CONNECT_RETRIED:
                raise EndpointError("nothing serves at %s (connection refused)" % self.endpoint)

    def _gone(self):
        """Whether the monitor saw the connection end since the last look."""
        gone = False
        while self._monitor.poll(0):
            event = recv_monitor_message(self._monitor)["event"]
            gone = event in (zmq.EVENT_DISCONNECTED, zmq.EVENT_CONNECT_RETRIED) or (
                gone and event != zmq.EVENT_CONNECTED)
        return gone

    # ---- raw packets

    def send(self, packet):
        """Sends one packet (address, data size, data) as one frame."""
        if self._socket is None:
            raise ShareError("not connected (call connect() first)")
        # Writable once the connection's handshake is done (IMMEDIATE: never before).
        if self._socket.poll(int(self.timeout * 1000), zmq.POLLOUT):
            try:
                self._socket.send(bytes(packet), zmq.NOBLOCK)
                return
            except zmq.Again:
                pass
        raise EndpointError("%s does not take the request (the server went away)"
                            % self.endpoint)

    def receive(self, timeout=None):
        """The next frame from the server: RequestTimeout when none comes in time,
        EndpointError when the server went away meanwhile."""
        wait = self.timeout if timeout is None else timeout
        if self._socket.poll(int(wait * 1000)):
            return self._socket.recv()
        if self._gone():
            raise EndpointError("the server at %s went away" % self.endpoint)
        raise RequestTimeout("no answer from %s within %g s" % (self.endpoint, wait))

    def request(self, packet, accept=None):
        """Sends a packet and returns the first answer packet (address, size, data) that
        `accept` takes (default: any that is not a streamed value). Streamed values that
        arrive meanwhile are kept for stream()."""
        self.send(packet)
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RequestTimeout("no answer to %s within %g s" % (bytes(packet).hex(),
                                                                       self.timeout))
            frame = self.receive(left)
            for address, data in split_packets(frame):
                answer = bytes([address, len(data)]) + data
                if len(data) > 2 and data[2] & INDEX_STREAM:
                    self._streamed.append((address, data))
                elif accept is None or accept(address, data):
                    return answer

    # ---- typed values

    def _answer_to(self, command, index, option, bits):
        def accept(address, data):
            return (address == self.address and len(data) >= 3 and data[0] == command
                    and data[1] == (option | bits) and (data[2] & INDEX_MASK) == index)
        return accept

    def _check(self, data, what):
        if data[2] & INDEX_ERROR:
            raise ModuleError(data[3] if len(data) > 3 else 0, what)

    def get(self, command, index, option, kind="auto"):
        """Reads a value. kind: "byte", "short", "int" (numbers), "bytes", "text", or
        "auto": a fixed-width answer as a number, any other as bytes."""
        what = "get %d %d %d" % (command, index, option)
        accept = self._answer_to(command, index, option, 0)
        data = self.request(bytes([self.address, 3, command, option | OPTION_GET,
                                   index | INDEX_HOST]), accept)[2:]
        self._check(data, what)
        fixed = len(data) in (3, 4, 5, 7)
        if kind in WIDTHS or (kind == "auto" and fixed):
            if kind in WIDTHS and len(data) - 3 != WIDTHS[kind]:
                raise ShareError("%s: the module answered with %d value bytes, not a %s"
                                 % (what, len(data) - 3, kind))
            return int.from_bytes(data[3:], "big") if len(data) > 3 else None
        value = bytearray()
        sequence = 0
        while True:
            if len(data) < 4 or (data[-1] & 0x7F) != (sequence & 0x7F):
                raise ShareError("%s: packet %d of the value is out of order" % (what, sequence))
            value += data[3:-1]
            if len(value) > MAX_BYTES:
                raise ShareError("%s: the value exceeds %d bytes" % (what, MAX_BYTES))
            if not data[-1] & BYTES_MORE:
                break
            sequence += 1
            data = self._next_answer(accept, what)
        return value.decode(errors="replace") if kind == "text" else bytes(value)

    def _next_answer(self, accept, what):
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RequestTimeout("%s: the value stopped half-way" % what)
            for address, data in split_packets(self.receive(left)):
                if len(data) > 2 and data[2] & INDEX_STREAM:
                    self._streamed.append((address, data))
                elif accept(address, data):
                    self._check(data, what)
                    return data

    def set(self, command, index, option, value=None, kind=None):
        """Writes a value (kind as for get; none or "void": a call without a value) and
        waits for the module's acknowledgement."""
        what = "set %d %d %d" % (command, index, option)
        payload = _encode(value, kind)
        head = [command, option | OPTION_SET, index | INDEX_HOST]
        if kind in ("bytes", "text"):
            chunks = [payload[at:at + BYTES_PAYLOAD]
                      for at in range(0, len(payload), BYTES_PAYLOAD)] or [b""]
            for number, chunk in enumerate(chunks[:-1]):
                self.send(bytes([self.address, len(chunk) + 4] + head) + chunk
                          + bytes([(number & 0x7F) | BYTES_MORE]))
            last = len(chunks) - 1
            packet = bytes([self.address, len(chunks[-1]) + 4] + head) + chunks[-1] + \
                bytes([last & 0x7F])
        else:
            packet = bytes([self.address, len(payload) + 3] + head) + payload
        data = self.request(packet, self._answer_to(command, index, option, OPTION_ACK))[2:]
        self._check(data, what)

    # ---- streamed values

    def stream(self, command, index, option, rate=0, count=None):
        """Has the module send the value by itself (`rate` times a second, 0: its own
        rate) and yields each value as a number, `count` of them or until the caller
        stops; the module's stream slot is freed on the way out. Only 32-bit options
        stream."""
        setting = command << 24 | option << 16 | index << 8 | rate
        slot = self._stream_slot(setting)
        self.set(CMD_STREAM, slot, 1, setting, "int")
        given = 0
        try:
            while count is None or given < count:
                if not self._streamed:
                    for address, data in split_packets(self.receive()):
                        if len(data) > 2 and data[2] & INDEX_STREAM:
                            self._streamed.append((address, data))
                address, data = self._streamed.pop(0)
                if (data[0], data[1], data[2] & INDEX_MASK) == (command, option, index):
                    given += 1
                    yield int.from_bytes(data[3:], "big")
        finally:
            if self._socket is not None:
                self.set(CMD_STREAM, slot, 1, 0, "int")

    def _stream_slot(self, setting):
        """The slot that streams the value already (another program may have started
        it), else the first free one."""
        free = None
        for slot in range(STREAM_SLOTS):
            current = self.get(CMD_STREAM, slot, 1, "int")
            if current == setting:
                return slot
            if current == 0 and free is None:
                free = slot
        if free is None:
            raise ModuleError(ERROR_NAMES.index("vErrResource"), "every stream slot is taken")
        return free


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        sys.stderr.write("Usage: tandril_share.py tcp://ADDRESS:PORT   (as tandril-share "
                         "prints it)\n")
        return 0 if len(argv) == 2 else 2
    try:
        with Client(argv[1]) as module:
            serial = module.get(CMD_SYSTEM, 0, 9, "int")
            model = module.get(CMD_SYSTEM, 0, 8, "byte")
            print("address %d serial %08X model 0x%02X" % (module.address, serial, model))
    except ShareError as error:
        sys.stderr.write("tandril_share.py: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
