// The broadcast message window: one per received "Speak:" line, always on top, counting
// down from the pop-up time and closing itself unless the user stops the count.
#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace telvane {

class TSyslogMessage : public QWidget
{
    Q_OBJECT

public:
    // A top-level tool window; it frees itself when it closes (whoever keeps a pointer
    // to it holds a QPointer). `parent` is only for the rare owner that is a widget.
    explicit TSyslogMessage(QWidget* parent = nullptr);
    ~TSyslogMessage() override;

    // Fills the memo with `sjisText` (Shift_JIS bytes, line breaks as CR LF) as plain
    // text and shows the window without waiting for it. Called again on a shown window,
    // it replaces the text and starts the count again.
    void ShowText(const std::string& sjisText);

    // Seconds still to go before the window closes by itself.
    int Remaining() const { return m_remaining; }

    // The pop-up time in seconds, read by each window when it is shown. The desk's data
    // module sets it from its settings once it has read them; 20 until then. Zero or
    // below: the window never closes by itself and its counter runs negative.
    static int Pop();
    static void SetPop(int seconds);

    // The window opened last, while it is still open.
    static TSyslogMessage* Current();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Timer1Timer();
    void ShowRemaining();

    QPlainTextEdit* m_memo1 = nullptr;
    QPushButton* m_bitBtn1 = nullptr;
    QPushButton* m_bitBtn2 = nullptr;
    QLabel* m_lblCounter = nullptr;
    QTimer* m_timer1 = nullptr;
    int m_remaining = 0;
    bool m_started = false;
};

} // namespace telvane
