#pragma once
// The browser desk's desk: the data module's settings and statements, the desk's
// database workers and caller index, and the relayed lines of the daemon on a UDP port
// of its own. It turns each line into events for the browsers (an incoming call's card,
// a broadcast, a hint that the call log changed) and answers the pages' data requests.
// Qt thread; the web server is reached through its thread-safe calls only.

#include "CallLogFeed.h"
#include "CallerIndex.h"
#include "Clock.h"
#include "UiSeam.h"
#include "WebServer.h"
#include "WebSettings.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QTimer;
class QUdpSocket;

namespace telvane {
class DeskDatabase;
class TDM1;
struct DbReply;
} // namespace telvane

namespace telvane::web {

class WebDesk : public QObject
{
    Q_OBJECT

public:
    // Datagrams longer than this are not a router's line: dropped.
    static constexpr int kMaxDatagram = 8192;
    // A card waits this long for the look-up before it shows without the customer.
    static constexpr int kAnswerMs = 600;
    static constexpr int kIndexMinutes = 5;
    // The same number again within this many seconds is the same call (the router and
    // the daemon's relay may repeat a line): one card.
    static constexpr int kRepeatSeconds = 3;
    static constexpr int kSearchRows = 100;
    // The call log is read again this long after a call's line (the daemon has written
    // its row before it relayed the line), once for lines that come together, and every
    // kLogMinutes besides (names changed on a desk, the next day's window).
    static constexpr int kLogDelayMs = 300;
    static constexpr int kLogMinutes = 1;
    // Numbers whose 相手先 is looked up in another form, per read of the log.
    static constexpr std::size_t kLogNamesMax = 500;

    WebDesk(std::string iniPath, WebSettings settings, WebServer& server,
            QObject* parent = nullptr);
    ~WebDesk() override;

    // Reads the desk's settings, starts the database workers and binds the UDP port.
    bool start(std::string& error);

    // A data request of a page (WebServer's DataHandler), on the Qt thread.
    void request(const std::string& path, const std::map<std::string, std::string>& query,
                 const std::string& user, DataReply reply);

    // Datagrams dropped because they did not come from the daemon.
    std::uint64_t foreignDropped() const { return m_foreign; }

private:
    class Ui;
    struct Card;

    void readDatagrams();
    void line(const std::string& bytes, const std::string& sender);
    void telIn(const std::string& telNo);
    void publishCard(const Card& card);
    void refreshIndex();
    void logRead(const CallLogRowsPtr& rows);
    void history(const std::map<std::string, std::string>& query, DataReply reply);
    void search(const std::map<std::string, std::string>& query, DataReply reply);
    bool fromDaemon(const QHostAddress& sender) const;

    std::string m_iniPath;
    WebSettings m_settings;
    WebServer& m_server;
    std::unique_ptr<Ui> m_ui;
    Clock m_clock;
    std::unique_ptr<TDM1> m_dm;
    std::unique_ptr<DeskDatabase> m_database;
    QUdpSocket* m_socket = nullptr;
    CallLogFeed* m_feed = nullptr;
    QTimer* m_logTimer = nullptr;
    std::string m_logJson; // the latest read as the pages get it
    std::uint64_t m_logGeneration = 0;
    std::vector<QHostAddress> m_daemon;
    std::shared_ptr<CallerIndex> m_index = std::make_shared<CallerIndex>();
    std::uint64_t m_indexRequest = 0;
    std::uint64_t m_nextCard = 1;
    std::string m_lastNumber;
    QElapsedTimer m_lastTime;
    std::uint64_t m_foreign = 0;
};

} // namespace telvane::web
