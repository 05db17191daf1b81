#pragma once
// A cached result set of the data module (QSyslog, QTokuiAll, ...): a statement with
// named parameters, run over the data module's connection and fetched whole, held as
// byte cells, and shown to grids as a table model.
//
// Columns: with field specs set, the model's columns are exactly those specs, in their
// order, each taken from the result column of that name (letter case ignored; opening
// fails when one is missing); without specs they are the result's columns as the engine
// names them. Cells stay bytes as stored (CP932 after the after-open conversion); the
// display role converts them to Unicode, RawBytesRole gives the bytes.
//
// "Close and open" re-runs the statement and resets the model. Bookmarks are row
// indexes; the current row is a plain index (-1 when empty or closed).

#include "db/Database.h"

#include <QAbstractTableModel>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

namespace telvane {

// A date-time cell ("YYYY-MM-DD hh:nn:ss[.ffff]") as the platform's text form:
// "YYYY/MM/DD hh:nn:ss", or "YYYY/MM/DD" alone at exactly midnight.
std::string DateTimeText(const std::string& value);

struct FieldSpec
{
    std::string name; // as the design spells it; matched to the result without case
    QString caption;  // empty: the grid shows the name
    int width = 0;    // display width in characters (0: the grid's default)
    bool hidden = false;
    bool whole = false; // a number or code: printed whole, never cut
};

// What a data set makes of a fetched result, as plain values: a worker thread shapes a
// result with it, and the data set on the GUI thread only adopts the rows.
struct DataSetShape
{
    std::string name;                        // the data set's, for error texts
    std::vector<FieldSpec> specs;            // empty: the result's own columns
    int afterOpen = 0;                       // DataSet::AfterOpen
    std::vector<std::string> convertColumns; // empty: all (multi-row handlers)
    bool euc = false;                        // MojiCode 1: EucToSjis after opening
    std::string filterField;                 // empty: every row
    std::string filterNeedle;                // CP932 bytes
};

// A result in a data set's columns, after its after-open handler.
struct ShapedResult
{
    std::vector<FieldSpec> fields;
    std::vector<db::ColumnType> types;
    std::vector<std::vector<db::Cell>> rows;
};

// Maps the result's columns to the shape's fields (throws db::DbError naming a missing
// one) and runs the after-open conversion. Pure: safe on any thread.
ShapedResult ShapeResult(const DataSetShape& shape, db::RowSet&& rs);

// How a newer read of a data set differs from the rows an earlier read gave, in the form
// a grid can take without losing its place: rows new before the first earlier row, rows
// changed in place, rows gone from the end. `whole` when the difference is not of that
// form (rows new or gone in the middle, other fields, too many changes): `rows` is then
// the new read, to adopt whole.
struct ShapedChanges
{
    bool whole = true;
    ShapedResult rows;                        // whole: the new read
    std::vector<std::vector<db::Cell>> added; // new rows, before the earlier first
    std::vector<std::pair<int, std::vector<db::Cell>>> changed; // earlier row index, cells
    int removed = 0;                                            // earlier rows gone from the end
};

// Compares a new read with the rows an earlier one gave (both in the same order); rows
// are the same record when the cells of the key fields are equal. Pure: safe on any
// thread; costs one pass over the rows.
ShapedChanges DiffRows(const std::vector<std::vector<db::Cell>>& earlier, ShapedResult&& next,
                       const std::vector<int>& keyFields);

class DataSet : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Role
    {
        RawBytesRole = Qt::UserRole + 1,
        IsNullRole
    };

    // How the after-open handler treats text when the database holds EUC-JP.
    enum class AfterOpen
    {
        None,
        MultiRow,  // every row, the listed columns (all when the list is empty)
        SingleRow, // the first row only, every column
    };

    explicit DataSet(QString name, QObject* parent = nullptr);

    const QString& name() const { return m_name; }

    // Not owned; must outlive every open of the data set.
    void setConnection(db::Connection* connection) { m_connection = connection; }

    void setSql(std::string sql) { m_sql = std::move(sql); }
    const std::string& sql() const { return m_sql; }
    void setParam(const std::string& name, db::Value value);
    void clearParams() { m_params.clear(); }
    const db::Params& params() const { return m_params; }

    void setFields(std::vector<FieldSpec> fields) { m_specs = std::move(fields); }
    void setAfterOpen(AfterOpen kind, std::vector<std::string> columns = {});
    // On when MojiCode is 1: the after-open handler then runs EucToSjis.
    void setEucConversion(bool on) { m_euc = on; }
    // Every later open keeps only the rows whose field holds the needle on Shift_JIS
    // character boundaries (an empty field: all rows). The engines' LIKE compares bytes,
    // so a needle can match the second byte of one character and the first of the next.
    void setRowFilter(std::string field, std::string needle)
    {
        m_filterField = std::move(field);
        m_filterNeedle = std::move(needle);
    }

    // Runs the statement and fetches every row; throws db::DbError (the set stays
    // closed). Opening an open set does nothing.
    void open();
    // The shape of this set's results, for a fetch on another thread.
    DataSetShape shape() const;
    // Replaces the rows with a result shaped elsewhere (open or not): one model reset,
    // nothing fetched. The current row becomes the first (-1 when empty). Gives back the
    // rows it held, for the caller to free where it costs nothing (a long log's rows take
    // milliseconds to free).
    ShapedResult adopt(ShapedResult&& result);
    // Applies the changes of a read against the rows this set holds (not whole): rows
    // inserted at the top, changed in place, removed from the end, each signalled to the
    // views as such (they keep their current item). The current row stays on its record.
    void applyChanges(ShapedChanges&& changes);
    // Adds the rows of a result shaped like the open set's (the next page of the same
    // statement) at the end, in one insertion; the current row stays. Nothing when closed.
    void append(ShapedResult&& more);
    void close();
    // Closes as close() does and gives the rows it held, for the caller to free where it
    // costs nothing (as adopt's).
    ShapedResult release();
    void reopen();
    bool isOpen() const { return m_open; }

    // Fields of the open result (the model's columns).
    int fieldCount() const { return int(m_fields.size()); }
    int fieldIndex(std::string_view name) const; // -1 when absent
    const FieldSpec& field(int index) const { return m_fields[std::size_t(index)]; }
    db::ColumnType fieldType(int index) const { return m_types[std::size_t(index)]; }

    int recordCount() const { return m_open ? int(m_rows.size()) : 0; }
    bool isEmpty() const { return recordCount() == 0; }
    bool isNull(int row, int field) const;
    const std::string& bytes(int row, int field) const;
    // By field name; throws db::DbError naming the field when there is none.
    const std::string& bytes(int row, std::string_view field) const;
    bool isNull(int row, std::string_view field) const;
    // The value as the platform showed it: integers in decimal, date-times as
    // "YYYY/MM/DD hh:nn:ss" (the time left out at exactly midnight), dates as
    // "YYYY/MM/DD", NULL as empty text, text as stored.
    std::string text(int row, int field) const;

    // Edits of the in-memory copy (the working records of the edit dialogs); nothing is
    // sent to the database.
    void setBytes(int row, int field, std::string bytes);
    void setNull(int row, int field);
    int appendRow(); // an all-NULL row; gives its index

    int currentRow() const { return m_current; }
    void setCurrentRow(int row);
    int bookmark() const { return m_current; }
    bool gotoBookmark(int bookmark); // false (position unchanged) for a row that is gone

    // QAbstractTableModel
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    void opened();
    void closed();

private:
    QString m_name;
    db::Connection* m_connection = nullptr;
    std::string m_sql;
    db::Params m_params;
    std::vector<FieldSpec> m_specs;
    AfterOpen m_afterOpen = AfterOpen::None;
    std::vector<std::string> m_convertColumns;
    bool m_euc = false;
    std::string m_filterField;
    std::string m_filterNeedle;

    bool m_open = false;
    std::vector<FieldSpec> m_fields;
    std::vector<db::ColumnType> m_types;
    std::vector<std::vector<db::Cell>> m_rows;
    int m_current = -1;
};

} // namespace telvane
