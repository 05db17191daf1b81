#include "RecordBinder.h"

#include "Cp932Qt.h"
#include "DataSet.h"

#include <QLineEdit>

namespace telvane {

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
        if (b.edit->text() != text)
            b.edit->setText(text);
    }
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
    store(field, bytes);
    const QString text = fromCp932(bytes);
    for (const Binding& b : m_bindings) {
        if (db::sameName(b.field, field) && b.edit->text() != text)
            b.edit->setText(text);
    }
}

} // namespace telvane
