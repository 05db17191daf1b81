/*
 * Holds a fetched result as byte cells and shows it to grids as a table model. A result first goes
 * through ShapeResult, which picks the columns, converts the text and filters the rows without
 * touching the data set, so a worker can do it; adopt then swaps the shaped rows in under one
 * model reset, and open does both in turn. For a newer read, DiffRows works out the small changes
 * and applyChanges plays them into the held rows, so views keep their place. Every accessor goes
 * through recordCount, which is 0 while the set is closed, so the open flag and the rows must
 * change together inside a reset.
 */
#include "DataSet.h"

#include "Cp932.h"
#include "Cp932Qt.h"
#include "EucSjis.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace telvane {

namespace {

// bytes() returns a reference, so its answer for a cell out of range must be an object that
// outlives the call.
const std::string kEmpty;

} // namespace

// Works by position: "2024-05-01 09:30:00.0000" gives "2024/05/01 09:30:00". Text shorter than 10
// bytes comes back unchanged, and 10 to 18 bytes give the day alone.
std::string DateTimeText(const std::string& v)
{
    if (v.size() < 10)
        return v;
    std::string day = v.substr(0, 10);
    for (char& c : day) {
        if (c == '-')
            c = '/';
    }
    if (v.size() < 19)
        return day;
    std::string time = v.substr(11, 8);
    // Position 20 is the first digit after the fraction's point, so "00:00:00.0000" counts as
    // midnight while "00:00:00.5000" keeps its time.
    if (time == "00:00:00" && (v.size() == 19 || v.find_first_not_of("0", 20) == std::string::npos))
        return day;
    return day + " " + time;
}

DataSet::DataSet(QString name, QObject* parent)
    : QAbstractTableModel(parent), m_name(std::move(name))
{
}

void DataSet::setParam(const std::string& name, db::Value value)
{
    // A parameter set again keeps its place in the list and takes the new value, so setting it
    // before each reopen does not pile up duplicates.
    for (auto& [n, v] : m_params) {
        if (db::sameName(n, name)) {
            v = std::move(value);
            return;
        }
    }
    m_params.emplace_back(name, std::move(value));
}

void DataSet::setAfterOpen(AfterOpen kind, std::vector<std::string> columns)
{
    m_afterOpen = kind;
    m_convertColumns = std::move(columns);
}

namespace {

// Keeps the rows whose field holds the needle on Shift_JIS character boundaries (after
// the conversion, so the bytes are CP932).
void keepCharacterMatches(ShapedResult& out, const std::string& field, const std::string& needle)
{
    int column = -1;
    for (std::size_t i = 0; i < out.fields.size(); ++i) {
        if (db::sameName(out.fields[i].name, field))
            column = int(i);
    }
    // A filter on a field the result lacks fails even when there are no rows.
    if (column < 0)
        throw db::DbError("row filter: Field '" + field + "' not found", false);
    // A NULL cell never matches, so its row is dropped.
    std::erase_if(out.rows, [&](const std::vector<db::Cell>& row) {
        const db::Cell& cell = row[std::size_t(column)];
        return cell.null || !Cp932Contains(cell.bytes, needle);
    });
}

void convertAfterOpen(const DataSetShape& shape, ShapedResult& out)
{
    const auto kind = DataSet::AfterOpen(shape.afterOpen);
    // The check for no rows also guards front() below.
    if (!shape.euc || kind == DataSet::AfterOpen::None || out.rows.empty())
        return;
    if (kind == DataSet::AfterOpen::SingleRow) {
        for (db::Cell& cell : out.rows.front()) {
            if (!cell.null)
                cell.bytes = EucToSjis(cell.bytes);
        }
        return;
    }
    // An empty list starts every column as marked; otherwise only the listed names are switched
    // on, and a name the result lacks is ignored.
    std::vector<bool> convert(out.fields.size(), shape.convertColumns.empty());
    for (const std::string& name : shape.convertColumns) {
        for (std::size_t i = 0; i < out.fields.size(); ++i) {
            if (db::sameName(out.fields[i].name, name))
                convert[i] = true;
        }
    }
    for (auto& row : out.rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (convert[c] && !row[c].null && !row[c].bytes.empty())
                row[c].bytes = EucToSjis(row[c].bytes);
        }
    }
}

} // namespace

// source[i] is the result column that feeds output field i. Without specs it counts straight up;
// with specs it follows their order, so result columns no spec names are left out.
ShapedResult ShapeResult(const DataSetShape& shape, db::RowSet&& rs)
{
    ShapedResult out;
    std::vector<int> source;
    if (shape.specs.empty()) {
        for (std::size_t i = 0; i < rs.columns.size(); ++i) {
            out.fields.push_back(FieldSpec{rs.columns[i].name, {}, 0, false});
            out.types.push_back(rs.columns[i].type);
            source.push_back(int(i));
        }
    } else {
        for (const FieldSpec& wanted : shape.specs) {
            int at = rs.columnIndex(wanted.name);
            if (at < 0)
                throw db::DbError(shape.name + ": Field '" + wanted.name + "' not found", false);
            out.fields.push_back(wanted);
            out.types.push_back(rs.columns[std::size_t(at)].type);
            source.push_back(at);
        }
    }

    // With three result columns, source {0,1,2} lets the rows move over whole, while {0,2} or
    // {1,0,2} needs each row rebuilt.
    bool identity = source.size() == rs.columns.size();
    for (std::size_t i = 0; identity && i < source.size(); ++i)
        identity = source[i] == int(i);
    if (identity) {
        out.rows = std::move(rs.rows); // every column where it stands: nothing to rebuild
    } else {
        out.rows.reserve(rs.rows.size());
        for (auto& row : rs.rows) {
            std::vector<db::Cell> cells;
            cells.reserve(source.size());
            for (int s : source)
                cells.push_back(std::move(row[std::size_t(s)]));
            out.rows.push_back(std::move(cells));
        }
        // The emptied rows go here, where the result is shaped (the worker), not with
        // the reply on the thread it is answered on.
        rs.rows = {};
    }

    // Conversion comes before the filter because the needle is CP932 and would not match EUC-JP
    // bytes.
    convertAfterOpen(shape, out);
    if (!shape.filterField.empty())
        keepCharacterMatches(out, shape.filterField, shape.filterNeedle);
    return out;
}

// Copies everything by value, so the shape can go to another thread while this set changes. The
// initializer is positional and must follow the member order of DataSetShape.
DataSetShape DataSet::shape() const
{
    return DataSetShape{m_name.toStdString(), m_specs, int(m_afterOpen),
                        m_convertColumns,     m_euc,   m_filterField,
                        m_filterNeedle};
}

void DataSet::open()
{
    if (m_open)
        return;
    if (!m_connection || !m_connection->isOpen())
        throw db::DbError("the database is not connected", true);
    // The query and the shaping both finish before adopt changes anything, so an error from either
    // leaves the set closed.
    adopt(ShapeResult(shape(), m_connection->query(m_sql, m_params)));
}

ShapedResult DataSet::adopt(ShapedResult&& result)
{
    ShapedResult old;
    beginResetModel();
    old.fields = std::exchange(m_fields, std::move(result.fields));
    old.types = std::exchange(m_types, std::move(result.types));
    old.rows = std::exchange(m_rows, std::move(result.rows));
    // Must be set before endResetModel: views ask for the row count then, and a closed set answers
    // 0.
    m_open = true;
    m_current = m_rows.empty() ? -1 : 0;
    endResetModel();
    emit opened();
    return old;
}

// Skips new rows until one has the key of the first earlier row, then walks both lists in step.
// Earlier keys 7,6,5 against 9,8,7,6 give two added, two kept and one removed. Against 9,8,7,6,5,4
// the trailing 4 is left over, so the result is whole.
ShapedChanges DiffRows(const std::vector<std::vector<db::Cell>>& earlier, ShapedResult&& next,
                       const std::vector<int>& keyFields)
{
    ShapedChanges changes;
    const auto sameKey = [&keyFields](const std::vector<db::Cell>& a,
                                      const std::vector<db::Cell>& b) {
        // With no key fields any two rows count as the same record, and rows are then compared
        // purely by position.
        for (int f : keyFields) {
            const db::Cell& x = a[std::size_t(f)];
            const db::Cell& y = b[std::size_t(f)];
            if (x.null != y.null || x.bytes != y.bytes)
                return false;
        }
        return true;
    };
    const auto sameCells = [](const std::vector<db::Cell>& a, const std::vector<db::Cell>& b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t c = 0; c < a.size(); ++c) {
            if (a[c].null != b[c].null || a[c].bytes != b[c].bytes)
                return false;
        }
        return true;
    };
    // Beyond these the model's reset is as cheap as the single changes.
    constexpr std::size_t kMostAdded = 2000;
    constexpr std::size_t kMostChanged = 2000;
    const std::vector<std::vector<db::Cell>>& rows = next.rows;
    const std::size_t width = next.fields.size();
    // An empty list on either side ends as a whole read. The key indexes are checked here because
    // sameKey uses them unchecked.
    bool simple = !earlier.empty() && !rows.empty() && earlier.front().size() == width;
    for (int f : keyFields)
        simple = simple && f >= 0 && std::size_t(f) < width;
    std::size_t added = 0;
    if (simple) {
        while (added < rows.size() && added <= kMostAdded && !sameKey(rows[added], earlier.front()))
            ++added;
        // Reaching the end means the first earlier row is gone from the new read, so there is
        // nothing to line up on. Exactly 2000 new rows still pass; the 2001st stops the scan.
        simple = added < rows.size() && added <= kMostAdded;
    }
    std::size_t kept = 0;
    while (simple && kept < earlier.size() && added + kept < rows.size()) {
        const std::vector<db::Cell>& was = earlier[kept];
        const std::vector<db::Cell>& is = rows[added + kept];
        if (!sameKey(was, is)) {
            // Keys out of step mean a row came or went in the middle.
            simple = false;
        } else if (!sameCells(was, is)) {
            if (changes.changed.size() == kMostChanged)
                simple = false;
            else
                changes.changed.emplace_back(int(kept), is);
        }
        ++kept;
    }
    // Rows left over in the new read past the earlier ones' end are older rows that came
    // in late: not of the simple form.
    if (!simple || added + kept != rows.size()) {
        // Changes gathered before the mismatch are dropped, so a whole result carries only the new
        // read.
        changes.changed.clear();
        changes.rows = std::move(next);
        return changes;
    }
    changes.whole = false;
    changes.removed = int(earlier.size() - kept);
    changes.added.assign(std::make_move_iterator(next.rows.begin()),
                         std::make_move_iterator(next.rows.begin() + std::ptrdiff_t(added)));
    // The new read's fields and types travel with the rows of a whole read only.
    return changes;
}

// Takes changes computed against exactly the rows held now. Changed cells go first because their
// indexes count the earlier rows, which an insertion at the top would shift. A whole result has no
// single changes and would do nothing here; it belongs in adopt.
void DataSet::applyChanges(ShapedChanges&& changes)
{
    const int columns = int(m_fields.size());
    if (!changes.changed.empty()) {
        // One signal spans the lowest to the highest changed row: changes in rows 3 and 40 refresh
        // 3 to 40, the unchanged ones between included.
        int first = int(m_rows.size());
        int last = -1;
        for (auto& [row, cells] : changes.changed) {
            m_rows[std::size_t(row)] = std::move(cells);
            first = std::min(first, row);
            last = std::max(last, row);
        }
        emit dataChanged(index(first, 0), index(last, columns - 1));
    }
    if (changes.removed > 0) {
        const int from = int(m_rows.size()) - changes.removed;
        beginRemoveRows({}, from, int(m_rows.size()) - 1);
        m_rows.erase(m_rows.begin() + from, m_rows.end());
        endRemoveRows();
        // If the current row was among those removed, the last remaining row takes over, or -1
        // when none is left.
        if (m_current >= from)
            m_current = from - 1;
    }
    if (!changes.added.empty()) {
        const int added = int(changes.added.size());
        beginInsertRows({}, 0, added - 1);
        m_rows.insert(m_rows.begin(), std::make_move_iterator(changes.added.begin()),
                      std::make_move_iterator(changes.added.end()));
        endInsertRows();
        // With two rows added on top, current row 1 becomes 3, the same record as before.
        m_current = m_current < 0 ? 0 : m_current + added;
    }
}

void DataSet::append(ShapedResult&& more)
{
    // An empty page must stop here, since beginInsertRows would get a last row before its first.
    if (!m_open || more.rows.empty())
        return;
    const int first = int(m_rows.size());
    beginInsertRows({}, first, first + int(more.rows.size()) - 1);
    for (auto& row : more.rows)
        m_rows.push_back(std::move(row));
    endInsertRows();
    if (m_current < 0)
        m_current = 0;
}

// The fields and types stay, so fieldIndex still answers after closing; columnCount checks the
// open flag for that reason.
void DataSet::close()
{
    if (!m_open)
        return;
    beginResetModel();
    m_open = false;
    m_rows.clear();
    m_current = -1;
    endResetModel();
    emit closed();
}

ShapedResult DataSet::release()
{
    ShapedResult old;
    if (!m_open)
        return old;
    beginResetModel();
    m_open = false;
    old.rows = std::exchange(m_rows, {});
    m_current = -1;
    endResetModel();
    emit closed();
    return old;
}

void DataSet::reopen()
{
    // Needed first, because open returns at once on an open set. If the statement then fails, the
    // set stays closed and empty.
    close();
    open();
}

int DataSet::fieldIndex(std::string_view name) const
{
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (db::sameName(m_fields[i].name, name))
            return int(i);
    }
    return -1;
}

// A cell outside the rows or fields, or any cell of a closed set, reads as NULL.
bool DataSet::isNull(int row, int field) const
{
    if (row < 0 || row >= recordCount() || field < 0 || field >= fieldCount())
        return true;
    return m_rows[std::size_t(row)][std::size_t(field)].null;
}

// The reference points into the held rows, so it must not be kept across a call that changes or
// replaces them.
const std::string& DataSet::bytes(int row, int field) const
{
    if (row < 0 || row >= recordCount() || field < 0 || field >= fieldCount())
        return kEmpty;
    return m_rows[std::size_t(row)][std::size_t(field)].bytes;
}

// An unknown field name throws, but a row out of range still gives empty bytes.
const std::string& DataSet::bytes(int row, std::string_view field) const
{
    int at = fieldIndex(field);
    if (at < 0)
        throw db::DbError(m_name.toStdString() + ": Field '" + std::string(field) + "' not found",
                          false);
    return bytes(row, at);
}

bool DataSet::isNull(int row, std::string_view field) const
{
    int at = fieldIndex(field);
    if (at < 0)
        throw db::DbError(m_name.toStdString() + ": Field '" + std::string(field) + "' not found",
                          false);
    return isNull(row, at);
}

std::string DataSet::text(int row, int field) const
{
    // Also guards fieldType below, which indexes without a range check.
    if (isNull(row, field))
        return {};
    const std::string& v = bytes(row, field);
    switch (fieldType(field)) {
    case db::ColumnType::Timestamp:
    case db::ColumnType::Date:
        return DateTimeText(v);
    default:
        return v;
    }
}

void DataSet::setBytes(int row, int field, std::string value)
{
    if (row < 0 || row >= recordCount() || field < 0 || field >= fieldCount())
        return;
    db::Cell& cell = m_rows[std::size_t(row)][std::size_t(field)];
    // An empty value is stored as empty text, which stays distinct from NULL.
    cell.null = false;
    cell.bytes = std::move(value);
    emit dataChanged(index(row, field), index(row, field));
}

void DataSet::setNull(int row, int field)
{
    if (row < 0 || row >= recordCount() || field < 0 || field >= fieldCount())
        return;
    db::Cell& cell = m_rows[std::size_t(row)][std::size_t(field)];
    cell.null = true;
    cell.bytes.clear();
    emit dataChanged(index(row, field), index(row, field));
}

int DataSet::appendRow()
{
    if (!m_open)
        return -1;
    const int row = int(m_rows.size());
    beginInsertRows({}, row, row);
    m_rows.emplace_back(m_fields.size());
    endInsertRows();
    // Unlike append, this moves the current row to the new one.
    m_current = row;
    return row;
}

void DataSet::setCurrentRow(int row)
{
    if (row >= 0 && row < recordCount())
        m_current = row;
}

// A bookmark is a plain index, so after applyChanges inserts rows at the top it points to a
// different record.
bool DataSet::gotoBookmark(int bookmark)
{
    if (bookmark < 0 || bookmark >= recordCount())
        return false;
    m_current = bookmark;
    return true;
}

int DataSet::rowCount(const QModelIndex& parent) const
{
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : recordCount();
}

int DataSet::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_open ? 0 : fieldCount();
}

QVariant DataSet::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= recordCount() || index.column() >= fieldCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return fromCp932(text(index.row(), index.column()));
    case RawBytesRole: {
        const std::string& b = bytes(index.row(), index.column());
        // Copies the bytes with their length, so the value outlives the row and may hold zero
        // bytes.
        return QByteArray(b.data(), qsizetype(b.size()));
    }
    case IsNullRole:
        return isNull(index.row(), index.column());
    default:
        return {};
    }
}

QVariant DataSet::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= fieldCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    const FieldSpec& f = field(section);
    return f.caption.isEmpty() ? QString::fromStdString(f.name) : f.caption;
}

} // namespace telvane
