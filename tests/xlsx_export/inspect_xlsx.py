#!/usr/bin/env python3
"""Reads XLSX workbooks back for the export tests, independently of the
writer: LibreOffice converts them all to CSV in one run (its private profile
in a temporary folder), and the package's XML gives the sheet names, the
frozen pane, the column widths and each cell's type, value, bold face and
number format. Prints one JSON object keyed by file name.

    inspect_xlsx.py file.xlsx [file.xlsx ...]
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
BUILTIN_FORMATS = {0: "General", 1: "0", 2: "0.00", 3: "#,##0", 4: "#,##0.00"}


def styles(z):
    root = ET.fromstring(z.read("xl/styles.xml"))
    custom = {int(f.get("numFmtId")): f.get("formatCode") for f in root.findall("m:numFmts/m:numFmt", NS)}
    fonts = [f.find("m:b", NS) is not None for f in root.findall("m:fonts/m:font", NS)]
    xfs = []
    for xf in root.findall("m:cellXfs/m:xf", NS):
        fmt_id = int(xf.get("numFmtId", "0"))
        xfs.append({"numFmt": custom.get(fmt_id, BUILTIN_FORMATS.get(fmt_id, str(fmt_id))),
                    "bold": fonts[int(xf.get("fontId", "0"))]})
    return xfs


def shared_strings(z):
    if "xl/sharedStrings.xml" not in z.namelist():
        return []
    root = ET.fromstring(z.read("xl/sharedStrings.xml"))
    return ["".join(t.text or "" for t in si.iter("{%s}t" % NS["m"])) for si in root.findall("m:si", NS)]


def workbook(path):
    with zipfile.ZipFile(path) as z:
        book = ET.fromstring(z.read("xl/workbook.xml"))
        names = [s.get("name") for s in book.findall("m:sheets/m:sheet", NS)]
        sheet = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
        xfs = styles(z)
        strings = shared_strings(z)
        pane = sheet.find("m:sheetViews/m:sheetView/m:pane", NS)
        cols = [{"min": int(c.get("min")), "max": int(c.get("max")), "width": float(c.get("width"))}
                for c in sheet.findall("m:cols/m:col", NS)]
        cells = {}
        for c in sheet.iter("{%s}c" % NS["m"]):
            kind = c.get("t", "n")
            if kind == "s":
                value = strings[int(c.find("m:v", NS).text)]
            elif kind == "inlineStr":
                value = "".join(t.text or "" for t in c.iter("{%s}t" % NS["m"]))
            elif kind == "str":
                value = c.find("m:v", NS).text or ""
            else:
                v = c.find("m:v", NS)
                value = None if v is None else v.text
            style = xfs[int(c.get("s", "0"))]
            cells[c.get("r")] = {"type": "text" if kind in ("s", "inlineStr", "str") else kind, "value": value,
                                 "bold": style["bold"], "numFmt": style["numFmt"],
                                 "formula": c.find("m:f", NS) is not None}
        return {"sheets": names,
                "pane": None if pane is None else {"ySplit": pane.get("ySplit"), "xSplit": pane.get("xSplit"),
                                                  "state": pane.get("state")},
                "cols": cols, "cells": cells}


def main(files):
    out = {os.path.basename(f): workbook(f) for f in files}
    with tempfile.TemporaryDirectory() as tmp:
        profile = "file://" + os.path.join(tmp, "profile")
        # Comma, double quote, UTF-8, and every cell as it is shown (its number format applied).
        target = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true"
        subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to", target,
                        "--outdir", tmp, *files], check=True, capture_output=True, timeout=240)
        for f in files:
            name = os.path.basename(f)
            with open(os.path.join(tmp, os.path.splitext(name)[0] + ".csv"), encoding="utf-8") as csv:
                out[name]["csv"] = csv.read()
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1:])
