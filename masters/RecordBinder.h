#pragma once
// Ties the edit boxes of a master dialog to the fields of its working record (the
// current row of a single-row data set of the data module). The record is only ever
// changed in memory; the opener writes it with an explicit insert or update.
//
// An empty box is a field without value (NULL); texts are CP932 bytes in the record and
// Unicode in the boxes.

#include "MasterSaves.h"

#include <QObject>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QLineEdit;

namespace telvane {

class DataSet;

class RecordBinder : public QObject
{
    Q_OBJECT

public:
    explicit RecordBinder(QObject* parent = nullptr) : QObject(parent) {}

    // The record: row of set (set open). Call before load().
    void setRecord(DataSet* set, int row);
    DataSet* dataSet() const { return m_set; }
    int row() const { return m_row; }

    // Typing in the box updates the field at once.
    void bind(QLineEdit* edit, std::string field);
    // Fills every bound box from the record.
    void load();

    // Takes note of every field's value as the dialog shows it at first (after load and
    // the dialog's own defaults): a field whose value is still that is one the user did
    // not change, and a change dialog does not write it.
    void markLoaded();
    // True when the field differs from what markLoaded noted (true for every field when
    // markLoaded was never called).
    bool changed(std::string_view field) const;

    // The database's row as it was when the dialog opened (bytes unconverted), what a
    // change is compared with on saving; empty for a new record.
    void setBase(std::optional<MasterRow> row) { m_base = std::move(row); }
    const std::optional<MasterRow>& base() const { return m_base; }

    bool hasValue(std::string_view field) const;
    std::string value(std::string_view field) const; // bytes; empty for NULL
    // Sets the field (empty bytes: NULL) and any box bound to it.
    void setValue(std::string_view field, const std::string& bytes);
    void clear(std::string_view field) { setValue(field, {}); }

private:
    struct Binding
    {
        QLineEdit* edit;
        std::string field;
    };
    void store(std::string_view field, const std::string& bytes);

    DataSet* m_set = nullptr;
    int m_row = -1;
    std::vector<Binding> m_bindings;
    std::optional<std::vector<std::optional<std::string>>> m_loaded; // by field index
    std::optional<MasterRow> m_base;
};

} // namespace telvane
