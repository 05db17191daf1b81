/*
 * Moves values between edit boxes and one row of a data set, with the row as the authority. Typing
 * reaches it through textChanged and store; load and setValue carry values the other way. The
 * order is setRecord, load, then markLoaded, whose snapshot changed compares against.
 */
#include "RecordBinder.h"

#include "Cp932Qt.h"
#include "DataSet.h"

#include <QLineEdit>

namespace telvane {

// The snapshot from markLoaded is left as it is, so take it again after switching records.
void RecordBinder::setRecord(DataSet* set, int row)
{
    m_set = set;
    m_row = row;
}

void RecordBinder::bind(QLineEdit* edit, std::string field)
{
    m_bindings.push_back({edit, field});
    connect(edit, &QLineEdit::textChanged, this,
            [this, field](const QString& text) { store(field, toCp932(text)); });
}

void RecordBinder::load()
{
    for (const Binding& b : m_bindings) {
        const QString text = fromCp932(value(b.field));
        // An equal text is skipped because setText would move the cursor and drop the undo
        // history. A differing one fires textChanged and so passes through store as well.
        if (b.edit->text() != text)
            b.edit->setText(text);
    }
}

void RecordBinder::markLoaded()
{
    // An entry without value means NULL, which stays distinct from an empty string.
    std::vector<std::optional<std::string>> values;
    for (int f = 0; m_set && f < m_set->fieldCount(); ++f) {
        if (m_set->isNull(m_row, f))
            values.emplace_back();
        else
            values.emplace_back(m_set->bytes(m_row, f));
    }
    m_loaded = std::move(values);
}

bool RecordBinder::changed(std::string_view field) const
{
    // Without a usable snapshot entry the field counts as changed.
    if (!m_loaded || !m_set)
        return true;
    const int f = m_set->fieldIndex(field);
    if (f < 0 || std::size_t(f) >= m_loaded->size())
        return true;
    // A field noted as NULL and now "5" is changed; emptying its box stores NULL again, and it is
    // unchanged.
    const std::optional<std::string>& was = (*m_loaded)[std::size_t(f)];
    if (m_set->isNull(m_row, f))
        return was.has_value();
    return !was || *was != m_set->bytes(m_row, f);
}

bool RecordBinder::hasValue(std::string_view field) const
{
    if (!m_set)
        return false;
    const int f = m_set->fieldIndex(field);
    return f >= 0 && !m_set->isNull(m_row, f);
}

std::string RecordBinder::value(std::string_view field) const
{
    if (!m_set)
        return {};
    const int f = m_set->fieldIndex(field);
    return f < 0 ? std::string() : m_set->text(m_row, f);
}

void RecordBinder::store(std::string_view field, const std::string& bytes)
{
    if (!m_set)
        return;
    const int f = m_set->fieldIndex(field);
    if (f < 0)
        return;
    if (bytes.empty())
        m_set->setNull(m_row, f);
    else
        m_set->setBytes(m_row, f, bytes);
}

void RecordBinder::setValue(std::string_view field, const std::string& bytes)
{
    // The record is set first, so a field with no box bound gets its value too.
    store(field, bytes);
    const QString text = fromCp932(bytes);
    for (const Binding& b : m_bindings) {
        if (db::sameName(b.field, field) && b.edit->text() != text)
            b.edit->setText(text);
    }
}

} // namespace telvane
