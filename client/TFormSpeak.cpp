/*
 * Builds a broadcast text, turns it into a single "Speak:" datagram and sends it over UDP.
 * ShowSpeak reads the address and runs the window. Phrases and signature lines reach the memo
 * through appendLine, and each change of the text refreshes the byte counter. The counter and the
 * send button both take their bytes from Datagram(), so the size shown is the size that is tested
 * and sent. SendSpeakDatagram depends on no window state, so a slow name look-up can finish after
 * the dialog has closed.
 */
#include "TFormSpeak.h"

#include "Cp932Qt.h"
#include "Desktop.h"
#include "IniFile.h"
#include "TDM1.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QHostInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QUdpSocket>
#include <QVBoxLayout>

namespace telvane {

// Scans bytes, not characters. That works for CP932 because the second byte of a double-byte
// character is 0x40 or higher and so cannot be mistaken for CR or LF. Only the pair CR LF becomes
// "<br>"; a lone CR or LF is copied as it is. Example: "A", CR LF, "B" gives "Speak:A<br>B", 12
// bytes.
std::string SpeakDatagram(std::string_view sjisText)
{
    std::string out = "Speak:";
    out.reserve(out.size() + sjisText.size());
    for (std::size_t i = 0; i < sjisText.size(); ++i) {
        if (sjisText[i] == '\r' && i + 1 < sjisText.size() && sjisText[i + 1] == '\n') {
            out += "<br>";
            // Steps over the LF of the pair; the loop's own increment has only passed the CR.
            ++i;
        } else {
            out += sjisText[i];
        }
    }
    return out;
}

void SendSpeakDatagram(const QString& host, quint16 port, std::string datagram)
{
    // Holds its own copies of host, port and bytes, because the look-up may call it after this
    // function has returned.
    auto send = [host, port, datagram = std::move(datagram)](const QHostAddress& address) {
        if (address.isNull()) {
            qWarning("FormSpeak: broadcast address %s not found", qPrintable(host));
            return;
        }
        QUdpSocket socket;
        if (socket.writeDatagram(datagram.data(), qint64(datagram.size()), address, port) < 0)
            qWarning("FormSpeak: broadcast to %s not sent: %s", qPrintable(host),
                     qPrintable(socket.errorString()));
    };
    // QHostAddress parses only numeric addresses and stays null for a host name, so an IP address
    // is sent at once and a name goes on to the look-up.
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        send(literal);
        return;
    }
    // The answer may come long after the composer has closed: the context object is the
    // application, which outlives every look-up.
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [send](const QHostInfo& info) {
        // Takes the first IPv4 address. A failed look-up, or a host with IPv6 addresses only,
        // leaves this null, and send then logs a warning and sends nothing.
        QHostAddress address;
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                address = a;
                break;
            }
        }
        send(address);
    });
}

TFormSpeak::TFormSpeak(TDM1& dm, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), m_dm(dm)
{
    setObjectName(QStringLiteral("FormSpeak"));
    setWindowTitle(QStringLiteral("一斉同報"));
    setFont(PGothicFont(12));
    resize(338, 162);

    m_memo1 = new QPlainTextEdit(this);
    m_memo1->setObjectName(QStringLiteral("Memo1"));
    m_memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_memo1->setInputMethodHints(Qt::ImhNone);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFixedHeight(72);
    auto* label = new QLabel(QStringLiteral("定型文"), panel);
    m_cb1 = new QComboBox(panel);
    m_cb1->setObjectName(QStringLiteral("cb1"));
    m_cb1->addItems({QStringLiteral("後で替わってください。"),
                     QStringLiteral("後でかけ直すと伝えてください。")});
    // Nothing chosen at first: choosing the first phrase is a change like any other.
    m_cb1->setCurrentIndex(-1);
    m_cb1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_cb1->setMinimumContentsLength(10);

    QStyle* s = style();
    m_btnSign = new QPushButton(QStringLiteral("サイン"), panel);
    m_btnSign->setObjectName(QStringLiteral("btnSign"));
    m_btnSend =
        new QPushButton(s->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("送信"), panel);
    m_btnSend->setObjectName(QStringLiteral("btnSend"));
    m_bitBtn2 = new QPushButton(s->standardIcon(QStyle::SP_DialogCancelButton),
                                QStringLiteral("中止"), panel);
    m_bitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    // Buttons in a QDialog are auto-default unless told otherwise; without this, Enter pressed in
    // the phrase list could trigger one of them.
    for (QPushButton* b : {m_btnSign, m_btnSend, m_bitBtn2})
        b->setAutoDefault(false);
    m_lblBytes = new QLabel(panel);
    m_lblBytes->setObjectName(QStringLiteral("lblBytes"));
    m_lblBytes->setTextFormat(Qt::PlainText);

    auto* phrases = new QVBoxLayout;
    phrases->addWidget(label);
    phrases->addWidget(m_cb1);
    phrases->addWidget(m_lblBytes);
    phrases->addStretch();
    auto* buttons = new QVBoxLayout;
    auto* row = new QHBoxLayout;
    row->addWidget(m_btnSign);
    buttons->addLayout(row);
    auto* row2 = new QHBoxLayout;
    row2->addWidget(m_btnSend);
    row2->addWidget(m_bitBtn2);
    buttons->addLayout(row2);
    auto* h = new QHBoxLayout(panel);
    h->setContentsMargins(4, 4, 4, 4);
    h->addLayout(phrases, 1);
    h->addLayout(buttons);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(m_memo1, 1);
    v->addWidget(panel);

    // Connected only after the list is filled: adding items to an empty combo box selects the
    // first, which would otherwise put that phrase into the memo.
    connect(m_cb1, &QComboBox::currentIndexChanged, this, &TFormSpeak::cb1Change);
    connect(m_memo1, &QPlainTextEdit::textChanged, this, &TFormSpeak::UpdateByteCount);
    // The memo has not changed yet, so the counter is filled by hand. An empty message already
    // counts 6 bytes, the "Speak:" prefix.
    UpdateByteCount();
    connect(m_btnSign, &QPushButton::clicked, this, &TFormSpeak::btnSignClick);
    connect(m_btnSend, &QPushButton::clicked, this, &TFormSpeak::btnSendClick);
    connect(m_bitBtn2, &QPushButton::clicked, this, &TFormSpeak::BitBtn2Click);
}

void TFormSpeak::ShowSpeak(const std::string& firstPhrase)
{
    SpeakAddress = IniFile(m_dm.iniPath()).readString("General", "Speak");
    if (SpeakAddress.empty()) {
        m_dm.ui().messageBox(QStringLiteral("警告"),
                             QStringLiteral("同報アドレスが設定されていません。"
                                            "「設定」画面を開いて正しくセットしてください。"),
                             UiSeam::Icon::Warning);
        return;
    }
    if (!firstPhrase.empty()) {
        // Inserting above a chosen phrase shifts the current index and would signal a change,
        // making cb1Change append a phrase nobody picked.
        const QSignalBlocker quiet(m_cb1);
        m_cb1->insertItem(0, fromCp932(firstPhrase));
        m_cb1->setCurrentIndex(-1);
    }
    m_memo1->setFocus();
    // Centred on the screen, not over the opener: from a pop-up at the screen's edge the
    // window would land on top of the pop-ups.
    CentreOnScreen(*this);
    exec();
}

void TFormSpeak::keyPressEvent(QKeyEvent* event)
{
    // Esc is the cancel button: it asks before the message is thrown away.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        BitBtn2Click();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The text ends with a line break afterwards, so the next call starts on a fresh line: "abc" plus
// "X" gives "abc", "X" and an empty last line. setPlainText puts the cursor back at the start,
// hence the move to the end.
void TFormSpeak::appendLine(const QString& line)
{
    // A new last line, whether or not the text already ends with a line break.
    QString text = m_memo1->toPlainText();
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    m_memo1->setPlainText(text + line + QLatin1Char('\n'));
    m_memo1->moveCursor(QTextCursor::End);
}

void TFormSpeak::cb1Change(int index)
{
    // The index is -1 when the selection is cleared; there is no phrase to add then.
    if (index >= 0)
        appendLine(m_cb1->itemText(index));
}

void TFormSpeak::btnSignClick()
{
    appendLine(QStringLiteral(" ------"));
    appendLine(m_dm.clock().now().toString(QStringLiteral("yy/MM/dd hh:mm")) +
               QStringLiteral(" from ") + fromCp932(m_dm.settings().Name));
}

// The memo separates lines with LF alone, while SpeakDatagram recognises only CR LF, so the breaks
// are widened before the conversion to CP932.
std::string TFormSpeak::Datagram() const
{
    QString text = m_memo1->toPlainText();
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return SpeakDatagram(toCp932(text));
}

void TFormSpeak::UpdateByteCount()
{
    const std::size_t size = Datagram().size();
    m_lblBytes->setText(QStringLiteral("%1 / %2 バイト").arg(size).arg(kSpeakDatagramMax));
    QPalette p = m_lblBytes->palette();
    // Exactly 8192 bytes still counts as fitting; 8193 turns the label red. The normal colour
    // comes from the dialog's palette, since the label's own may still hold the red.
    p.setColor(QPalette::WindowText,
               size > kSpeakDatagramMax ? QColor(Qt::red) : palette().color(QPalette::WindowText));
    m_lblBytes->setPalette(p);
}

void TFormSpeak::btnSendClick()
{
    const std::string datagram = Datagram();
    if (datagram.size() > kSpeakDatagramMax) {
        // The daemon would drop it: say so and keep the text for shortening.
        m_dm.ui().messageBox(
            QStringLiteral("確認"),
            QStringLiteral("メッセージが長すぎるため送信できません。\n"
                           "1回の同報で送れるのは %1 バイトまでです（現在 %2 バイト）。")
                .arg(kSpeakDatagramMax)
                .arg(datagram.size()),
            UiSeam::Icon::Warning);
        m_memo1->setFocus();
        return;
    }
    // Nothing is reported either way: the window closes as after a sent message.
    SendSpeakDatagram(fromCp932(SpeakAddress).trimmed(), SpeakPort, datagram);
    accept();
}

void TFormSpeak::BitBtn2Click()
{
    // Declining leaves the window open with its text untouched.
    if (m_dm.ui().confirm(QStringLiteral("確認"), QStringLiteral("中止します。よろしいですか？"),
                          UiSeam::Icon::Warning, true))
        reject();
}

} // namespace telvane
