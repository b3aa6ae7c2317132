#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<harness>/ (run from anywhere).

Each seed is one well-formed case of the harness's input layout (see the
comment at the top of each harness); the fuzzer mutates from there.
Regression inputs of fixed findings live beside them under their own names
and are not written by this script."""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(harness, name, data):
    d = os.path.join(root, harness)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def i32(v):
    return struct.pack("<i", v)


def u16(*vs):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in vs)


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


# control_fuzz: setup, [poll words], then calls: op, [code], in_len, out_len, input.
def call(op, in_bytes=b"", out_len=0, in_len=None, code=None):
    c = bytes([op]) + (i32(code) if code is not None else b"")
    return c + i32(len(in_bytes) if in_len is None else in_len) + i32(out_len) + in_bytes


OP = {206: 0, 210: 1, 310: 2, 320: 3, 801: 4, 803: 5, 999: 6}
ANSWER = 32
for mode_bits, mode in enumerate((0, 1, 3, 5)):
    data = bytes([mode_bits | 4]) + u16(253, 601)
    put("control_fuzz", f"mode{mode}_values", data + call(OP[801], out_len=4096) + call(OP[803], out_len=8))
    put("control_fuzz", f"mode{mode}_nodata", bytes([mode_bits]) + call(OP[801], out_len=2) + call(OP[999], out_len=4))
put("control_fuzz", "write_confirmed",
    bytes([4]) + u16(1, 2) + call(OP[206] | ANSWER, u16(10, 5), 0) + b"\x01" + u16(5) + call(OP[999], out_len=4))
put("control_fuzz", "writes_refused",
    bytes([5]) + u16(1, 2) + call(OP[210] | ANSWER, u16(10, 1, 2, 3) + b"\x07", 0) + b"\x02" + u16(16, 2)
    + call(OP[999], out_len=4))
put("control_fuzz", "json_requests",
    bytes([7]) + u16(1, 2) + call(OP[310], b'{"signal_id": "0010010010"}', 16)
    + call(OP[320], b'{"signal_id": 5} // note', 16) + call(OP[320], b"[1, 2]") + call(OP[310], b"not json"))
put("control_fuzz", "negative_lengths",
    bytes([6]) + call(OP[801], out_len=-1) + call(OP[206], in_len=-4) + call(OP[999] | 8, in_len=0, out_len=0)
    + call(7, code=-2147483648, out_len=-2147483648) + call(OP[803] | 16, out_len=0))
put("control_fuzz", "short_writes", bytes([1]) + call(OP[206], b"\x01\x02\x03") + call(OP[210], b"") + call(OP[210], u16(0, 9)))

# settings_fuzz: digit line, settings JSON, "--ini--", threshold file.
INI1 = "[AI]\n温度值=0010010010,温度\n湿度值=0010020010,湿度,x\n[ALARM]\n0010010010=温度告警,temperature\n"
MODE5 = ('{"appSetting": {"b_mode": "5"}, "thresholdSetting": {'
         '"t": {"ID": "T7", "SignalName": "温度值", "UpValue": 35, "UpReconverValue": 33, "UpAlarmLevel": 2,'
         ' "Up2Value": "38", "Up2ReconverValue": "36", "Up2AlarmLevel": "3",'
         ' "LowValue": 18, "LowReconverValue": 20, "LowAlarmLevel": 2.7},'
         ' "u": {"ID": 0, "SignalName": "湿度值", "Low2Value": "abc", "Low2ReconverValue": 1, "Low2AlarmLevel": 1}}}')
MODE3 = ('{"appSetting": {"b_mode": 3}, "thresholdSetting": {'
         '"temperature": {"SignalName": "温度值", "NMAlarmID": 1, "ID": 7, "SignalNumber": 2},'
         ' "humidity": {"ID": 7}, "other": 5, "nulls": {"SignalName": null}}}')
put("settings_fuzz", "mode1_ini", "3\n{\"appSetting\": {\"b_mode\": 1}}\n--ini--\n" + INI1)
put("settings_fuzz", "mode1_by_id", "1\n{\"appSetting\": {\"b_mode\": 1.9}}\n--ini--\n" + INI1)
put("settings_fuzz", "mode1_corvan", "7\n{\"appSetting\": {\"b_mode\": \"  1x\"}}\n--ini--\n" + INI1)
put("settings_fuzz", "mode5", "3\n" + MODE5 + "\n--ini--\n" + INI1)
put("settings_fuzz", "mode3", "5\n" + MODE3 + "\n--ini--\n[ALARM]\na=b\n")
put("settings_fuzz", "yaml_chosen", "0\n{\"appSetting\": {\"b_mode\": 1}}\n--ini--\nanything: [1]\n")
put("settings_fuzz", "no_file", "8\n{\"appSetting\": {\"b_mode\": 5}, \"thresholdSetting\": [1]}\n--ini--\n")
put("settings_fuzz", "folder", "9\n{\"appSetting\": {\"b_mode\": 1}}\n--ini--\n")
put("settings_fuzz", "ini_errors", "3\n{\"appSetting\": {\"b_mode\": 0}}\n--ini--\n[ALARM]\na=1\na=2\n[AI\nkey\n")
put("settings_fuzz", "missing_alarm", "3\n{\"appSetting\": {\"b_mode\": 1}}\n--ini--\n[AI]\n温度值=1,2\n[ALARM]\n")
put("settings_fuzz", "wrong_types", "3\n{\"appSetting\": {\"b_mode\": {\"x\": 1}}}\n--ini--\n" + INI1)
put("settings_fuzz", "mode3_array", "3\n{\"appSetting\": {\"b_mode\": 3}, \"thresholdSetting\": [{\"ID\": 1}]}\n--ini--\n" + INI1)
put("settings_fuzz", "big_numbers", "3\n{\"appSetting\": {\"b_mode\": \"4294967301\"}}\n--ini--\n" + INI1)
put("settings_fuzz", "not_json", "3\nnot json at all\n--ini--\n" + INI1)


# reply_fuzz: kind, slave, address, count, value, reply ADU.
def reply_seed(kind, slave, address, count, value, adu):
    return bytes([kind, slave]) + u16(address) + bytes([count]) + u16(value) + adu


put("reply_fuzz", "poll_ok", reply_seed(0, 1, 0, 1, 0, bytes([1, 4, 4, 0x00, 0xFD, 0x02, 0x59])))
put("reply_fuzz", "poll_short", reply_seed(0, 1, 0, 1, 0, bytes([1, 4, 4, 0x00])))
put("reply_fuzz", "poll_exception", reply_seed(0, 1, 0, 1, 0, bytes([1, 0x84, 4])))
put("reply_fuzz", "poll_other_slave", reply_seed(0, 1, 0, 1, 0, bytes([2, 4, 4, 0, 1, 0, 2])))
put("reply_fuzz", "write_echo", reply_seed(1, 1, 10, 0, 5, bytes([1, 6, 0, 10, 0, 5])))
put("reply_fuzz", "write_wrong_echo", reply_seed(1, 1, 10, 0, 5, bytes([1, 6, 0, 10, 0, 4])))
put("reply_fuzz", "writes_echo", reply_seed(2, 1, 10, 2, 1, bytes([1, 16, 0, 10, 0, 3])))
put("reply_fuzz", "writes_other_kind", reply_seed(6, 1, 10, 2, 1, bytes([1, 16, 0, 10, 0, 2])))


# master_pty_fuzz: control (kind, 0x80 seal with CRC), answer bytes.
def sealed(kind, frame):
    return bytes([0x80 | kind]) + frame


put("master_pty_fuzz", "poll_ok", sealed(0, bytes([1, 4, 4, 0x00, 0xFD, 0x02, 0x59])))
put("master_pty_fuzz", "write_ok", sealed(1, bytes([1, 6, 0, 0, 0, 5])))
put("master_pty_fuzz", "writes_ok", sealed(2, bytes([1, 16, 0, 0, 0, 2])))
put("master_pty_fuzz", "exception", sealed(0, bytes([1, 0x84, 4])))
put("master_pty_fuzz", "foreign_frame", sealed(0, bytes([7, 4, 4, 0, 1, 0, 2])))
put("master_pty_fuzz", "bad_crc", bytes([0]) + bytes([1, 4, 4, 0, 1, 0, 2, 0, 0]))
frame = bytes([1, 4, 4, 0, 1, 0, 2])
c = crc16(frame)
put("master_pty_fuzz", "garbage_then_reply", bytes([0, 0xFF, 0x00, 0x13]) + frame + bytes([c & 0xFF, c >> 8]))
put("master_pty_fuzz", "silence", bytes([0]))


# cache_fuzz: setup, len, two report settings, four thresholds, clocks,
# record, rounds.
def report(flags, delta, percent, period, last_time, last_value):
    return bytes([flags]) + struct.pack("<fffIf", delta, percent, period, last_time, last_value)


RECORD = struct.pack("<Ihh", 42, 253, 601) + struct.pack("<HBBBBB", 2025, 1, 2, 3, 4, 5)
ROUNDS = bytes([4]) + u16(250, 500) + b"\x01" + u16(400, 900) + b"\x3f" + u16(0xFE70, 0xFF00) + b"\x81" + u16(1, 2) + b"\x02"
REPORTS = report(7, 0.5, 10.0, 1.0, 1700000000, 25.0) + report(2, 0.0, -5.0, 0.0, 0, -3.0)
THRESHOLDS = struct.pack("<ffff", 35.0, 33.0, 18.0, 20.0)
CLOCK = struct.pack("<II", 3600, 120)
put("cache_fuzz", "mode1_restore", bytes([0]) + i32(15) + REPORTS + CLOCK + RECORD + ROUNDS)
put("cache_fuzz", "mode5_restore", bytes([1]) + i32(15) + REPORTS + THRESHOLDS + CLOCK + RECORD + ROUNDS)
put("cache_fuzz", "short_record", bytes([0]) + i32(14) + REPORTS + CLOCK + RECORD[:14] + ROUNDS)
put("cache_fuzz", "long_record", bytes([1]) + i32(16) + REPORTS + THRESHOLDS + CLOCK + RECORD + b"\0" + ROUNDS)
put("cache_fuzz", "negative_length", bytes([0]) + i32(-15) + REPORTS + CLOCK + ROUNDS)
put("cache_fuzz", "null_record", bytes([2]) + i32(15) + REPORTS + CLOCK + RECORD + ROUNDS)
put("cache_fuzz", "odd_floats",
    bytes([1]) + i32(15) + report(7, float("nan"), float("inf"), float("-inf"), 0xFFFFFFFF, float("nan"))
    + report(7, 1e38, -1e38, 1e-45, 0, 3e38) + struct.pack("<ffff", float("nan"), float("inf"), -1e38, 1e38)
    + CLOCK + RECORD + ROUNDS)

# gateway_config_fuzz: gateway files.
put("gateway_config_fuzz", "example", open(os.path.join(root, "..", "..", "examples", "gateway.json"), "rb").read())
put("gateway_config_fuzz", "minimal", '{"ports": [{"name": "a", "path": "tty"}], "devices": [{"data_id": 1, "port": "a"}]}')
put("gateway_config_fuzz", "full",
    '{"plugin": "lib/p.so", "history": "h.db", "history_rows": 5, "workdir": "w/.",'
    ' "ports": [{"name": "a", "path": "/dev/ttyS0", "baud": 19200, "parity": "E", "data_bits": 7, "stop_bits": 2,'
    ' "timeout_ms": 100, "gap_ms": 0, "retries": 3, "backoff_after": 2, "backoff_max_ms": 5000,'
    ' "reopen_min_ms": 10, "reopen_max_ms": 20}, {"name": "b", "path": "../b"}],'
    ' "devices": [{"data_id": 4294967295, "port": "b", "slave": 247, "poll_ms": 10,'
    ' "settings": {"appSetting": {"b_mode": 1}},'
    ' "rules": [{"id": "r", "signal": "湿度值", "limit": -1e9, "above": false}],'
    ' "limits": {"0016010010": {"limit": 30, "level": 2}},'
    ' "reports": {"0010010010": {"delta": 0.5, "percent": 10, "period_min": 1}}},'
    ' {"data_id": 0, "port": "a"}],'
    ' "simulator": {"period_s": 1, "temp_min": -3276.8, "temp_max": 3276.7, "line_timing": true, "seed": 0,'
    ' "faults": {"no_reply": 0.1, "bad_crc": 0.1, "late_reply": 0.1, "exception": 0.1, "wrong_echo": 0.1, "late_ms": 0}}}')
put("gateway_config_fuzz", "errors",
    '{"ports": [{"name": "a", "path": "x"}, {"name": "a", "path": "y"}], "devices": [{"data_id": 1, "port": "c"}]}')
put("gateway_config_fuzz", "syntax", '{"ports": [\n  {"name": "a",,}\n')
put("gateway_config_fuzz", "serial_in_settings",
    '{"ports": [{"name": "a", "path": "t"}], "devices": [{"data_id": 1, "port": "a", "settings": {"serial": {}}},'
    ' {"data_id": 1, "port": "a", "slave": 1}]}')

# command_fuzz: payloads on a set topic.
put("command_fuzz", "write", '{"id": 1, "write": {"address": 10, "value": 9}}')
put("command_fuzz", "write_many", '{"id": "a1", "write_many": {"address": 0, "values": [0, 1, 65535]}}')
put("command_fuzz", "number_forms", '{"write": {"address": 010, "value": +12}, "x": -0.5e-3}')
put("command_fuzz", "escapes", '{"id": "\\udc00\\u0000\\"", "write": {"address": 1, "value": 1e2}}')
