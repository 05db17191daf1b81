#pragma once
// A CSV file as a spreadsheet program reads it: python3's csv module (the standard
// reader, RFC 4180 quoting), CP932 decoded. Each row's fields, the empty one after the
// last comma included.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>

namespace telvane::test {

inline QList<QStringList> ReadCsvLikeASpreadsheet(const QByteArray& bytes)
{
    QProcess python;
    python.start("python3",
                 {"-c",
                  "import csv, io, sys\n"
                  "text = sys.stdin.buffer.read().decode('cp932')\n"
                  "for row in csv.reader(io.StringIO(text, newline='')):\n"
                  "    sys.stdout.buffer.write('\\x1f'.join(row).encode('utf-8') + b'\\x1e')\n"});
    python.write(bytes);
    python.closeWriteChannel();
    QList<QStringList> rows;
    if (!python.waitForFinished(20000) || python.exitCode() != 0)
        return rows;
    for (const QString& row :
         QString::fromUtf8(python.readAllStandardOutput()).split(QChar(0x1e), Qt::SkipEmptyParts))
        rows.append(row.split(QChar(0x1f)));
    return rows;
}

} // namespace telvane::test
