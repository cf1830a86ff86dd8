#!/usr/bin/python3
"""Writes random ledger entries into a migrated database and the same live entries into hledger journals.

Daily entries: --count entries dated over ten years (2017-01-01 to 2026-12-31), a dozen labels, 0 to 200,000
cents, one in ten an income, about one in thirty removed. The journal gets every live entry as one transaction
on expenses:<label> or income:<label>, in plain integers of cents, balanced by assets:cash.

Project entries (with --projects-journal): three projects with budget, expense and income entries, some removed;
their live entries go on p<project id>:budget, p<id>:expense and p<id>:income.
"""

import argparse
import datetime
import random
import sqlite3
import uuid

LABELS = ["餐饮", "交通", "房租", "工资", "书", "水电", "通讯", "医疗", "book club", "旅行", "礼物", "其他"]
FIRST_DAY = datetime.date(2017, 1, 1)
DAYS = (datetime.date(2026, 12, 31) - FIRST_DAY).days + 1
NOW_MS = 1_760_000_000_000


def transaction(out, day, account, cents):
    out.write(f"{day}\n    {account}  {cents}\n    assets:cash\n\n")


def write_daily(db, journal, count, rng):
    rows = []
    with open(journal, "w", encoding="utf-8") as out:
        for _ in range(count):
            day = (FIRST_DAY + datetime.timedelta(days=rng.randrange(DAYS))).isoformat()
            kind = "income" if rng.randrange(10) == 0 else "expense"
            label = rng.choice(LABELS)
            cents = rng.randint(0, 200_000)
            removed = rng.randrange(30) == 0
            rows.append((f"daily:{uuid.UUID(int=rng.getrandbits(128), version=4)}", kind, cents, label, day,
                         NOW_MS, NOW_MS, 1, NOW_MS if removed else None))
            if not removed:
                transaction(out, day, f"{'income' if kind == 'income' else 'expenses'}:{label}", cents)
    db.executemany("INSERT INTO daily_ledger_entry (uid, kind, amount_cents, label, happened_on, created_at, "
                   "updated_at, rev, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def write_projects(db, journal, rng):
    with open(journal, "w", encoding="utf-8") as out:
        for number in range(3):
            cursor = db.execute("INSERT INTO project (uid, name, slug, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
                                (f"project:gen{number}", f"生成的项目 {number}", f"gen-{number}"))
            project = cursor.lastrowid
            for _ in range(rng.randint(50, 400)):
                kind = rng.choice(["budget", "expense", "expense", "income"])
                day = (FIRST_DAY + datetime.timedelta(days=rng.randrange(DAYS))).isoformat()
                cents = rng.randint(0, 5_000_000)
                removed = rng.randrange(10) == 0
                db.execute("INSERT INTO ledger_entry (uid, project_id, kind, amount_cents, label, happened_on, "
                           "created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           (str(uuid.UUID(int=rng.getrandbits(128), version=4)), project, kind, cents,
                            rng.choice(LABELS), day if kind != "budget" else "", NOW_MS, NOW_MS,
                            NOW_MS if removed else None))
                if not removed:
                    transaction(out, day, f"p{project}:{kind}", cents)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--db", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--projects-journal")
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=58)
    arguments = parser.parse_args()
    rng = random.Random(arguments.seed)
    db = sqlite3.connect(arguments.db)
    with db:
        write_daily(db, arguments.journal, arguments.count, rng)
        if arguments.projects_journal:
            write_projects(db, arguments.projects_journal, rng)
    db.close()


if __name__ == "__main__":
    main()
