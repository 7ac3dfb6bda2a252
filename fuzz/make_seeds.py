#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from inputs the unit
tests use. Run again after a format changes; found inputs live beside them."""
import io
import json
import plistlib
import struct
import subprocess
import tempfile
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"


def put(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"seed-{name}").write_bytes(data if isinstance(data, bytes) else data.encode())


APP = ('{"id":"org.example.flaky","display_name":"Flaky","path":null,"is_running":false,'
       '"last_used_date":null,"use_count":null,"pid":null,"risk":"elevated","warning":"careful",'
       '"allow_persistent_approval":false}')
APP_RUNNING = ('{"id":"com.apple.TextEdit","display_name":"TextEdit","path":"/Applications/TextEdit.app",'
               '"is_running":true,"last_used_date":788918400,"use_count":12,"pid":4242,"risk":"normal",'
               '"warning":null,"allow_persistent_approval":true}')
OBSERVATION = ('{"app":' + APP_RUNNING + ',"is_frontmost":true,"text":"[1] window \\"Untitled\\"\\n",'
               '"controls":[{"id":1,"role":"AXButton"}],"controls_complete":true,"controls_scope":"window",'
               '"observation_diagnostic":null,"observation_token":"0f3a","indexed_target_projection":null,'
               '"screenshot_data_url":"data:image/png;base64,iVBORw0KGgo=","width":2,"height":1,"revision":7,'
               '"png":[137,80,78,71,13,10,26,10]}')
PERMISSIONS = '{"accessibility":"granted","screen_recording":"denied","platform":"macOS","executor":"cua","ready":false}'


def records():
    put("records_json", "app", APP)
    put("records_json", "app-running", APP_RUNNING)
    put("records_json", "app-list", "[" + APP + "," + APP_RUNNING + "]")
    put("records_json", "observation", OBSERVATION)
    put("records_json", "permissions", PERMISSIONS)
    put("records_json", "app-as-array",
        '["a","A",null,false,null,null,null,"forbidden",null,false]')


def json_values():
    for i, text in enumerate([
            '{"c": [1, {"x": 2}], "zz": {"deep": [true]}, "a":"s\\"t"}',
            '[1,"two",null]',
            '{"a":[18446744073709551615,-5,null,false],"b":{},"png":[0,9,10,255,100]}',
            '"\\u00e9\\u7ec8\\ud83d\\ude00"',
            '{"a":1.5e3,"b":-0.0,"png":[]}',
            '{"x":' + '[' * 40 + ']' * 40 + '}']):
        put("json_value", str(i), text)


def ipc():
    frames = [
        '{"protocol":5,"service_pid":7}',
        '{"id":4,"result":null,"error":null,"extra":1}',
        '[9,{"a":[1,2]},"boom"]',
        '{"id":3,"error":"no"}',
        '{"id":1,"method":"get_app_state","params":{"app":' + APP + ',"disable_diff":true}}',
        '{"protocol":5,"pid":42,"nonce":"n","proof":"p"}',
    ]
    put("ipc_frames", "session", "\n".join(frames) + "\n")
    for i, f in enumerate(frames):
        put("ipc_frames", f"frame-{i}", f + "\n")


def frame(body):
    data = body.encode()
    return struct.pack("<I", len(data)) + data


def rpc():
    ok = '{"jsonrpc":"2.0","id":1,"clientApiVersion":"BrisqComputerUseRPC-1","result":{"servicePid":7}}'
    err = ('{"jsonrpc":"2.0","id":2,"clientApiVersion":"BrisqComputerUseRPC-1",'
           '"error":{"code":-32000,"message":"no such app"}}')
    put("rpc_frames", "result", b"\x01" + frame(ok))
    put("rpc_frames", "error", b"\x02" + frame(err))
    put("rpc_frames", "both", b"\x01" + frame(ok) + frame(err))

    def request(i, method, params):
        return frame(json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params,
                                 "clientApiVersion": "BrisqComputerUseRPC-1", "turnMetadata": None,
                                 "deadlineUnixMilliseconds": 99999999999999}, separators=(",", ":")))
    put("rpc_server", "requests",
        request(2, "pressKey", {"app": "/Applications/TextEdit.app", "key": "cmd+a"}) +
        request(3, "paste", {"fail": True}) + request(4, "hello", {}))
    put("rpc_server", "expired", frame('{"jsonrpc":"2.0","id":5,"method":"x","params":{},'
                                       '"clientApiVersion":"BrisqComputerUseRPC-1","deadlineUnixMilliseconds":1}'))


def pngs():
    header = struct.pack("<fffHHH", 8.0, 6.0, 1.0, 8, 6, 256)
    images = {
        "rgba": Image.new("RGBA", (8, 6), (200, 10, 10, 255)),
        "rgb": Image.new("RGB", (8, 6), (10, 200, 10)),
        "grey": Image.new("L", (8, 6), 128),
        "grey-alpha": Image.new("LA", (8, 6), (128, 40)),
        "palette": Image.new("P", (8, 6), 3),
        "grey16": Image.new("I;16", (8, 6), 40000),
        "bilevel": Image.new("1", (8, 6), 1),
    }
    for name, image in images.items():
        for x in range(0, 8, 2):
            image.putpixel((x, x % 6), 0 if image.mode in ("1", "L", "P", "I;16") else (0,) * len(image.mode))
        out = io.BytesIO()
        image.save(out, format="PNG")
        put("png", name, header + out.getvalue())
    out = io.BytesIO()
    Image.new("RGBA", (64, 2), (1, 2, 3, 4)).save(out, format="PNG")
    put("png", "retina-capped", struct.pack("<fffHHH", 32.0, 1.0, 2.0, 64, 2, 16) + out.getvalue())


def mdls():
    def record(path, date, count):
        return (f"<dict><key>kMDItemLastUsedDate_Ranking</key><date>{date}</date><key>kMDItemPath</key>"
                f"<string>{path}</string><key>kMDItemUseCount</key><integer>{count}</integer></dict>")
    head = '<?xml version="1.0"?><plist version="1.0"><array>'
    tail = "</array></plist>"
    put("mdls", "plain", head + record("/Applications/Calculator.app", "2001-01-01T00:01:40Z", "3") + tail)
    put("mdls", "signs", head + record("/x/P.app", "2001-01-01T00:00:01Z", "+12") +
        record("/System/Applications/TextEdit.app/", "2000-12-31T23:59:59Z", "+") +
        record("/Applications/R&amp;D &lt;Lab&gt;.app", "1970-01-01T00:00:00Z", "18446744073709551616") + tail)


def plists():
    info = {"CFBundleIdentifier": "com.example.Editor", "CFBundleName": "Editor",
            "CFBundleExecutable": "Editor", "LSUIElement": True, "CFBundleVersion": 3}
    put("bundle_plist", "xml", plistlib.dumps(info, fmt=plistlib.FMT_XML))
    put("bundle_plist", "binary", plistlib.dumps(info, fmt=plistlib.FMT_BINARY))
    put("bundle_plist", "nested", plistlib.dumps({"CFBundleIdentifier": "a", "x": [{"y": b"\0\1"}]},
                                                 fmt=plistlib.FMT_BINARY))


def scenes():
    put("scene", "default", (ROOT.parent / "scenes" / "default.json").read_bytes())


def ax():
    # The walk's answers are bytes; these only start the search somewhere.
    put("ax_walk", "success-window", bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 10, 1, 0, 11, 0, 0, 0, 0]) * 4)


def atspi():
    # GVariant's serialised form is GLib's to write.
    folder = CORPUS / "atspi_replies"
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "glib-2.0"], check=True,
                               capture_output=True, text=True).stdout.split()
        tool = Path(tmp) / "make_atspi_seeds"
        subprocess.run(["cc", str(ROOT / "make_atspi_seeds.c"), "-o", str(tool), *flags], check=True)
        subprocess.run([str(tool), str(folder)], check=True)


if __name__ == "__main__":
    for make in (records, json_values, ipc, rpc, pngs, mdls, plists, scenes, ax, atspi):
        make()
