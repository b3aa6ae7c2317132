"""Modbus RTU serial server for the gateway interop test.

Serves input registers 0 and 1 with the values given (signed tenths) and
holding registers 0..63 for writes, on the serial device given. Prints
"ready" on standard output once the device is open, then serves until
killed. Register 0 is register 0 (zero_mode); the RTU framer is passed
explicitly because the serial server's default is another framer.
"""
import argparse
import asyncio
import sys

from pymodbus.datastore import (
    ModbusSequentialDataBlock,
    ModbusServerContext,
    ModbusSlaveContext,
)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server import StartAsyncSerialServer

HOLDING_REGISTERS = 64


def word(tenths):
    return tenths & 0xFFFF


async def serve(args):
    slave = ModbusSlaveContext(
        ir=ModbusSequentialDataBlock(0, [word(args.temperature), word(args.humidity)]),
        hr=ModbusSequentialDataBlock(0, [0] * HOLDING_REGISTERS),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={args.slave: slave}, single=False)
    server = await StartAsyncSerialServer(
        context=context,
        framer=ModbusRtuFramer,
        port=args.port,
        baudrate=args.baud,
        bytesize=8,
        parity="N",
        stopbits=1,
        ignore_missing_slaves=True,
        defer_start=True,
    )
    await server.start()
    if server.transport is None:
        print("cannot open " + args.port, file=sys.stderr, flush=True)
        return 1
    print("ready", flush=True)
    await server.serve_forever()
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("port")
    p.add_argument("--slave", type=int, default=1)
    p.add_argument("--baud", type=int, default=9600)
    p.add_argument("--temperature", type=int, default=0)
    p.add_argument("--humidity", type=int, default=0)
    return asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
