#include "TLogGridDelegate.h"

#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "ShortLogDate.h"
#include "TDM1.h"
#include "TelNoRules.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>

namespace telvane {

TLogGridDelegate::TLogGridDelegate(TDM1& dm, QObject* parent)
    : QStyledItemDelegate(parent), m_dm(dm)
{
    // A re-read (whole, or as rows in and changed): the names are asked for again.
    const auto reread = [this] { ++m_reading; };
    connect(dm.QSyslog(), &QAbstractItemModel::modelReset, this, reread);
    connect(dm.QSyslog(), &QAbstractItemModel::rowsInserted, this, reread);
    connect(dm.QSyslog(), &QAbstractItemModel::dataChanged, this, reread);
}

std::string TLogGridDelegate::fieldName(const QModelIndex& index) const
{
    const DataSet* set = m_dm.QSyslog();
    // The empty name matches no special column, so paint leaves such a cell to the base class.
    if (!index.isValid() || index.column() >= set->fieldCount())
        return {};
    return set->field(index.column()).name;
}

QString TLogGridDelegate::ShortLogDate(const std::string& stamp)
{
    return QString::fromStdString(ShortLogDateText(stamp));
}

TLogGridDelegate::NameCell TLogGridDelegate::FallbackName(const std::string& telNo) const
{
    const std::string normalized = m_dm.NormalizeTelNo(telNo);
    if (normalized.empty())
        return {normalized, false};
    // The names come from the Calls worker; without the desk's workers the number shows.
    if (!m_database)
        return {normalized, false};
    auto it = m_names.find(normalized);
    if (it == m_names.end() || it->second.reading != m_reading) {
        ask(normalized);
        it = m_names.find(normalized);
    }
    const Name& entry = it->second;
    if (entry.known && entry.failed)
        return {HiddenNumberText(normalized), false};
    if (entry.known && !entry.name.empty())
        return {entry.name, true};
    return {normalized, false};
}

void TLogGridDelegate::ask(const std::string& normalized) const
{
    Name& entry = m_names[normalized];
    entry.reading = m_reading;
    DbRequest request;
    request.statements.push_back({TDM1::TokuiNameByTelNoSql(), TDM1::TelNoParams(normalized)});
    auto* self = const_cast<TLogGridDelegate*>(this);
    m_database->submit(
        DeskDatabase::Lane::Calls, std::move(request), self, [self, normalized](DbReply& reply) {
            Name& e = self->m_names[normalized];
            if (reply.ok) {
                const db::RowSet& rs = reply.results.back();
                e.name = rs.empty() ? std::string()
                                    : self->m_dm.FromDbText(rs.at(0, "TokuiNameS").bytes);
                e.failed = false;
                e.known = true;
            } else if (!e.known) {
                e.failed = true;
                e.known = true;
            }
            if (auto* view = qobject_cast<QAbstractItemView*>(self->parent()))
                view->viewport()->update();
        });
}

void TLogGridDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (fieldName(index) == "LogDate")
        option->text = ShortLogDate(index.data(DataSet::RawBytesRole).toByteArray().toStdString());
}

void TLogGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const
{
    const std::string name = fieldName(index);
    QString text;
    QColor colour;
    QPoint offset;
    if (name == "SR") {
        const QByteArray v = index.data(DataSet::RawBytesRole).toByteArray();
        if (v == "R") {
            text = QStringLiteral("受");
            colour = Qt::blue;
        } else if (v == "S") {
            text = QStringLiteral("送");
            colour = Qt::red;
        }
        offset = {6, 2};
    } else if (name == "TokuiNameS" && index.data(DataSet::RawBytesRole).toByteArray().isEmpty()) {
        // The index's row is used directly as the data set's row, so a sorting or filtering proxy
        // between grid and data set would pair names with the wrong numbers.
        const DataSet* set = m_dm.QSyslog();
        const std::string telNo = set->text(index.row(), set->fieldIndex("TelNo"));
        const NameCell cell = FallbackName(telNo);
        text = fromCp932(cell.text);
        colour = cell.found ? QColor(0, 128, 0) : QColor(128, 128, 128);
        offset = {2, 2};
    }
    // The colour doubles as the flag for a special cell: an SR value other than R or S leaves it
    // invalid and is drawn as plain text.
    if (!colour.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The cell's own background (selection included), then the sign or name.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // With the text gone the style draws just the background and selection; otherwise the cell's
    // own text would lie under the sign.
    opt.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(colour);
    // The sign and the name keep their left offset. Vertically they sit 2 pixels below
    // the top where the font's line fits the row; a taller fallback font is centred
    // like the other cells so that its glyphs are not cut off at the bottom.
    const QFontMetrics fm(opt.font);
    QRect r = option.rect.adjusted(offset.x(), 0, 0, 0);
    Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter;
    // With an offset of 2 in a row 20 high, a font 17 high fits (19) and goes to the top; one 19
    // high (21) is centred.
    if (fm.height() + offset.y() <= option.rect.height()) {
        r.setTop(r.top() + offset.y());
        align = Qt::AlignLeft | Qt::AlignTop;
    }
    painter->drawText(r, align | Qt::TextSingleLine, text);
    painter->restore();
}

} // namespace telvane
