#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses under fuzz/corpus/<harness>/.

The seeds are committed; run this again (python3 fuzz/make_corpus.py) after changing it. Each
seed is a small, meaningful input: whole frames of a real session, typed key sequences, records
of the sample data, load texts.
"""
import os
import shutil
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(ROOT, "..", "data")
CORPUS = os.path.join(ROOT, "corpus")


def write(harness, name, data):
    directory = os.path.join(CORPUS, harness)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def sample(symbol, path="nyse_amex_forecasts.txt"):
    with open(os.path.join(DATA, path), "rb") as f:
        for line in f:
            if line[:6].rstrip() == symbol:
                return line.rstrip(b"\n")
    raise KeyError(symbol)


# The record manager's frames (recordmanager/contract/protocol.h).
VERSION, CALL, UNLOAD, REPLY, STATUS, STATUS_ANSWER = 2, 1, 2, 3, 4, 5


def frame(kind, body, version=VERSION):
    payload = bytes([version, kind]) + body
    return struct.pack("<I", len(payload)) + payload


def call(operation, key, position=bytes(128), key_number=0, data_length=0, data_capacity=0,
         key_capacity=0):
    body = struct.pack("<hBHHH", operation, key_number, data_length, data_capacity, key_capacity)
    return frame(CALL, body + position + struct.pack("<H", len(key)) + key)


def reply(status, process_id, data_length, position, data, key, version=VERSION):
    body = struct.pack("<hHH", status, process_id, data_length) + position
    return frame(REPLY, body + struct.pack("<HH", len(data), len(key)) + data + key, version)


def status_answer(state, pid, started_at, others_open, build, protocol=VERSION, version=VERSION):
    body = struct.pack("<BBIqHB", protocol, state, pid, started_at, others_open, len(build))
    return frame(STATUS_ANSWER, body + build, version)


def open_position(slot=0, generation=1):
    return struct.pack("<III", 0x6D526D46, slot, generation) + bytes(116)


def frames():
    path = b"/fuzz/forecast.dat\0"
    position = open_position()
    session = (call(0, path, key_capacity=255) +
               call(11, b"ABC   999999", position, data_length=96, data_capacity=96,
                    key_capacity=255) +
               call(1, b"", position) + call(25, b""))
    record = b"ABC   260102" + b"0" * 84
    answers = (reply(0, 1, 0, position, b"", b"") +
               reply(0, 1, 96, position, record, record[:12]) + reply(4, 1, 96, position, b"", b""))
    write("frame_decoder_fuzzer", "session_whole", b"\0" + session)
    write("frame_decoder_fuzzer", "session_small_pieces", b"\x05" + session)
    write("frame_decoder_fuzzer", "session_large_pieces", b"\xc8" + session)
    write("frame_decoder_fuzzer", "unload", b"\0" + frame(UNLOAD, b""))
    write("frame_decoder_fuzzer", "unload_of_version_1", b"\0" + frame(UNLOAD, b"", 1))
    write("frame_decoder_fuzzer", "status_request_and_answer",
          b"\0" + frame(STATUS, b"") + status_answer(1, 4321, 1798000000, 2, b"1.0.0"))
    write("frame_decoder_fuzzer", "replies", b"\x03" + answers)
    write("frame_decoder_fuzzer", "short_data_buffer",
          b"\0" + call(11, b"ABC   999999", position, data_length=20, data_capacity=96))
    write("frame_decoder_fuzzer", "length_too_large", b"\0" + struct.pack("<I", 0x7FFFFFFF) + b"\2\1")
    write("frame_decoder_fuzzer", "cut_off", b"\x02" + session[:40])

    # Operation (0 Open, 1 Close, 2 GetLessThanOrEqual, 3 Stop, 4 another, 5 an unload request,
    # 6 who the daemon is), data buffer size, key buffer size, offered data length, then the
    # daemon's bytes.
    found = reply(0, 7, 96, position, record, record[:12])
    write("client_reply_fuzzer", "search_found", bytes([2, 96, 12, 96]) + found)
    write("client_reply_fuzzer", "search_small_buffers", bytes([2, 50, 5, 40]) + found + found)
    write("client_reply_fuzzer", "search_not_found", bytes([2, 96, 12, 96]) +
          reply(4, 7, 96, position, b"", b""))
    write("client_reply_fuzzer", "open", bytes([0, 0, 20, 0]) + reply(0, 7, 0, position, b"", b""))
    write("client_reply_fuzzer", "stop", bytes([3, 0, 0, 0]) + reply(0, 7, 0, bytes(128), b"", b""))
    write("client_reply_fuzzer", "unload_waits_for_two", bytes([5, 0, 0, 0]) +
          reply(0, 7, 2, bytes(128), b"", b""))
    write("client_reply_fuzzer", "unload_refused", bytes([5, 0, 0, 0]) +
          reply(1, 7, 3, bytes(128), b"", b""))
    write("client_reply_fuzzer", "unload_answered_by_version_1", bytes([5, 0, 0, 0]) +
          reply(0, 7, 0, bytes(128), b"", b"", 1))
    write("client_reply_fuzzer", "cut_off_reply", bytes([2, 96, 12, 96]) + found[:60])
    write("client_reply_fuzzer", "no_answer", bytes([1, 0, 0, 0]))
    write("client_reply_fuzzer", "status_serving", bytes([6, 0, 0, 0]) +
          status_answer(0, 4321, 1798000000, 2, b"1.0.0"))
    write("client_reply_fuzzer", "status_full", bytes([6, 0, 0, 0]) +
          status_answer(2, 4321, 1798000000, 1023, b"1.0.0"))
    write("client_reply_fuzzer", "status_of_a_later_protocol", bytes([6, 0, 0, 0]) +
          status_answer(0, 4321, 1798000000, 0, b"2.0.0", VERSION + 1, VERSION + 1) + b"later")
    write("client_reply_fuzzer", "status_hung_up", bytes([6, 0, 0, 0]))
    write("client_reply_fuzzer", "status_answered_by_a_reply", bytes([6, 0, 0, 0]) +
          reply(0, 7, 0, bytes(128), b"", b""))


def keys():
    # Charset (0 UTF-8, 1 ASCII, 2 Latin-1, 3 EUC-JP, 4 GB18030), cut seed, pause seed, bytes.
    seeds = {
        "ascii_and_line_ends": (0, b"abc\r\nx\ry\n"),
        "arrows_and_function_keys": (0, b"\x1b[A\x1b[1;5D\x1bOP\x1b[15~\x1b[[A"),
        "lone_escape_and_alt": (0, b"\x1b\x1bx\x1b\r\x1b\x03"),
        "utf8_characters": (0, "café ═ €😀".encode()),
        "mouse_reports": (0, b"\x1b[M !\"\x1b[M \xc3\xa8\xc4\x80\x1b[<0;120;40M"),
        "strings": (0, b"\x1b]0;title\x07\x1b]11;rgb:ffff/0000/ffff\x1b\\\x1bP1$r0m\x1b\\"),
        "eight_bit_controls": (0, b"\x9bA\x8fP\x9d0;t\x9c\xc2\x9bB"),
        "latin1": (2, b"caf\xe9 \x1b\xe9\x9b1;5A"),
        "euc_jp": (3, b"\x8f\xab\xb1!\xa4\xa2\xa4A"),
        "gb18030": (4, b"\x81\x30\x87\x35\x1b\x81\x30\x87\x35"),
        "ascii_high_bytes": (1, b"a\xe9b\x1b[A"),
        "suspend_and_break": (0, b"a\x1a\x1b\x1a\x03"),
        "keypad_application_keys": (0, b"\x1bOq\x1bOk\x1bOM\x1bO2q\x8fp\x1b[[p"),
        "reports_and_answers": (0, b"\x1b[I\x1b[O\x1b[32;1;1M\x1b[12;40R\x1b[?64;1c\x1b[>41;0c"
                                   b"\x1b[?2004;2$y\x1b[8;25;80t\x1b[?1u\x1b[>4;2m"),
        "keyboard_protocols": (0, b"\x1b[99;5u\x1b[27u\x1b[97:65;2u\x1b[97;1:3u\x1b[49;2u"
                                  b"\x1b[101;1;233u\x1b[57399u\x1b[27;5;97~\x1b[27;2;33~"
                                  b"\x1b[1;1:3A"),
        "rxvt_shifted_keys": (0, b"x\x1b[8$ib\x1b[23$12\x1b[4;2$y\x1b[$a"),
    }
    for name, (charset, data) in seeds.items():
        write("key_decoder_fuzzer", name, bytes([charset, 0, 0]) + data)
        write("key_decoder_fuzzer", name + "_cut_with_pauses", bytes([charset, 7, 3]) + data)


def lines():
    seeds = {
        "symbols": b"ABC\r\nDROP\nY2K\r!\n",
        "editing": b"abx\x08c\x7fd\n\x04\x04\x06\nxyz\x1bq\x01w\n",
        "recall_after_a_long_line": b"a" * 130 + b"\n\x06\n\x13\n",
        "blanks_and_controls": b"  a b  \n\t\x02\x05\n\xe9\xff\n",
        "break": b"abc\x03def\n",
        "no_last_line_end": b"ABC\nDEF",
        "cr_lf_split": b"A\r\nB\r\nC\r\n",
        "viewer_queries": b"penny\n  drop  \nABCD\nAB\n\n!\nABC\n",
    }
    for name, data in seeds.items():
        write("plain_line_input_fuzzer", name, b"\0" + data)
        write("plain_line_input_fuzzer", name + "_in_pieces", b"\x03" + data)


def records():
    for symbol in [b"ABC", b"DROP", b"PENNY", b"BIGCAP", b"CENTUM", b"NEARLY"]:
        write("forecast_report_fuzzer", symbol.decode().lower(), sample(symbol))
    abc = sample(b"ABC")
    signs = bytearray(abc)
    for offset, text in [(12, b"  -123"), (18, b"$1F4"), (22, b"-499"), (72, b"$FFFFF"),
                         (78, b"-99999"), (84, b"  1600"), (90, b"$7FFFF")]:
        signs[offset:offset + len(text)] = text
    write("forecast_report_fuzzer", "signs_and_hex", bytes(signs))
    write("forecast_report_fuzzer", "blank_fields", abc[:12] + b" " * 84)
    write("forecast_report_fuzzer", "short", b"XYZ")


def texts():
    seeds = {
        "decimal": b"\x06  123  ",
        "largest": b"\x0a2147483647",
        "too_large": b"\x0a2147483648",
        "negative": b"\x08-2147483647",
        "hex": b"\x05$FFFFFFFF",
        "hex_too_long": b"\x05$100000000",
        "negative_hex": b"\x05-$80000000",
        "sign_alone": b"\x03 + ",
        "tab": b"\x027\t",
        "trim_controls": b"\x14\x01\x1f abc \x00",
        "accents": "\x10aéÄçñ\x87\x91".encode("latin-1"),
    }
    for name, data in seeds.items():
        write("text_utils_fuzzer", name, data)


def loads():
    abc = sample(b"ABC")
    drop = sample(b"DROP")
    y2k = sample(b"Y2K")
    held = b"ABC   260102" + abc[12:]
    seeds = {
        "good": abc + b"\n" + drop + b"\n" + y2k + b"\n",
        "crlf_and_no_last_end": abc + b"\r\n" + drop + b"\r\n" + y2k,
        "duplicate_key": abc + b"\n" + drop + b"\n" + abc + b"\n",
        "key_in_file": abc + b"\n" + held + b"\n",
        "bad_lengths": abc + b"\n" + abc[:95] + b"\n" + abc + b"x\n\n",
        "bad_fields": abc[:12] + b"ABCDEF" + abc[18:] + b"\n" + abc[:72] + b"  -12$" + abc[78:] + b"\n",
        "many_bad_lines": b"short\n" * 25,
        "odd_records": b"abc   " + abc[6:] + b"\n" + drop[:12] + b"      " + drop[18:72] + b"-00001"
        + drop[78:] + b"\n" + y2k[:18] + b"-001" + y2k[22:] + b"\n",
        "empty_lines": b"\n" + abc + b"\r\n\r\n" + drop + b"\n\n",
        "many_warnings": b"".join(b"w%05d" % i + abc[6:] + b"\n" for i in range(25)),
    }
    for name, data in seeds.items():
        write("butil_load_fuzzer", name, data)


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    frames()
    keys()
    lines()
    records()
    texts()
    loads()


if __name__ == "__main__":
    main()
