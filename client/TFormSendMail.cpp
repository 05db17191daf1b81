/*
 * Turns one call-log row into an editable mail memo and sends it. Prepare fills the fields,
 * btnSendClick checks them, PrepareMailMessage combines them with the desk's mail settings, and
 * MailSender takes the result; its finished signal brings the outcome to SendFinished. SetSending
 * switches the window between editing and sending. Prepare has to run before the window is shown,
 * because showEvent moves the caret up from the body's last line. SendMailMessage is the waiting
 * way through the same message building and error texts.
 */
#include "TFormSendMail.h"

#include "ClientUi.h"
#include "Cp932Qt.h"
#include "DbStep.h"
#include "DeskDatabase.h"
#include "Desktop.h"
#include "MailMessage.h"
#include "MailSender.h"
#include "TDM1.h"
#include "TFormSelect.h"
#include "TRulerEdit.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace telvane {
namespace {

const QString kCallBack = QStringLiteral("折返し電話お願いします。");
const QString kUrgent = QStringLiteral("至急電話お願いします。");

// Mail and web addresses in the body show in blue.
class AddressHighlighter : public QSyntaxHighlighter
{
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

protected:
    void highlightBlock(const QString& text) override
    {
        static const QRegularExpression address(
            QStringLiteral(R"([\w.+-]+@[\w-]+(\.[\w-]+)+|(https?|ftp)://\S+|www\.\S+)"));
        QTextCharFormat blue;
        blue.setForeground(Qt::blue);
        for (auto it = address.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), blue);
        }
    }
};

// The busy cursor for as long as the sending runs, whichever way it ends.
struct BusyCursor
{
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    // Qt stacks override cursors, so a copy would restore a second time and take away a cursor set
    // elsewhere.
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

// Takes the first format that fits the whole text; fromString accepts no leftover characters, so a
// text with a fraction falls through to the second format. "20240531090500" matches the last one
// and gives "2024/05/31 9:05:00", the hour without a leading zero.
QString MailLogDate(const std::string& logDate)
{
    const QString text = QString::fromLatin1(logDate).trimmed();
    for (const char* format : {"yyyy-MM-dd hh:mm:ss", "yyyy-MM-dd hh:mm:ss.zzz",
                               "yyyy/MM/dd hh:mm:ss", "yyyyMMddhhmmss"}) {
        // A fresh copy for each format, so the cut below does not reach the formats tried later.
        // 23 is the length of the format with milliseconds: "2024-05-31 09:05:00.1234" loses its
        // last digit and then parses.
        QString candidate = text;
        if (QLatin1String(format) == QLatin1String("yyyy-MM-dd hh:mm:ss.zzz") &&
            candidate.size() > 23)
            candidate.truncate(23); // Firebird's ten-thousandths
        const QDateTime dt = QDateTime::fromString(candidate, QLatin1String(format));
        if (dt.isValid())
            return dt.toString(QStringLiteral("yyyy/MM/dd H:mm:ss"));
    }
    // Starts again from the untrimmed bytes as CP932, because the Latin-1 text used for parsing
    // would garble Japanese characters.
    return fromCp932(logDate);
}

TFormSendMail::TFormSendMail(ClientUi& ui, TDM1& dm, QWidget* parent, DeskDatabase* database)
    : QDialog(parent), m_ui(ui), m_dm(dm), m_database(database)
{
    setObjectName(QStringLiteral("FormSendMail"));
    setWindowTitle(QStringLiteral("メール送信"));
    setFont(PGothicFont(12));
    resize(512, 383);

    QStyle* s = style();
    auto* bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("ToolBar1"));
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setIconSize(QSize(16, 16));
    auto button = [&](const char* name, const QString& caption, QStyle::StandardPixmap icon) {
        auto* b = new QToolButton(bar);
        b->setObjectName(QLatin1String(name));
        b->setText(caption);
        b->setIcon(s->standardIcon(icon));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        bar->addWidget(b);
        return b;
    };
    auto* btnSend = button("btnSend", QStringLiteral("  送信  "), QStyle::SP_DialogYesButton);
    m_btnSend = btnSend;
    auto* btnCansel = button("btnCansel", QStringLiteral("中止"), QStyle::SP_DialogCancelButton);
    bar->addSeparator();
    auto* phrases = new QLabel(QStringLiteral(" 定型文 "), bar);
    bar->addWidget(phrases);
    auto* btnCallBack =
        button("btnCallBack", QStringLiteral("折返し・・・"), QStyle::SP_FileDialogDetailedView);
    btnCallBack->setToolTip(kCallBack);
    auto* btnUrgent =
        button("btnUrgent", QStringLiteral("至急・・・"), QStyle::SP_MessageBoxWarning);
    // The sending's state, under the body: a tool bar too narrow for it would fold it away.
    auto* status = new QWidget(this);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(6, 2, 6, 2);
    m_lblState = new QLabel(status);
    m_lblState->setObjectName(QStringLiteral("lblState"));
    m_lblState->setTextFormat(Qt::PlainText);
    statusRow->addWidget(m_lblState, 1);
    m_btnStop = new QPushButton(s->standardIcon(QStyle::SP_BrowserStop), QStringLiteral("送信中止"),
                                status);
    m_btnStop->setObjectName(QStringLiteral("btnStop"));
    // Push buttons in a dialog are auto-default; without this, Enter in one of the fields could
    // press the button and stop a running sending.
    m_btnStop->setAutoDefault(false);
    m_btnStop->setVisible(false);
    statusRow->addWidget(m_btnStop);
    m_sender = new MailSender(this);

    auto* panel = new QWidget(this);
    auto* g = new QGridLayout(panel);
    g->setContentsMargins(6, 4, 6, 4);
    g->setVerticalSpacing(4);
    g->addWidget(new QLabel(QStringLiteral("宛先")), 0, 0);
    m_editToAddr = new QLineEdit;
    m_editToAddr->setObjectName(QStringLiteral("EditToAddr"));
    m_editToAddr->setInputMethodHints(Qt::ImhPreferLatin | Qt::ImhEmailCharactersOnly);
    g->addWidget(m_editToAddr, 0, 1);
    m_btnMail = new QToolButton;
    m_btnMail->setObjectName(QStringLiteral("btnMail"));
    m_btnMail->setText(QStringLiteral("▼"));
    m_btnMail->setToolTip(QStringLiteral("担当者のメール一覧"));
    g->addWidget(m_btnMail, 0, 2);
    g->addWidget(new QLabel(QStringLiteral("件名")), 1, 0);
    m_editSubject = new QLineEdit;
    m_editSubject->setObjectName(QStringLiteral("EditSubject"));
    m_editSubject->setInputMethodHints(Qt::ImhNone);
    g->addWidget(m_editSubject, 1, 1, 1, 2);

    m_editor1 = new TRulerEdit(this);
    m_editor1->setObjectName(QStringLiteral("Editor1"));
    m_editor1->setFont(GothicFont(12));
    m_editor1->setTabChangesFocus(false);
    new AddressHighlighter(m_editor1->document());

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(bar);
    v->addWidget(panel);
    v->addWidget(m_editor1, 1);
    v->addWidget(status);

    connect(btnSend, &QToolButton::clicked, this, &TFormSendMail::btnSendClick);
    // "中止" closes without a question, as it always did; Esc and the close button ask.
    connect(btnCansel, &QToolButton::clicked, this, [this] {
        // Goes to done() and so past reject(), which would ask. The sending is cancelled first, so
        // that it does not go on behind a closed window.
        m_sender->Cancel();
        done(QDialog::Rejected);
    });
    connect(m_btnStop, &QPushButton::clicked, this, &TFormSendMail::btnStopClick);
    connect(m_sender, &MailSender::finished, this, &TFormSendMail::SendFinished);
    connect(btnCallBack, &QToolButton::clicked, this, [this] { InsertPhrase(kCallBack); });
    connect(btnUrgent, &QToolButton::clicked, this, [this] { InsertPhrase(kUrgent); });
    connect(m_btnMail, &QToolButton::clicked, this, &TFormSendMail::btnMailClick);

    // The default chooser. Its two empty results differ: nullopt means nothing was chosen and
    // leaves the recipient alone, while a chosen row without an EMailAddress column gives an empty
    // string, which btnMailClick writes into the field and so clears it.
    chooseStaffMail = [this]() -> std::optional<std::string> {
        const std::optional<ChosenRow> row = RunSelection(m_dm, m_dm.QEMailIchiran(), this);
        if (!row)
            return std::nullopt;
        const auto it = row->find("EMailAddress");
        return it == row->end() ? std::string() : it->second;
    };
}

// The address lookup is submitted here and answered later through the callback, so subject and
// body are ready without waiting for the database. The body has to end with the Time line, since
// showEvent places the caret by counting up from it.
void TFormSendMail::Prepare(const MailCall& call)
{
    // The staff member's address comes from the desk's Calls worker; without it (or
    // without a staff member) the user fills the recipient in.
    if (!call.JishaUserID.empty() && m_database) {
        DbRequest request;
        request.statements.push_back(
            {TDM1::UserEmail2Sql(), {{"UserID", db::Value::text(call.JishaUserID)}}});
        // userId is captured by value, because call belongs to the caller and may be gone when the
        // reply comes.
        m_database->submit(DeskDatabase::Lane::Calls, std::move(request), this,
                           [this, userId = call.JishaUserID](DbReply& reply) {
                               if (!reply.ok) {
                                   // No database: the user fills the recipient in.
                                   qWarning("FormSendMail: no staff address for %s: %s",
                                            userId.c_str(), reply.error.c_str());
                                   return;
                               }
                               // One statement was submitted, so the last result is its result.
                               // The address is set if a row came back, the recipient is still
                               // empty and no sending has begun; otherwise it could replace an
                               // address the user entered meanwhile.
                               const db::RowSet& rs = reply.results.back();
                               if (rs.empty() || !m_editToAddr->text().isEmpty() || Sending())
                                   return;
                               m_editToAddr->setText(fromCp932(rs.at(0, "EmailAddress2").bytes));
                           });
    }
    m_editToAddr->clear();
    m_editSubject->setText(call.TokuiNameS.empty()
                               ? QStringLiteral("連絡")
                               : fromCp932(call.TokuiNameS) + QStringLiteral("から電話"));
    QString body;
    // MailKubun 0 is the first entry of the settings dialog's list, the one that includes the
    // contact. With a contact "A" the body is "Aから", an empty line and the Time line; without one
    // it starts with the empty line.
    if (m_dm.settings().MailKubun == 0 && !call.TokuiUserName.empty())
        body += fromCp932(call.TokuiUserName) + QStringLiteral("から\n");
    body += QStringLiteral("\nTime:") + MailLogDate(call.LogDate) + QStringLiteral("  TEL:") +
            fromCp932(call.TelNo);
    m_editor1->setPlainText(body);
    m_editor1->moveCursor(QTextCursor::End);
}

void TFormSendMail::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_editor1->setFocus();
    // Two lines up from the Time line: the caret lands where the message goes.
    m_editor1->moveCursor(QTextCursor::Up);
    // Without the contact line there is just one line above the Time line; this second step then
    // has nowhere to go and the caret stays in the empty first line.
    m_editor1->moveCursor(QTextCursor::Up);
}

// Inserts at the start of the caret's line and pushes that line down. In a line "abc" the phrase
// takes its place, "abc" follows below and the caret stands before it, so a second phrase lands
// between the two.
void TFormSendMail::InsertPhrase(const QString& phrase)
{
    QTextCursor cursor = m_editor1->textCursor();
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.insertText(phrase + QLatin1Char('\n'));
    m_editor1->setTextCursor(cursor);
}

void TFormSendMail::btnMailClick()
{
    if (!chooseStaffMail)
        return;
    std::optional<std::string> address;
    try {
        address = chooseStaffMail();
    } catch (const StepCancelled&) {
        return; // the list's read was cancelled
    } catch (const std::exception& e) {
        m_ui.showError(fromCp932(e.what()));
        return;
    }
    if (address)
        m_editToAddr->setText(fromCp932(*address));
}

// Checks the recipient, then the subject, then builds the message, and locks the fields last; a
// refusal at an earlier step therefore leaves the memo editable.
void TFormSendMail::btnSendClick()
{
    if (m_sender->Busy())
        return;
    const QString to = m_editToAddr->text().trimmed();
    // An address that cannot go into the envelope as it stands (line breaks, blanks,
    // several addresses) is refused like a missing one.
    if (to.isEmpty() || !to.contains(QLatin1Char('@')) || !IsPlainAddress(toCp932(to))) {
        m_ui.messageBox(QStringLiteral("確認"), QStringLiteral("宛先が指定を指定して下さい。"),
                        UiSeam::Icon::Warning);
        m_editToAddr->clear();
        m_editToAddr->setFocus();
        return;
    }
    if (m_editSubject->text().isEmpty() &&
        !m_ui.askYesNo(QStringLiteral("確認"),
                       QStringLiteral("件名が入力されていません。\n送信しますか？"),
                       UiSeam::Icon::Warning, true)) {
        m_editSubject->setFocus();
        return;
    }
    QString body = m_editor1->toPlainText();
    // toPlainText separates lines with a bare line feed, while mail text needs CRLF line ends.
    body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    const std::string recipient = toCp932(to);
    const std::optional<std::string> message =
        PrepareMailMessage(m_ui, m_dm, recipient, toCp932(m_editSubject->text()), toCp932(body));
    if (!message)
        return; // the memo stays, with everything typed, for another try
    const TDM1Settings& s = m_dm.settings();
    // Set before Start, so that the state SendFinished writes comes after this one however soon
    // the result arrives.
    SetSending(true, QStringLiteral("送信中…"));
    m_sender->Start(s.SMTP, s.Mail, recipient, *message, MailTimeoutSeconds);
}

void TFormSendMail::btnStopClick()
{
    // The fields are not unlocked here. SendFinished does that with the outcome, which may be
    // Cancelled or, when the whole message had already gone out, Unconfirmed.
    m_sender->Cancel();
    m_lblState->setText(QStringLiteral("中止しています…"));
}

bool TFormSendMail::Sending() const
{
    return m_sender->Busy();
}

// Keeps the state text, the stop button and the locks in step. The fields become read-only rather
// than disabled, so their text can still be selected and copied. SendFinished calls this with
// false on every path, which ends the lock set by btnSendClick.
void TFormSendMail::SetSending(bool sending, const QString& state)
{
    m_lblState->setText(state);
    m_btnStop->setVisible(sending);
    m_btnSend->setEnabled(!sending);
    m_btnMail->setEnabled(!sending);
    m_editToAddr->setReadOnly(sending);
    m_editSubject->setReadOnly(sending);
    m_editor1->setReadOnly(sending);
    if (sending)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// Unlocks the memo first, then tells the user. Sent alone closes the window. A stop gets the state
// text without a box, Unconfirmed a warning, because sending again could deliver the mail twice,
// and the remaining kinds an error box.
void TFormSendMail::SendFinished(const SmtpResult& result)
{
    if (result.kind == SmtpResult::Sent) {
        SetSending(false, QStringLiteral("送信しました。"));
        m_ui.messageBox(QString(), QStringLiteral("送信完了"), UiSeam::Icon::None);
        accept();
        return;
    }
    if (result.kind == SmtpResult::Cancelled) {
        SetSending(false, QStringLiteral("送信を中止しました。"));
        return;
    }
    if (result.kind == SmtpResult::Unconfirmed) {
        // Stopped or failed after the whole message went out: the memo stays for the
        // user to decide, told that it may have arrived.
        SetSending(false, QStringLiteral("送信されたかどうか分かりません。"));
        qWarning("FormSendMail: %s: %s", m_dm.settings().SMTP.c_str(), result.detail.c_str());
        m_ui.messageBox(QStringLiteral("確認"),
                        MailFailureText(result, m_dm.settings().SMTP, MailTimeoutSeconds),
                        UiSeam::Icon::Warning);
        return;
    }
    SetSending(false, QStringLiteral("送信できませんでした。"));
    qWarning("FormSendMail: %s: %s", m_dm.settings().SMTP.c_str(), result.detail.c_str());
    m_ui.messageBox(QStringLiteral("エラー"),
                    MailFailureText(result, m_dm.settings().SMTP, MailTimeoutSeconds),
                    UiSeam::Icon::Error);
}

// Returning without calling QDialog::reject keeps the window open. A running sending goes on while
// the question is shown and is cancelled after a yes.
void TFormSendMail::reject()
{
    if (!m_ui.confirm(QStringLiteral("確認"), QStringLiteral("中止します。よろしいですか？"),
                      UiSeam::Icon::Warning, true))
        return;
    m_sender->Cancel();
    QDialog::reject();
}

std::optional<std::string> PrepareMailMessage(ClientUi& ui, TDM1& dm, const std::string& recipient,
                                              const std::string& subject, const std::string& body)
{
    const TDM1Settings& s = dm.settings();
    if (s.SMTP.empty() || s.Mail.empty()) {
        ui.messageBox(QStringLiteral("エラー"), QStringLiteral("EMail送信の設定をしてください。"),
                      UiSeam::Icon::Error);
        return std::nullopt;
    }
    MailParts parts;
    parts.fromName = s.Name;
    parts.fromAddress = s.Mail;
    parts.to = recipient;
    parts.subject = subject;
    parts.body = body;
    parts.date = dm.clock().now();
    std::optional<std::string> message = BuildMailMessage(parts);
    // BuildMailMessage does not tell which address it refused. The sender is checked again here:
    // if it is plain, the box names the recipient, otherwise the sender's address.
    if (!message) {
        ui.messageBox(
            QStringLiteral("エラー"),
            IsPlainAddress(s.Mail)
                ? QStringLiteral("送信に失敗しました。宛先のアドレス「%1」は使えません。")
                      .arg(fromCp932(recipient))
                : QStringLiteral(
                      "送信に失敗しました。差出人のアドレス（設定の「%1」）は使えません。")
                      .arg(fromCp932(s.Mail)),
            UiSeam::Icon::Error);
    }
    return message;
}

// Sent and Cancelled give an empty text. The switch has no default, which lets a compiler warn
// when a new kind is left out.
QString MailFailureText(const SmtpResult& r, const std::string& server, long timeoutSeconds)
{
    const QString host = fromCp932(server);
    const QString answer = fromCp932(r.serverAnswer);
    switch (r.kind) {
    case SmtpResult::Sent:
    case SmtpResult::Cancelled:
        return {};
    case SmtpResult::NotConnected:
        return QStringLiteral(
                   "送信に失敗しました。メールサーバー %1 に接続できませんでした。\n(%2)")
            .arg(host, QString::fromLocal8Bit(r.detail));
    case SmtpResult::NoAnswer:
        return QStringLiteral(
                   "送信に失敗しました。メールサーバー %1 から %2 秒以内に応答がありませんでした。")
            .arg(host)
            .arg(timeoutSeconds);
    case SmtpResult::AddressRefused:
        return QStringLiteral(
                   "送信に失敗しました。アドレスがサーバーに拒否されました。サーバーの応答：\n") +
               answer;
    case SmtpResult::Refused:
        return QStringLiteral("送信に失敗しました。サーバーの応答：\n") + answer;
    case SmtpResult::ConnectionLost:
        return QStringLiteral(
                   "送信に失敗しました。送信の途中でメールサーバー %1 との接続が切れました。")
            .arg(host);
    case SmtpResult::Unconfirmed:
        return QStringLiteral("メールサーバー %1 へ本文を送り終えた後、受け付けの応答を"
                              "受け取れませんでした。メールは送信された可能性があります。"
                              "送り直す前に宛先に確認してください。")
            .arg(host);
    }
    return {};
}

bool SendMailMessage(ClientUi& ui, TDM1& dm, const std::string& recipient,
                     const std::string& subject, const std::string& body)
{
    const BusyCursor busy;
    const std::optional<std::string> message = PrepareMailMessage(ui, dm, recipient, subject, body);
    if (!message)
        return false;
    const TDM1Settings& s = dm.settings();
    // One value for the wait and for the error text, so the seconds named to the user are the
    // limit that applied.
    const long timeout = 60;
    const SmtpResult r = SmtpSend(s.SMTP, s.Mail, recipient, *message, timeout);
    if (r.kind == SmtpResult::Sent)
        return true;
    qWarning("FormSendMail: %s: %s", s.SMTP.c_str(), r.detail.c_str());
    ui.messageBox(QStringLiteral("エラー"), MailFailureText(r, s.SMTP, timeout),
                  UiSeam::Icon::Error);
    return false;
}

} // namespace telvane
