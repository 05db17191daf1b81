#pragma once
// The mail memo: a call passed on to a colleague by mail, prepared from a call-log row
// and sent through the office's SMTP server (MailMessage.h). The sending runs in the
// background (MailSender): the desk goes on while the server answers, the memo shows
// the state with a button that stops it, and keeps everything typed on any failure.

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace telvane {

class ClientUi;
class DeskDatabase;
class MailSender;
class TDM1;
struct SmtpResult;

// The call-log row the memo is about (CP932 texts as the log holds them).
struct MailCall
{
    std::string JishaUserID;
    std::string TokuiNameS;
    std::string TokuiUserName;
    std::string LogDate;
    std::string TelNo;
};

class TFormSendMail : public QDialog
{
    Q_OBJECT

public:
    // database: the desk's workers, which look the staff member's address up; without
    // them it is read in place.
    TFormSendMail(ClientUi& ui, TDM1& dm, QWidget* parent = nullptr,
                  DeskDatabase* database = nullptr);

    // Recipient, subject and body from the row. With the desk's workers the recipient
    // arrives when the worker answers, unless one was typed meanwhile.
    void Prepare(const MailCall& call);

    // The staff mail list: the address chosen from QEMailIchiran in the selection dialog
    // (TFormSelect), nullopt when nothing was chosen. Replaceable in tests.
    std::function<std::optional<std::string>()> chooseStaffMail;

    // Checks the recipient and the subject, then starts the sending; the result comes
    // later (SendFinished). Nothing happens while a sending runs.
    void btnSendClick();
    // Stops the running sending (btnStop); the memo stays.
    void btnStopClick();
    bool Sending() const;
    // Seconds the server has to answer; tests shorten it.
    long MailTimeoutSeconds = 60;
    void btnMailClick();
    // The two phrase buttons: the phrase as a new line at the caret's row.
    void InsertPhrase(const QString& phrase);

    // Esc and the close button ask before the memo and its text are thrown away; a
    // sending still running is stopped.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SendFinished(const SmtpResult& result);
    void SetSending(bool sending, const QString& state);

    ClientUi& m_ui;
    TDM1& m_dm;
    DeskDatabase* m_database = nullptr;
    QLineEdit* m_editToAddr = nullptr;
    QLineEdit* m_editSubject = nullptr;
    QPlainTextEdit* m_editor1 = nullptr;
    QToolButton* m_btnMail = nullptr;
    QToolButton* m_btnSend = nullptr;
    QPushButton* m_btnStop = nullptr;
    QLabel* m_lblState = nullptr;
    MailSender* m_sender = nullptr;
};

// The message for a memo with the desk's mail settings (SMTP, Mail, Name), nullopt after
// the error box when the settings are missing or an address cannot be sent.
std::optional<std::string> PrepareMailMessage(ClientUi& ui, TDM1& dm, const std::string& recipient,
                                              const std::string& subject, const std::string& body);

// What the error box says about a failed sending: what happened, in the user's words.
QString MailFailureText(const SmtpResult& result, const std::string& server, long timeoutSeconds);

// Sends one memo and waits for the server: the busy cursor while it runs, the error box
// on failure; true once the server has taken the message. It blocks the calling thread:
// the memo window sends through MailSender instead.
bool SendMailMessage(ClientUi& ui, TDM1& dm, const std::string& recipient,
                     const std::string& subject, const std::string& body);

// The log date as the memo's Time line shows it ("2024/05/31 9:05:00"); a text that is
// not a date stays as it is.
QString MailLogDate(const std::string& logDate);

} // namespace telvane
