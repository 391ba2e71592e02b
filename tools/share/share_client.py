#!/usr/bin/python3
"""Asks a module served by tandril-share for its address, serial number and model.

Usage: share_client.py tcp://ADDRESS:PORT   (as tandril-share prints it)

Each request is one ZeroMQ frame holding one packet: address, data size, data.
The server sends back the answers to this client's own requests, one packet per frame.
"""
import struct
import sys

import zmq

CMD_MAGIC = 0xAD  # link-level: answered by an empty packet from the module's address
CMD_SYSTEM = 3
GET = 0x40        # request bit of the option byte
HOST = 0x20       # set in the index byte of every request


def request(socket, packet):
    socket.send(bytes(packet))
    if not socket.poll(2000):
        raise TimeoutError("no answer to %s" % bytes(packet).hex())
    return socket.recv()


def get_system_option(socket, address, option):
    answer = request(socket, [address, 3, CMD_SYSTEM, GET | option, HOST | 0])
    if answer[4] & 0x80:
        raise RuntimeError("module error %d" % answer[5])
    return answer[5:]  # the value, big-endian


def main():
    socket = zmq.Context.instance().socket(zmq.DEALER)
    socket.setsockopt(zmq.LINGER, 0)
    socket.connect(sys.argv[1])
    address = request(socket, [CMD_MAGIC, 0])[0]
    (serial,) = struct.unpack(">I", get_system_option(socket, address, 9))
    model = get_system_option(socket, address, 8)[0]
    print("address %d serial %08X model 0x%02X" % (address, serial, model))


if __name__ == "__main__":
    main()
