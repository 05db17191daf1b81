#include "MailSender.h"

#include <QThread>

namespace telvane {

MailSender::MailSender(QObject* parent) : QObject(parent) {}

MailSender::~MailSender()
{
    Cancel();
}

void MailSender::Start(const std::string& server, const std::string& from, const std::string& to,
                       const std::string& message, long timeoutSeconds)
{
    if (m_busy)
        return;
    m_busy = true;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancel = cancel;
    auto result = std::make_shared<SmtpResult>();
    // The thread owns copies of everything it reads; the sender may be gone before it ends.
    QThread* thread = QThread::create(
        [=] { *result = SmtpSend(server, from, to, message, timeoutSeconds, cancel.get()); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Queued to this object's (the GUI) thread; dropped with this object.
    connect(thread, &QThread::finished, this, [this, result] {
        m_busy = false;
        m_cancel.reset();
        emit finished(*result);
    });
    thread->start();
}

void MailSender::Cancel()
{
    if (m_cancel)
        m_cancel->store(true);
}

} // namespace telvane
