#pragma once
// The mail memo: a call passed on to a colleague by mail, prepared from a call-log row
// and sent through the office's SMTP server (MailMessage.h).

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace telvane {

class ClientUi;
class TDM1;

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
    TFormSendMail(ClientUi& ui, TDM1& dm, QWidget* parent = nullptr);

    // Recipient, subject and body from the row.
    void Prepare(const MailCall& call);

    // The staff mail list: the address chosen from QEMailIchiran in the selection dialog
    // (TFormSelect), nullopt when nothing was chosen. Replaceable in tests.
    std::function<std::optional<std::string>()> chooseStaffMail;

    void btnSendClick();
    void btnMailClick();
    // The two phrase buttons: the phrase as a new line at the caret's row.
    void InsertPhrase(const QString& phrase);

protected:
    void showEvent(QShowEvent* event) override;

private:
    ClientUi& m_ui;
    TDM1& m_dm;
    QLineEdit* m_editToAddr = nullptr;
    QLineEdit* m_editSubject = nullptr;
    QPlainTextEdit* m_editor1 = nullptr;
    QToolButton* m_btnMail = nullptr;
};

// Sends one memo with the desk's mail settings (SMTP, Mail, Name): the busy cursor while
// it runs, the error box on failure. True once the server has taken the message.
bool SendMailMessage(ClientUi& ui, TDM1& dm, const std::string& recipient,
                     const std::string& subject, const std::string& body);

// The log date as the memo's Time line shows it ("2024/05/31 9:05:00"); a text that is
// not a date stays as it is.
QString MailLogDate(const std::string& logDate);

} // namespace telvane
