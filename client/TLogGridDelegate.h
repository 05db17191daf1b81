#pragma once
// Cell drawing of the call-log grid (LogGridDrawColumnCell): the direction sign of SR,
// the customer name for numbers registered only in another form, and the short date
// form of LogDate.

#include <QStyledItemDelegate>

#include <map>
#include <optional>
#include <string>

namespace telvane {

class DeskDatabase;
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

    // Names then come from the desk's Calls worker: a number not known yet shows gray
    // until its answer repaints the grid; after a re-read of the log a name known before
    // shows while it is asked again. nullptr: the number shows, gray.
    void SetDatabase(DeskDatabase* database) { m_database = database; }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    std::string fieldName(const QModelIndex& index) const;

    void ask(const std::string& normalized) const;

    TDM1& m_dm;
    DeskDatabase* m_database = nullptr;
    // Names found per normalised number, for one reading of the log: the grid repaints
    // far more often than the log changes. Each re-read of the log starts a new reading.
    struct Name
    {
        std::string name;     // CP932; empty: not registered
        bool failed = false;  // the look-up failed
        bool known = false;   // an answer came (in some reading)
        unsigned reading = 0; // the reading it was asked in
    };
    mutable std::map<std::string, Name> m_names;
    unsigned m_reading = 0;
};

} // namespace telvane
