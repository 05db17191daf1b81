/*
 * Queues text lines and moves them into the panel by a single-shot timer, which AppendSlice starts
 * again while lines remain: 600 lines go in as 256, 256 and 88.
 */
#include "TextPanelFeed.h"

#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>

namespace telvane {

TextPanelFeed::TextPanelFeed(QPlainTextEdit* panel)
    : QObject(panel), m_panel(panel), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &TextPanelFeed::AppendSlice);
}

void TextPanelFeed::Append(const QString& text)
{
    // Only an idle feed starts the delay; restarting it for each text would let a steady stream
    // postpone the output.
    const bool first = m_waiting.empty() && !m_timer->isActive();
    for (const QString& line : text.split(QLatin1Char('\n')))
        m_waiting.push_back(line);
    // Zero means the panel has no limit, so nothing is dropped.
    const int keep = m_panel->maximumBlockCount();
    while (keep > 0 && m_waiting.size() > std::size_t(keep))
        m_waiting.pop_front();
    if (first)
        m_timer->start(kFirstDelayMs);
}

void TextPanelFeed::AppendSlice()
{
    QStringList slice;
    while (!m_waiting.empty() && slice.size() < kSliceLines) {
        slice.append(std::move(m_waiting.front()));
        m_waiting.pop_front();
    }
    if (!slice.isEmpty())
        m_panel->appendPlainText(slice.join(QLatin1Char('\n')));
    if (!m_waiting.empty())
        m_timer->start(0);
}

} // namespace telvane
