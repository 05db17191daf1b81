#pragma once
// The mail memo's delivery off the GUI thread: one SMTP dialogue (SmtpSend) on a thread
// of its own, its result handed back to the GUI thread by the finished signal.

#include "MailMessage.h"

#include <QObject>

#include <atomic>
#include <memory>
#include <string>

namespace telvane {

class MailSender : public QObject
{
    Q_OBJECT

public:
    explicit MailSender(QObject* parent = nullptr);
    // Stops a dialogue still running, without waiting for it: its thread ends within
    // about a second and its result goes nowhere.
    ~MailSender() override;

    // Starts one dialogue; nothing happens while one is running.
    void Start(const std::string& server, const std::string& from, const std::string& to,
               const std::string& message, long timeoutSeconds);
    // Stops the running dialogue; finished then reports SmtpResult::Cancelled unless the
    // server had already taken the message.
    void Cancel();
    bool Busy() const { return m_busy; }

signals:
    void finished(const telvane::SmtpResult& result);

private:
    std::shared_ptr<std::atomic<bool>> m_cancel;
    bool m_busy = false;
};

} // namespace telvane
