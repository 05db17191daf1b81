#!/usr/bin/env python3
"""fbrows.py RESULTS.tsv: fills the rows columns of a bench.sh series run with -D against
Firebird (the harness counts rows in MariaDB only). For each run it counts the rows of
WORK/telvane.fdb (embedded) or of the server database named in WORK/database (then dropped) with
isql-fb, as the harness would (rows, and rows_ok with the right
TelNo/SR/PeerName/SyslogHost), and rewrites RESULTS.tsv in place so that summarize.py judges
row loss too. Rows are committed before their datagram is relayed, so relay_drain_s bounds the
rows' drain as well."""
import csv
import os
import subprocess
import sys


def isql(fdb, sql):
    if not fdb.startswith("/"):
        env = dict(os.environ)
        env.pop("FIREBIRD", None)
        env.pop("FIREBIRD_LOCK", None)
    else:
        root = os.path.join(os.path.dirname(fdb), ".firebird")
        env = dict(os.environ, FIREBIRD=root, FIREBIRD_LOCK=os.path.join(root, "lock"))
    out = subprocess.run(["isql-fb", "-q", "-user", "SYSDBA", fdb], input=sql + ";\n",
                         capture_output=True, text=True, env=env, check=True).stdout
    return int([w for w in out.split() if w.isdigit()][-1])


def main(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
        fields = list(rows[0].keys()) if rows else []
    base = os.path.dirname(path)
    for r in rows:
        run = os.path.join(base, f"r{r['rate']}-{r['run']}")
        fdb = os.path.join(run, "telvane.fdb")
        server = os.path.join(run, "database")
        if os.path.exists(server):
            with open(server) as f:
                fdb = f.read().strip()
        elif not os.path.exists(fdb):
            continue
        n = isql(fdb, "select count(*) from TSyslog")
        ok = isql(fdb, "select count(*) from TSyslog where SR='S' and PeerName='TEL1' and "
                       "SyslogHost='127.0.0.1' and TelNo similar to '03[0-9]{8}' and LogDate is not null")
        sent = int(r["sent"])
        r["rows"], r["rows_ok"] = str(n), str(ok)
        r["row_loss_pct"] = "%.2f" % (100.0 * (sent - n) / sent if sent else 0)
        r["rows_drain_s"] = r["relay_drain_s"]
        if not fdb.startswith("/"):
            os.remove(fdb[fdb.index(":") + 1:])
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, delimiter="\t", lineterminator="\n")
        w.writeheader()
        w.writerows(rows)


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
