/*
 * Shows a message in a small fixed-size window and closes it when a countdown in seconds runs out.
 * ShowText fills the memo and shows the window; the first show event then loads the pop-up time
 * and starts the timer, and each timeout lowers the count and redraws the label. On a window that
 * has already started, ShowText restarts the count itself, because the show event does so just
 * once. The pop-up time and the pointer to the latest window are shared by all windows of the
 * process.
 */
#include "TSyslogMessage.h"

#include "Cp932Qt.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace telvane {
namespace {

constexpr int kClientWidth = 344;
constexpr int kClientHeight = 150;
constexpr int kPanelHeight = 41;
const QColor kMemoColour(255, 255, 221); // 14548991 as the settings write colours (BGR)

int g_pop = 20;
// A QPointer turns null when its window is destroyed, so Current() cannot return a dangling
// pointer.
QPointer<TSyslogMessage> g_current;

} // namespace

int TSyslogMessage::Pop()
{
    return g_pop;
}

void TSyslogMessage::SetPop(int seconds)
{
    g_pop = seconds;
}

TSyslogMessage* TSyslogMessage::Current()
{
    return g_current.data();
}

TSyslogMessage::TSyslogMessage(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("SyslogMessage"));
    // The close button and the timer both end in close(), which frees the window through this
    // attribute.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("メッセージ"));
    QFont f = font();
    f.setFamilies({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"),
                   QStringLiteral("Noto Sans CJK JP")});
    setFont(f);

    m_memo1 = new QPlainTextEdit(this);
    m_memo1->setObjectName(QStringLiteral("Memo1"));
    m_memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette pal = m_memo1->palette();
    pal.setColor(QPalette::Base, kMemoColour);
    m_memo1->setPalette(pal);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFixedHeight(kPanelHeight);

    m_bitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                                QStringLiteral("閉じる"), panel);
    m_bitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    m_bitBtn2 = new QPushButton(style()->standardIcon(QStyle::SP_MediaStop),
                                QStringLiteral("ストップ"), panel);
    m_bitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    m_lblCounter = new QLabel(QStringLiteral("00000"), panel);
    m_lblCounter->setObjectName(QStringLiteral("lblCounter"));
    m_lblCounter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(8, 4, 8, 4);
    row->addWidget(m_bitBtn1);
    row->addWidget(m_bitBtn2);
    row->addStretch(1);
    row->addWidget(m_lblCounter);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The memo takes the height the panel leaves: 150 - 41 = 109 pixels.
    column->addWidget(m_memo1, 1);
    column->addWidget(panel);

    setFixedSize(kClientWidth, kClientHeight);
    // Needs the fixed size set above, as size() is used for centring: on a 1920 x 1080 screen at
    // the origin the top left corner lands at (788, 465).
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r(QPoint(0, 0), size());
        r.moveCenter(screen->geometry().center());
        move(r.topLeft());
    }

    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(1000);
    connect(m_timer1, &QTimer::timeout, this, &TSyslogMessage::Timer1Timer);
    connect(m_bitBtn1, &QPushButton::clicked, this, &QWidget::close);
    // Stopping leaves the window open with its count frozen; a later ShowText starts the timer
    // again.
    connect(m_bitBtn2, &QPushButton::clicked, m_timer1, &QTimer::stop);
}

TSyslogMessage::~TSyslogMessage() = default;

void TSyslogMessage::ShowText(const std::string& sjisText)
{
    // Set on every call, so a reused window becomes the current one too.
    g_current = this;
    m_memo1->setPlainText(fromCp932(sjisText));
    if (m_started) {
        // A window taking a newer message (the receiver's bound on open windows) counts
        // that message's time afresh; it is on top already.
        m_remaining = Pop();
        ShowRemaining();
        // Starting a running timer begins a full second again, so the new count does not lose part
        // of its first second.
        m_timer1->start();
    }
    show();
}

void TSyslogMessage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The count starts once, at the first showing; hiding and showing again (a desktop
    // switch) does not restart it.
    if (m_started)
        return;
    m_started = true;
    m_remaining = Pop();
    ShowRemaining();
    m_timer1->start();
}

void TSyslogMessage::Timer1Timer()
{
    // With 20 the label shows 20 at once and 1 after 19 timeouts; the 20th closes the window, so
    // it stays for 20 seconds.
    if (m_remaining == 1) {
        close();
        return;
    }
    --m_remaining;
    ShowRemaining();
    repaint();
}

void TSyslogMessage::ShowRemaining()
{
    m_lblCounter->setText(QString::number(m_remaining));
}

} // namespace telvane
