/*
 * Takes the daemon's lines from a UDP socket and turns them into JSON events for the browsers, and
 * answers their log, history and search requests. An incoming call becomes a card, filled at once
 * from the caller index in memory if the number is there and corrected when the database answers.
 * Lines about calls also schedule a new read of the call log; its result is kept as finished JSON,
 * and browsers are told only its generation. Texts travel inside as CP932 and become UTF-8 where
 * JSON is built. start must have succeeded before history or search requests arrive, since both
 * use the data module and the database unchecked.
 */
#include "WebDesk.h"

#include "CallReport.h"
#include "CallerLookUp.h"
#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "HistorySql.h"
#include "Json.h"
#include "LikePattern.h"
#include "ShortLogDate.h"
#include "TDM1.h"
#include "TelNoRules.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QtDebug>

#include <set>
#include <utility>

namespace telvane::web {

namespace {

std::string utf8(std::string_view cp932)
{
    return fromCp932(cp932).toStdString();
}

std::string cp932(const std::string& utf8Text)
{
    return toCp932(QString::fromStdString(utf8Text));
}

// An IPv4 sender seen through an IPv6 socket arrives in the mapped form; going through
// toIPv4Address reduces it to the plain dotted text. A real IPv6 address has no such form and is
// returned as Qt writes it.
std::string dotted(const QHostAddress& address)
{
    bool ok = false;
    const quint32 ip = address.toIPv4Address(&ok);
    if (!ok)
        return address.toString().toStdString();
    return QHostAddress(ip).toString().toStdString();
}

// The rows as a JSON array of objects, the named columns' texts in UTF-8 (CP932 cells).
std::string rowsJson(const ShapedResult& rows, const std::vector<const char*>& columns)
{
    // The position of each wanted column, resolved once for all rows. A column the result lacks
    // gets -1 and comes out as an empty text, as does a null cell, so each object carries the same
    // keys. If a name occurs twice, the last field wins.
    std::vector<int> index;
    for (const char* c : columns) {
        int found = -1;
        for (std::size_t i = 0; i < rows.fields.size(); ++i)
            if (db::sameName(rows.fields[i].name, c))
                found = int(i);
        index.push_back(found);
    }
    std::string out = "[";
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
        JsonObject o;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const int i = index[k];
            const db::Cell* cell = i < 0 ? nullptr : &rows.rows[r][std::size_t(i)];
            o.text(columns[k], cell && !cell->null ? utf8(cell->bytes) : std::string());
        }
        if (r)
            out += ',';
        out += o.str();
    }
    return out + "]";
}

std::string errorJson(const std::string& cp932Error)
{
    return JsonObject().text("error", utf8(cp932Error)).str();
}

// The customer search's statements: by name (short or full), by kana, or by a part of a
// registered number; :Pattern is ContainsPattern of the text.
std::string searchSql(const std::string& by, int driver)
{
    // Driver 0 speaks Firebird's dialect, where the row limit stands after select; the other one
    // puts limit at the end. Firebird gives a bare parameter the type and length of the compared
    // column, so a pattern with its wildcards could be too long for it; the cast makes room for
    // 256 bytes.
    const bool fb = driver == 0;
    const std::string like =
        fb ? " like cast(:Pattern as varchar(256) character set none) escape '!'"
           : " like :Pattern escape '!'";
    // 101 is kSearchRows + 1: the extra row only tells search that there are more. The two must
    // change together; with kSearchRows at 200 and 101 left here, search would not report further
    // rows.
    const std::string first = fb ? "select first 101 " : "select ";
    const std::string limit = fb ? "" : " limit 101";
    if (by == "tel")
        return first +
               "TT.TelNo, MT.TokuiID, MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS, "
               "MT.TokuiName, MT.TokuiKana from TTelNo TT left outer join MTokui MT on "
               "(MT.TokuiID = TT.TokuiID) where TT.TelNo" +
               like + " order by TT.TelNo" + limit;
    // by only chooses between fixed texts and does not enter the statement itself; the searched
    // text comes in as :Pattern. Anything but "tel" and "kana" is a search by name. These rows
    // have no TelNo column, which rowsJson then fills with an empty text.
    const std::string where = by == "kana" ? " where TokuiKana" + like
                                           : " where TokuiNameS" + like + " or TokuiName" + like;
    return first + "TokuiID, TokuiCode1, TokuiCode2, TokuiNameS, TokuiName, TokuiKana from MTokui" +
           where + " order by TokuiCode1, TokuiCode2" + limit;
}

} // namespace

// The data module's questions to a person: nobody is there; each is logged.
class WebDesk::Ui : public UiSeam
{
public:
    void messageBox(const QString&, const QString& text, Icon) override
    {
        qWarning().noquote() << text;
    }
    // Answers no at once, as the prompts below answer with nothing chosen: waiting for a person
    // here would block the Qt thread and with it the whole desk.
    bool confirm(const QString&, const QString& text, Icon, bool) override
    {
        qWarning().noquote() << "not confirmed:" << text;
        return false;
    }
    std::optional<QString> saveFileName(const QString&) override { return std::nullopt; }
    bool loginPrompt(QString&, QString&) override { return false; }
    void showSettingsDialog() override {}
    void showError(const QString& text) override { qWarning().noquote() << text; }
    // Does nothing, so a request of the data module to quit does not end the server's process.
    void quit() override {}
};

// What the browsers show for one incoming call. telNo, tokuiName and the texts in values are CP932
// until publishCard converts them; a text put in by hand has to be CP932 too.
struct WebDesk::Card
{
    std::string key; // the card's id, unique across runs
    std::string time;
    std::string telNo;
    CallerValues values;
    std::string tokuiName; // the customer's full name, when the database answered
    bool pending = false;  // shown before the look-up answered
};

// Only stores its arguments; files, database and socket wait for start, which can report an error.
// server is held by reference and must outlive the desk.
WebDesk::WebDesk(std::string iniPath, WebSettings settings, WebServer& server, QObject* parent)
    : QObject(parent), m_iniPath(std::move(iniPath)), m_settings(std::move(settings)),
      m_server(server), m_ui(std::make_unique<Ui>())
{
}

WebDesk::~WebDesk()
{
    // There is no database when start was not called or failed early; the index then simply goes
    // with the member.
    if (m_database)
        m_database->discard(std::move(m_index));
}

// The order matters: the data module supplies the parameters and statements for the database
// workers, the feed needs both, and the socket comes last. On failure error holds the reason and
// what was built so far stays until the desk is destroyed.
bool WebDesk::start(std::string& error)
{
    for (const std::string& a : m_settings.DaemonAddrs) {
        QHostAddress address;
        if (!address.setAddress(QString::fromStdString(a))) {
            error = "[Web] DaemonAddrs: not an address: " + a;
            return false;
        }
        m_daemon.push_back(address);
    }
    m_dm = std::make_unique<TDM1>(m_iniPath, *m_ui, m_clock);
    // The desk's settings and statements only: every statement runs on the workers.
    m_dm->ConnectLater = true;
    if (!m_dm->DataModuleCreate() || !m_dm->ConnectionWanted()) {
        error = m_iniPath + ": [Database] names no database the desk can open";
        return false;
    }
    m_database = std::make_unique<DeskDatabase>(m_dm->StartupParams(), m_dm->SessionStatements());
    // Browsers are told of each change. When the database comes back the index is read at once
    // instead of up to kIndexMinutes later, as reads in the meantime may have failed.
    connect(m_database.get(), &DeskDatabase::availabilityChanged, this,
            [this](bool available, const QString& reason) {
                m_server.publish(JsonObject()
                                     .text("type", "database")
                                     .boolean("available", available)
                                     .text("reason", reason.toStdString())
                                     .str(),
                                 false);
                if (available)
                    refreshIndex();
            });
    auto* timer = new QTimer(this);
    timer->setInterval(kIndexMinutes * 60 * 1000);
    connect(timer, &QTimer::timeout, this, &WebDesk::refreshIndex);
    timer->start();
    refreshIndex();

    m_feed =
        new CallLogFeed(*m_database, m_dm->QSyslog()->shape(), m_dm->settings().BeforeDate, this);
    connect(m_feed, &CallLogFeed::updated, this, &WebDesk::logRead);
    connect(m_feed, &CallLogFeed::readFailed, this, [](const QString& message) {
        qWarning().noquote() << "call log not read:" << message;
    });
    // Single shot, and started anew by each line about a call: lines at 0 ms and 200 ms give one
    // read at 500 ms. Should lines keep coming less than 300 ms apart, the read is put off, but
    // logClock below still reads every minute.
    m_logTimer = new QTimer(this);
    m_logTimer->setSingleShot(true);
    m_logTimer->setInterval(kLogDelayMs);
    connect(m_logTimer, &QTimer::timeout, m_feed, &CallLogFeed::refresh);
    auto* logClock = new QTimer(this);
    logClock->setInterval(kLogMinutes * 60 * 1000);
    connect(logClock, &QTimer::timeout, m_feed, &CallLogFeed::refresh);
    logClock->start();
    m_feed->refresh();

    // Bound last because line and telIn use m_logTimer, m_database and m_dm without checking them.
    // DontShareAddress makes a second process on the same port fail here with an error, rather
    // than have the two compete for the daemon's lines.
    m_socket = new QUdpSocket(this);
    if (!m_socket->bind(QHostAddress(QString::fromStdString(m_settings.UdpAddress)),
                        quint16(m_settings.UdpPort), QUdpSocket::DontShareAddress)) {
        error = "UDP port " + m_settings.UdpAddress + ":" + std::to_string(m_settings.UdpPort) +
                ": " + m_socket->errorString().toStdString();
        return false;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &WebDesk::readDatagrams);
    return true;
}

// The mapped IPv6 form of an IPv4 sender is reduced to IPv4 before comparing, so DaemonAddrs can
// list plain IPv4 addresses whatever kind of socket is bound. With an empty list nothing matches
// and all datagrams are dropped.
bool WebDesk::fromDaemon(const QHostAddress& sender) const
{
    bool ok = false;
    const quint32 v4 = sender.toIPv4Address(&ok);
    const QHostAddress plain = ok ? QHostAddress(v4) : sender;
    for (const QHostAddress& a : m_daemon)
        if (a.isEqual(plain, QHostAddress::TolerantConversion))
            return true;
    return false;
}

void WebDesk::readDatagrams()
{
    // Reads until nothing is pending: one readyRead may stand for several datagrams, and Qt does
    // not signal again for those left unread.
    while (m_socket->hasPendingDatagrams()) {
        const qint64 size = m_socket->pendingDatagramSize();
        if (size < 0 || size > kMaxDatagram) {
            // Reading with size 0 throws the whole datagram away. Without this read it would stay
            // pending, and the loop would meet the same datagram for ever.
            m_socket->receiveDatagram(0);
            qInfo("datagram dropped: %lld bytes", static_cast<long long>(size));
            continue;
        }
        const QNetworkDatagram d = m_socket->receiveDatagram(kMaxDatagram);
        if (!fromDaemon(d.senderAddress())) {
            ++m_foreign;
            qInfo("datagram dropped: from %s, not the daemon",
                  d.senderAddress().toString().toUtf8().constData());
            continue;
        }
        const QByteArray bytes = d.data();
        // The length is passed along, so a zero byte within the datagram does not cut the line
        // short.
        line(std::string(bytes.constData(), std::size_t(bytes.size())), dotted(d.senderAddress()));
    }
}

void WebDesk::line(const std::string& bytes, const std::string& sender)
{
    const TCallReport r = ParseCallReport(bytes, sender);
    // The three kinds that concern a call bring the next read of the log forward. For rkTelOut and
    // rkCharge that is all that happens; a broadcast (rkSpeak) leaves the log alone.
    if (r.Kind == rkTelIn || r.Kind == rkTelOut || r.Kind == rkCharge)
        m_logTimer->start();
    switch (r.Kind) {
    case rkTelIn:
        telIn(r.Value);
        break;
    case rkSpeak:
        m_server.publish(
            JsonObject()
                .text("type", "speak")
                .text("time", m_clock.now().toString("yyyy/MM/dd HH:mm:ss").toStdString())
                .text("text", utf8(r.Value))
                .str());
        break;
    case rkTelOut:
    case rkCharge:
    case rkNone:
        break;
    }
}

void WebDesk::publishCard(const Card& card)
{
    const CallerValues& v = card.values;
    // A customer counts as known only with a real id: "-1" and an empty one both mean none, and
    // the browser then gets an empty tokuiId. The same card may be published twice, first pending
    // and then answered, under one key, by which the second can replace the first.
    const bool known = !v.unknown && v.TokuiID != "-1" && !v.TokuiID.empty();
    m_server.publish(JsonObject()
                         .text("type", "call")
                         .text("card", card.key)
                         .text("time", card.time)
                         .text("telNo", utf8(card.telNo))
                         .text("nameS", utf8(v.Name))
                         .text("name", utf8(card.tokuiName))
                         .text("user", utf8(v.UserName))
                         .text("contact", utf8(v.TokuiUserName))
                         .text("tokki", utf8(v.Tokki))
                         .text("tokuiId", known ? v.TokuiID : std::string())
                         .boolean("known", known)
                         .boolean("pending", card.pending)
                         .str());
}

void WebDesk::telIn(const std::string& telNo)
{
    // Only the last number is remembered, so A, B, A within three seconds gives three cards. A
    // repeat does not restart the time: the same number at 0, 2 and 4 s is dropped at 2 s and
    // makes a new card at 4 s. QElapsedTimer is invalid until its first start, which lets the
    // first call through.
    if (telNo == m_lastNumber && m_lastTime.isValid() &&
        m_lastTime.elapsed() < qint64(kRepeatSeconds) * 1000)
        return;
    m_lastNumber = telNo;
    m_lastTime.start();

    auto card = std::make_shared<Card>();
    // Set once per process, at the first call. m_nextCard begins at 1 again after a restart, so
    // without this prefix a browser still showing old cards would meet their keys again.
    static const std::string run = std::to_string(QDateTime::currentMSecsSinceEpoch());
    card->key = run + "-" + std::to_string(m_nextCard++);
    card->time = m_clock.now().toString("yyyy/MM/dd HH:mm:ss").toStdString();
    card->telNo = telNo;
    // First the number as it came, the form under which answers are put into the index below, then
    // its normalised form.
    auto indexed = m_index->find(telNo);
    if (!indexed)
        indexed = m_index->find(m_dm->NormalizeTelNo(telNo));
    // Shared by the database's answer and the timer below, which outlive this call: it tells the
    // timer that a card is already on the screen.
    auto shown = std::make_shared<bool>(false);
    if (indexed) {
        // The regular caller is on the screen at once; the answer corrects it.
        card->values = *indexed;
        card->pending = true;
        publishCard(*card);
        *shown = true;
    }
    // Asked even when the index knew the number, since its entry can be minutes old.
    m_database->submit(DeskDatabase::Lane::Calls, CallerLookUpRequest(*m_dm, telNo), this,
                       [this, card, shown](DbReply& reply) {
                           if (!reply.ok) {
                               qWarning().noquote()
                                   << "caller look-up failed:" << fromCp932(reply.error);
                               // shown stays as it is: after a failure within kAnswerMs on a
                               // number not in the index, the timer still brings the card with the
                               // note.
                               return; // the card stays as the index or the note shows it
                           }
                           Card answered = *card;
                           answered.values = CallerFromReply(reply);
                           answered.tokuiName = CallerReplyCell(reply, "TokuiName");
                           answered.pending = false;
                           // The next call from this number finds its card at once, without
                           // waiting for the next read of the index.
                           m_index->put(card->telNo, answered.values);
                           *shown = true;
                           publishCard(answered);
                       });
    if (!indexed) {
        // Only for a number the index did not have. The card goes out as pending, because an
        // answer that comes after kAnswerMs is still published under the same key and replaces the
        // note.
        QTimer::singleShot(kAnswerMs, this, [this, card, shown] {
            if (*shown)
                return;
            *shown = true;
            card->values = CallerValues{};
            card->values.Name = toCp932(QStringLiteral("顧客を照会できません"));
            card->values.TokuiID = "-1";
            card->values.unknown = true;
            card->pending = true;
            publishCard(*card);
        });
    }
}

void WebDesk::refreshIndex()
{
    // Called by the timer, by start and when the database returns; a request number other than 0
    // means a read is under way, and a second one is not begun.
    if (m_indexRequest != 0 || !m_database)
        return;
    m_indexRequest =
        ReadCallerIndex(*m_database, *m_dm, this, [this](std::shared_ptr<CallerIndex> index) {
            // Cleared before the result is looked at, or one failed read would block all later
            // ones. A failed read (null) keeps the old index in use. This relies on the callback
            // running after ReadCallerIndex has returned, else the assignment would overwrite the
            // 0.
            m_indexRequest = 0;
            if (!index)
                return;
            m_database->discard(std::exchange(m_index, std::move(index)));
        });
}

// Works in two steps: it collects the numbers of rows without a customer name and asks for their
// names in one request, then publish builds the JSON from rows and names. Without a TokuiNameS or
// TelNo column the read is ignored and the pages keep the former log.
void WebDesk::logRead(const CallLogRowsPtr& rows)
{
    // The 相手先 of a row without a customer: the name registered for its number in the
    // normalised form (green), else that form or the reason a number is withheld (gray).
    int nameS = -1;
    int telNo = -1;
    for (std::size_t i = 0; i < rows->fields.size(); ++i) {
        if (db::sameName(rows->fields[i].name, "TokuiNameS"))
            nameS = int(i);
        if (db::sameName(rows->fields[i].name, "TelNo"))
            telNo = int(i);
    }
    if (nameS < 0 || telNo < 0)
        return;
    auto numbers = std::make_shared<std::vector<std::string>>();
    std::set<std::string> seen;
    for (const auto& row : rows->rows) {
        if (!row[std::size_t(nameS)].bytes.empty())
            continue;
        const std::string normalized = m_dm->NormalizeTelNo(row[std::size_t(telNo)].bytes);
        // Each number is asked for once: rows with A, B and A give two statements. Numbers beyond
        // kLogNamesMax are not looked up, and their rows are shown without a registered name.
        if (!normalized.empty() && seen.insert(normalized).second && numbers->size() < kLogNamesMax)
            numbers->push_back(normalized);
    }
    // Captures by value, because it usually runs from the database's answer, when logRead has
    // returned and its local variables are gone.
    auto publish = [this, rows, nameS, telNo](const std::map<std::string, std::string>* names) {
        auto cell = [](const std::vector<db::Cell>& row, int i) {
            return i < 0 || row[std::size_t(i)].null ? std::string() : row[std::size_t(i)].bytes;
        };
        std::vector<int> index;
        const std::vector<const char*> columns{"LogDate",    "TelNo",    "SR",
                                               "TokuiNameS", "UserName", "TokuiUserName",
                                               "Tokki",      "Charge",   "EndDate"};
        for (const char* c : columns) {
            int found = -1;
            for (std::size_t i = 0; i < rows->fields.size(); ++i)
                if (db::sameName(rows->fields[i].name, c))
                    found = int(i);
            index.push_back(found);
        }
        std::string out = "[";
        for (std::size_t r = 0; r < rows->rows.size(); ++r) {
            const auto& row = rows->rows[r];
            JsonObject o;
            for (std::size_t k = 0; k < columns.size(); ++k) {
                std::string v = cell(row, index[k]);
                // Column 0 is LogDate, the only one shown in a short form; LogDate must therefore
                // stay first in columns.
                o.text(columns[k], k == 0 ? ShortLogDateText(v) : utf8(v));
            }
            if (row[std::size_t(nameS)].bytes.empty()) {
                const std::string normalized = m_dm->NormalizeTelNo(row[std::size_t(telNo)].bytes);
                std::string alt = normalized;
                bool known = false;
                if (!names) {
                    alt = HiddenNumberText(normalized);
                } else if (const auto it = names->find(normalized);
                           it != names->end() && !it->second.empty()) {
                    alt = it->second;
                    known = true;
                }
                o.text("AltName", utf8(alt)).boolean("AltKnown", known);
            }
            if (r)
                out += ',';
            out += o.str();
        }
        out += "]";
        // Stored before the event goes out, so that a page which asks for the log on hearing of
        // this generation gets it and not the one before. The event carries no rows.
        m_logGeneration = rows->generation;
        m_logJson = JsonObject()
                        .number("generation", static_cast<long long>(rows->generation))
                        .text("firstDay", rows->firstDay)
                        .text("endDay", rows->endDay)
                        .raw("rows", out)
                        .str();
        m_server.publish(JsonObject()
                             .text("type", "log")
                             .number("generation", static_cast<long long>(rows->generation))
                             .str(),
                         false);
    };
    // Nothing to look up, so the log is published without another trip to the database.
    if (numbers->empty()) {
        const std::map<std::string, std::string> none;
        publish(&none);
        return;
    }
    DbRequest request;
    for (const std::string& n : *numbers)
        request.statements.push_back({TDM1::TokuiNameByTelNoSql(), TDM1::TelNoParams(n)});
    m_database->submit(DeskDatabase::Lane::Calls, std::move(request), this,
                       [this, numbers, publish](DbReply& reply) {
                           // Results are matched to numbers by position alone, so a differing
                           // count makes them unusable, just as a failed request does.
                           if (!reply.ok || reply.results.size() != numbers->size()) {
                               publish(nullptr);
                               return;
                           }
                           std::map<std::string, std::string> names;
                           for (std::size_t i = 0; i < numbers->size(); ++i) {
                               const db::RowSet& rs = reply.results[i];
                               // A number nobody has registered gives no row; its empty name is
                               // treated like a missing one in publish.
                               names[(*numbers)[i]] =
                                   rs.empty() ? std::string()
                                              : m_dm->FromDbText(rs.at(0, "TokuiNameS").bytes);
                           }
                           publish(&names);
                       });
}

// Answers now or, for history and search, usually later from the database's callback, which is why
// reply is moved along. Until the first read of the log is complete, "log" gets a 503.
void WebDesk::request(const std::string& path, const std::map<std::string, std::string>& query,
                      const std::string&, DataReply reply)
{
    if (path == "log") {
        if (m_logJson.empty())
            reply(503, JsonObject().text("error", "通話記録を読み込み中です").str());
        else
            reply(200, m_logJson);
    } else if (path == "history")
        history(query, std::move(reply));
    else if (path == "search")
        search(query, std::move(reply));
    else
        reply(404, "{}");
}

void WebDesk::history(const std::map<std::string, std::string>& query, DataReply reply)
{
    auto field = [&query](const char* name) {
        const auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    };
    // Shared, because the customer's numbers are filled in by a later callback and readPage must
    // see them. A number takes precedence: tokui is read only when tel is empty.
    auto target = std::make_shared<HistoryTarget>();
    target->telNo = cp932(field("tel"));
    const std::string tokui = field("tokui");
    if (target->telNo.empty()) {
        bool ok = false;
        target->tokuiId = QString::fromStdString(tokui).toInt(&ok);
        if (!ok || target->telNo.size() > 64) {
            reply(400, JsonObject().text("error", "番号か顧客を指定してください").str());
            return;
        }
    }
    target->telNo = m_dm->ToDbText(target->telNo);
    bool pageOk = false;
    // Pages count from 0. A missing or unreadable page gives 0 through toInt, a negative one is
    // raised to 0, and the cap of 10000 keeps the multiplication below from overflowing.
    const int page = std::max(0, QString::fromStdString(field("page")).toInt(&pageOk));
    const int offset = std::min(page, 10000) * kHistoryPageRows;
    const int driver = m_dm->settings().Driver;
    const bool euc = m_dm->settings().MojiCode == 1;
    auto readPage = [this, target, offset, driver, euc, reply]() {
        DbRequest request;
        // One row more than a page holds is asked for; if it arrives there is a further page, and
        // it is cut off before the answer. This spares a separate count.
        request.statements.push_back({HistoryRowsSql(*target, driver, offset, kHistoryPageRows + 1),
                                      HistoryParams(*target)});
        request.shape = HistoryShape(euc);
        m_database->submit(DeskDatabase::Lane::Work, std::move(request), this, [reply](DbReply& r) {
            if (!r.ok || !r.shaped) {
                reply(503, errorJson(r.error));
                return;
            }
            ShapedResult rows = std::move(*r.shaped);
            DecorateHistoryRows(rows);
            const bool more = int(rows.rows.size()) > kHistoryPageRows;
            if (more)
                rows.rows.resize(kHistoryPageRows);
            reply(200, JsonObject()
                           .boolean("more", more)
                           .raw("rows", rowsJson(rows, {"LogDate", "CallKind", "TelNo", "PeerName",
                                                        "UserName", "TokuiNameS", "Charge",
                                                        "EndDate", "CallLength"}))
                           .str());
        });
    };
    if (target->isNumber()) {
        readPage();
        return;
    }
    // A customer's history takes two requests in turn: the customer's registered numbers, then the
    // rows. If the first one fails, the page is still read, with target->numbers left as it was.
    DbRequest numbers;
    numbers.statements.push_back({HistoryNumbersSql(*target), HistoryCustomerParams(*target)});
    m_database->submit(DeskDatabase::Lane::Work, std::move(numbers), this,
                       [target, readPage](DbReply& r) {
                           if (r.ok && !r.results.empty())
                               target->numbers = HistoryNumbersFrom(r.results[0]);
                           readPage();
                       });
}

void WebDesk::search(const std::map<std::string, std::string>& query, DataReply reply)
{
    const auto by = query.find("by");
    const auto q = query.find("q");
    const std::string kind = by == query.end() ? "name" : by->second;
    // The size is in UTF-8 bytes, not characters: 33 kana of three bytes each (99) pass, 34 (102)
    // are refused. An unknown kind is refused here because searchSql would take it for a search by
    // name.
    if (q == query.end() || q->second.empty() || q->second.size() > 100 ||
        (kind != "name" && kind != "kana" && kind != "tel")) {
        reply(400, JsonObject().text("error", "検索する文字を入れてください").str());
        return;
    }
    DbRequest request;
    // The pattern is made last, from text already in the database's encoding. searchSql names '!'
    // as the escape sign, so ContainsPattern has to escape with the same one.
    request.statements.push_back(
        {searchSql(kind, m_dm->settings().Driver),
         {{"Pattern", db::Value::text(ContainsPattern(m_dm->ToDbText(cp932(q->second))))}}});
    request.shape = DataSetShape{"QSearch",
                                 {},
                                 int(DataSet::AfterOpen::MultiRow),
                                 {"TokuiNameS", "TokuiName", "TokuiKana"},
                                 m_dm->settings().MojiCode == 1,
                                 {},
                                 {}};
    m_database->submit(DeskDatabase::Lane::Work, std::move(request), this, [reply](DbReply& r) {
        if (!r.ok || !r.shaped) {
            reply(503, errorJson(r.error));
            return;
        }
        ShapedResult rows = std::move(*r.shaped);
        // searchSql fetches up to 101 rows: with 101 more is true and 100 are sent, with exactly
        // 100 it is false.
        const bool more = rows.rows.size() > std::size_t(kSearchRows);
        if (more)
            rows.rows.resize(kSearchRows);
        reply(200, JsonObject()
                       .boolean("more", more)
                       .raw("rows", rowsJson(rows, {"TelNo", "TokuiID", "TokuiCode1", "TokuiCode2",
                                                    "TokuiNameS", "TokuiName", "TokuiKana"}))
                       .str());
    });
}

} // namespace telvane::web
