#pragma once
// Feeds the raw-text panel in bounded slices: a datagram of 8 KB of line breaks is 8,192
// lines, and laying them all out at once would hold the GUI thread for a long moment.
// Texts go in kFirstDelayMs after the first of them came, at most kSliceLines lines per
// turn of the event loop: a call's pop-up, shown in the turn its line came in, is painted
// before the main window repaints the panel. The panel keeps its newest lines only
// (maximumBlockCount), so waiting lines it would push straight out again are left out:
// what the panel shows in the end is the same as if every text had gone in at once.

#include <QObject>
#include <QString>

#include <deque>

class QPlainTextEdit;
class QTimer;

namespace telvane {

class TextPanelFeed : public QObject
{
    Q_OBJECT

public:
    static constexpr int kSliceLines = 256;
    static constexpr int kFirstDelayMs = 30;

    // The panel must outlive the feed (make the feed the panel's child).
    explicit TextPanelFeed(QPlainTextEdit* panel);

    // The text as one or more lines at the end of the panel.
    void Append(const QString& text);
    // Lines waiting for a later turn.
    int Waiting() const { return int(m_waiting.size()); }

private:
    void AppendSlice();

    QPlainTextEdit* m_panel;
    QTimer* m_timer;
    std::deque<QString> m_waiting;
};

} // namespace telvane
