#pragma once
// Cell drawing of the call-log grid (LogGridDrawColumnCell): the direction sign of SR,
// the customer name for numbers registered only in another form, and the short date
// form of LogDate.

#include <QStyledItemDelegate>

#include <map>
#include <optional>
#include <string>

namespace telvane {

class TDM1;

class TLogGridDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    // The grid shows dm.QSyslog(); the delegate reads its rows and the look-ups.
    TLogGridDelegate(TDM1& dm, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

    // "yy/mm/dd hh:nn" of a stored time stamp ("YYYY-MM-DD hh:nn:ss..."); other texts
    // unchanged.
    static QString ShortLogDate(const std::string& stamp);

    // What the 相手先 cell shows for a row whose customer short name is empty: the text
    // and whether it is a found name (green) or not (gray). CP932 bytes.
    struct NameCell
    {
        std::string text;
        bool found = false;
    };
    NameCell FallbackName(const std::string& telNo) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    std::string fieldName(const QModelIndex& index) const;

    TDM1& m_dm;
    // Names found per normalised number, for one reading of the log: the grid repaints
    // far more often than the log changes. Emptied whenever the log is re-read.
    mutable std::map<std::string, std::string> m_names;
};

} // namespace telvane
