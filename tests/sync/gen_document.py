#!/usr/bin/env python3
"""Writes a synced document the way another JSON writer would: Python's json module with ASCII escapes, indentation
and members in its own order, records in both object and array form. Used by the document reading test."""
import json
import sys

document = {
    "updated_at": 1700000000123,
    "notes": [
        {"uid": "n-1", "title": "周报 \U0001F4DD", "body": "line one\nline \"two\"\t\\", "pinned": True,
         "created_at": 1, "updated_at": 2, "rev": 3, "deleted_at": None, "workspace_id": "w"},
        ["n-2", "", "", "yes", "", 0, 0, 0, "1700000000000"],
    ],
    "docs": [{"uid": "d-1", "title": "T", "body": "x" * 5000, "format": "markdown"}],
    "reading": [{"book_id": "b", "chapter": 2, "char_off": 10, "percent": 0.125, "updated_at": 5}],
    "ai": {"kind": "openai", "base_url": "https://api.example", "model": "m", "api_key": "sk-test"},
    "digest": {"fingerprint": "f", "lang": "zh", "payload": "{}", "created_at": 9},
    "v": 2,
    "unknown_future_member": {"nested": [1, 2.5, None]},
}
json.dump(document, sys.stdout, ensure_ascii=True, indent=2, sort_keys=False)
