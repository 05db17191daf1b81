#pragma once
// The desk's data module: the one owner of the database connection and of every data
// set for the whole run of OnTelvane, the settings read at start, the Shift_JIS/EUC-JP
// rule, the look-ups, the master-table writes, the log clean-ups, the exports and the
// summary statement. Windows reach it through its one instance.
//
// Text: every text the module takes or gives is CP932 bytes in std::string (what the
// database, the settings file and the datagrams hold). Conversion to QString happens
// only at the widget boundary (Cp932Qt.h) and in the texts handed to UiSeam.
//
// Errors, by kind of operation:
//  - look-ups (TokuiNameByTelNo, TelNoExists, UserEmail2, NextTokuiID, the query of
//    NextTokuiCode1) throw db::DbError to the caller, who shows or handles it;
//  - writes (InsertTelNoForTokui .. DeleteTokui) log a failure (qWarning with the statement and
//    its values) and throw db::DbError with the engine's message, so that a refused save
//    is shown to the user instead of vanishing;
//  - clean-ups, exports and the call-log refresh report an error through
//    UiSeam::showError themselves (the standard error box) and return false.
// Look-ups and writes run on the connection they are given: on a desk, the worker's
// that runs them (DbStep.h); the module holds no connection for them.
//
// No Widgets here: dialogs and windows come in through UiSeam and the hooks below.

#include "Clock.h"
#include "DataSet.h"
#include "DbText.h"
#include "MasterSaves.h"
#include "SummaryRead.h"
#include "UiSeam.h"
#include "db/Database.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvane {

class CallHistory;
class DeskDatabase;

// Settings held for the whole run (tsyslog.ini, read once by DataModuleCreate).
struct TDM1Settings
{
    std::string HostName;               // [Database], MySQL only
    std::string DatabaseName;           // [Database]; blank: the desk does not connect
    std::string Id;                     // [Database] user name
    std::string Passwd;                 // [Database], unscrambled (never logged)
    std::string Tls;                    // [Database] TLS: "required", "no", else prefer
    std::string TlsCaFile;              // [Database] TLSCAFile
    std::string WireCrypt;              // [Database] WireCrypt: "Required", else Enabled
    int MojiCode = 0;                   // [Database] 0 Shift_JIS, 1 EUC-JP
    int Driver = 0;                     // [Database] 0 Firebird, 1 MySQL
    std::string SMTP;                   // [Database] mail server of the mail memo
    std::string Mail;                   // [Database] sender address of the mail memo
    int MailKubun = 0;                  // [Database] mail body option
    std::string Name;                   // [General] this desk's name
    int Pop = 20;                       // [General] seconds a pop-up or broadcast stays open
    std::string Kyokuban;               // [General] local area code
    bool Tomei = false;                 // [General] exactly "yes"
    int TomeiLevel = 255;               // [General]
    int BeforeDate = 10;                // [General] days the call log reaches back
    int TokuiCodeKeta = 0;              // [General] code digits 0..20, 0 = no leading zeros
    std::uint32_t BackColor = 0x00FFFF; // [General] clYellow, 0x00BBGGRR (ColorNames.h)
    std::uint32_t FontColor = 0x800000; // [General] clNavy
    bool HideVexo = false;              // [Hide] Vexo exactly "yes"
    bool SyslogView = false;            // [Syslog] View exactly "yes"
};

// A customer's values for InsertTokui. Texts are CP932 bytes.
struct TokuiValues
{
    std::int32_t TokuiID = 0;
    std::string TokuiCode1;
    std::string TokuiCode2;
    std::int32_t TokuiKubun = 0;
    std::int32_t TokuiRank = 0;
    std::int32_t GyoushuID = 0; // bound as a 16-bit integer
    std::int32_t Parentid = 0;
    std::int32_t ScheduleOn = 0;
    std::string TokuiName;
    std::string TokuiNameS;
    std::string TokuiKana;
    std::string Zip;
    std::string Addr1;
    std::string Addr2;
    std::string Tel1;
    std::string Tel2;
    std::string Fax;
    std::string EMail;
    std::string URL;
    std::string Rem;
    std::string Delegate;
};

// The MTokui statements' parameters of a customer's values, texts in the database's
// encoding: InsertTokui's and the import's but the time stamps (CreateDate, SaveDate).
db::Params TokuiParams(const TokuiValues& v, const DbText& text);

class TDM1 : public QObject
{
    Q_OBJECT

public:
    // iniPath: the desk's tsyslog.ini. ui and clock must outlive the module.
    TDM1(std::string iniPath, UiSeam& ui, Clock& clock, QObject* parent = nullptr);
    ~TDM1() override; // runs DataModuleDestroy

    // Hooks into the main window, set before DataModuleCreate (each may stay empty).
    std::function<void()> ShowSyslogView; // the action that shows the raw reports
    std::function<void()> BuildToolMenu;  // builds the tools menu (tools' own code)
    std::function<void()> ClearToolMenu;  // removes every tools menu item, last first
    // Re-reads the call log off the GUI thread (OpenTimer's handler); empty: the log is
    // re-read in place, on the module's own connection.
    std::function<void()> RefreshCallLog;
    // Runs a confirmed log clean-up off the GUI thread and then re-reads the log; empty:
    // the clean-up runs in place. The clean-ups then return true once it is under way.
    std::function<void(std::string sql, db::Params params)> DeleteLogInBackground;
    // The desk's database workers while they run (set by the main window): the master
    // windows run their statements there (DbStep.h). Empty: their steps are refused.
    DeskDatabase* Workers = nullptr;
    // The desk's call history windows while the workers run (history/CallHistory.h, set
    // by the main window with Workers; empty once it goes): the pop-ups and the master
    // lists open histories there. Empty: they offer none.
    QPointer<CallHistory> CallHistories;
    // Set before DataModuleCreate: the start opens no connection and reads no call log on
    // the calling thread. The caller opens the connection elsewhere with StartupParams and
    // hands it over (ConnectionOpened) or says why the server refused it
    // (ConnectionRefused); its worker reads the first call log.
    bool ConnectLater = false;

    // Start-up: settings, connection, call log, tools menu. Returns false when the
    // connection failed for good: the error box, the settings dialog and "一旦終了します。"
    // have been shown and UiSeam::quit has been called; the caller stops starting up.
    bool DataModuleCreate();
    // With ConnectLater: whether the start asks for a connection (settings name a
    // database and its password could be read), and that connection as DataModuleCreate
    // would open it.
    bool ConnectionWanted() const { return m_connectionWanted; }
    db::ConnectionParams StartupParams() const { return connectionParams(); }
    // With ConnectLater: the server took the login in params. The module keeps no
    // connection then: every statement of the desk runs on its workers.
    void ConnectionOpened(const db::ConnectionParams& params);
    // With ConnectLater: the server refused the connection (login, database). The first
    // time the login prompt asks again and gives what to try next; then (or when the
    // prompt is cancelled) DataModuleCreate's failure: the error box, the settings dialog,
    // "一旦終了します。", UiSeam::quit, and nullopt.
    std::optional<db::ConnectionParams> ConnectionRefused(const std::string& message);
    // Shut-down: removes the tools menu. Runs once (also from the destructor).
    void DataModuleDestroy();

    const TDM1Settings& settings() const { return m_settings; }
    const std::string& iniPath() const { return m_iniPath; }
    // Connected at start (in place) or the server took the login (ConnectLater).
    bool isConnected() const { return m_connected; }
    // The connection a start without ConnectLater opened in place (tools that run the
    // module's operations on the calling thread); nullptr on a desk, whose statements run
    // on its workers.
    db::Connection* connection() const { return m_connected ? m_connection.get() : nullptr; }
    // The connection as it opened at start (after the login fallback), for the desk's
    // workers, and the session statements every connection of the desk runs first.
    const db::ConnectionParams& OpenedParams() const { return m_openedParams; }
    std::vector<std::string> SessionStatements() const;
    UiSeam& ui() const { return m_ui; }
    Clock& clock() const { return m_clock; }

    // Data sets (owned by the module).
    DataSet* QSyslog() const { return m_qSyslog; }
    DataSet* QAccount() const { return m_qAccount; }
    DataSet* QCustomer() const { return m_qCustomer; }
    DataSet* QTokuiAll() const { return m_qTokuiAll; }
    DataSet* QTelNo() const { return m_qTelNo; }
    DataSet* QTelAll() const { return m_qTelAll; }
    DataSet* QTokui() const { return m_qTokui; }
    DataSet* QTokuiIchiran() const { return m_qTokuiIchiran; }
    DataSet* QJishaUserIchiran() const { return m_qJishaUserIchiran; }
    DataSet* QRankIchiran() const { return m_qRankIchiran; }
    DataSet* QGyoushuIchiran() const { return m_qGyoushuIchiran; }
    DataSet* QUserAll() const { return m_qUserAll; }
    DataSet* QUser() const { return m_qUser; }
    DataSet* QEMailIchiran() const { return m_qEMailIchiran; }

    // The stock statements, for windows that put a data set back after a search.
    static const char* const kSqlTelAll;
    static const char* const kSqlTokuiAll;
    static const char* const kSqlUserAll;

    // Text on its way into / out of the database, by the MojiCode setting.
    DbText dbText() const { return DbText(m_settings.MojiCode); }
    std::string ToDbText(std::string_view sjis) const;
    std::string FromDbText(std::string_view dbText) const;

    // Number look-ups.
    std::string NormalizeTelNo(std::string_view telNo) const; // with the Kyokuban setting
    std::string TokuiNameByTelNo(db::Connection& c, const std::string& telNo);
    bool TelNoExists(db::Connection& c, const std::string& telNo);
    std::string UserEmail2(db::Connection& c, const std::string& userId);
    // Opens QCustomer for a number (the caller look-up of CallIn).
    void OpenCustomer(const std::string& telNo);
    // The same look-ups as statements for a worker: QCustomer's (its shape from
    // QCustomer()->shape()) and TokuiNameByTelNo's (its name still in the database's
    // text), each with the number bound as :TelNo.
    static const char* CustomerSql();
    static const char* TokuiNameByTelNoSql();
    static db::Params TelNoParams(const std::string& telNo);
    // The statements of NextTokuiCode1, InsertTokui and a number's insert, for
    // work that runs them on a worker's connection (the customer import).
    static const char* NextTokuiCode1Sql();
    static const char* InsertTokuiSql();
    static const char* InsertTelNoSql();
    // UserEmail2's statement (the address in column EmailAddress2), :UserID bound.
    static const char* UserEmail2Sql();

    // Identity and code allocation.
    std::int32_t NextTokuiID(db::Connection& c);
    std::string NextTokuiCode1(db::Connection& c);

    // Writes. Each throws db::DbError when the database refuses it (logged first).
    // A number, only while the customer TokuiID exists (its row locked meanwhile);
    // refused with db::DbError when it is gone (another desk deleted it).
    void InsertTelNoForTokui(db::Connection& c, const std::string& TelNo, std::int32_t TokuiID,
                             const std::string& JishaUserID, const std::string& TokuiUserName,
                             const std::string& Tokki);
    // False when the number was no longer there.
    bool DeleteTelNo(db::Connection& c, const std::string& TelNo);
    void InsertTokui(db::Connection& c, const TokuiValues& v);
    void InsertUser(db::Connection& c, const std::string& UserID, const std::string& UserName,
                    const std::string& PhoneNo, const std::string& EMailAddress,
                    const std::string& EMailAddress2);
    // With its customer links, and cleared as the own staff of its numbers (MasterSaves.h).
    // False when it was no longer there.
    bool DeleteUser(db::Connection& c, const std::string& UserID);
    void InsertTokuiUser(db::Connection& c, std::int32_t TokuiID, const std::string& UserID);
    void DeleteTokuiUsers(db::Connection& c, std::int32_t TokuiID);
    // In one transaction with its numbers and staff links; its children become their own
    // parents (MasterSaves.h). False when it was no longer there.
    bool DeleteTokui(db::Connection& c, std::int32_t TokuiID);
    // The SaveDate a change of the table writes (null for TTelNo, which has none).
    db::Value SaveDateValue(MasterTable table) const;
    // The texts bound to CreateDate and SaveDate of a master row written now: "NOW" on
    // Firebird, the desk's local time on MySQL (db::StampText).
    std::string CreateDateText() const;
    std::string SaveDateText() const;
    // A new customer: allocates NextTokuiID and inserts with it. When another desk took
    // that id in the meantime (the insert fails and the id now exists), allocates again
    // and retries, a few times. ownParent: Parentid is the allocated id itself. Gives the
    // id stored; throws the insert's error otherwise.
    std::int32_t InsertNewTokui(db::Connection& c, TokuiValues v, bool ownParent = false);

    // Log clean-ups: confirm, run, reopen QSyslog. True when the rows were deleted.
    // ClearZeroChargeLog spares the rows of the last 24 hours (a call in progress has no
    // charge yet).
    bool ClearZeroChargeLog();
    bool ClearOldLog();
    bool ClearAllLog();

    // The call log's export (of the rows shown): true when a file was written.
    bool ExportLogCsv();
    // The table exports, read on a worker (ReadExport, worker/DeskExports.h): what each SQL
    // export reads and writes, and the save dialog with the file written (true when written).
    struct SqlExport
    {
        const char* source;   // the statement read
        const char* head;     // each line's start
        const char* proposed; // the file name offered
    };
    static SqlExport TokuiSqlExport();
    static SqlExport TelNoSqlExport();
    bool SaveExport(const std::vector<std::string>& lines, const QString& proposed);

    // Call summary: QAccount closed, read by ReadSummary for the four choices and
    // opened; a failure to read leaves it closed, without a message.
    void RefreshSummary(int rg1, int rg2, int rg3, int rg4);
    // The same for a worker: closes QAccount, sets SummaryTelNoWidth and gives the read to
    // run on the worker's connection (its rows for QAccount's shape).
    std::function<db::RowSet(db::Connection&)> PrepareSummary(int rg1, int rg2, int rg3, int rg4);
    int SummaryTelNoWidth() const { return m_summaryTelNoWidth; }
    // The master tables the summary keeps between reads, shared with the
    // worker that reads them.
    const std::shared_ptr<SummaryMasters>& SummaryMasterCache() const { return m_summaryMasters; }

    // Incoming-call state used by CallIn and the pop-ups (client GUI).
    std::array<bool, 3> PopSlotBusy{};
    std::string LastPopName; // CP932
    QDateTime LastPopTime;
    QTimer* OpenTimer() const { return m_openTimer; }
    // Arms OpenTimer with a random 0..9999 ms delay (restarting a running wait).
    void ScheduleLogRefresh();
    // OpenTimer's handler: stops it and closes and reopens QSyslog.
    void OpenTimerTimer();

    // The call-log statement for a start day (today minus BeforeDate days, to tomorrow).
    static std::string CallLogSql(QDate today, int beforeDate);
    // Closes QSyslog and opens it again on the window of the clock's today, so that a
    // desk running past midnight lists the new day's calls. Throws what the open throws;
    // does nothing more than close while not connected.
    void OpenCallLog();
    // The statement OpenCallLog would run now (the window counted from the clock's today).
    std::string CurrentCallLogSql() const;
    // Puts a call log read elsewhere into QSyslog and says so (logReopened). Gives back
    // the rows it replaced (see DataSet::adopt).
    ShapedResult AdoptCallLog(ShapedResult&& rows);

signals:
    // QSyslog was re-read (after a refresh, a clean-up or a registration).
    void logReopened();

private:
    void readSettings();
    bool openConnection();
    void connectionFailed(const std::string& message);
    db::ConnectionParams connectionParams() const;
    // Writes: one statement, error logged and dropped.
    void runWrite(db::Connection& c, const char* sql, const db::Params& params);
    // The connection of a start without ConnectLater, for the clean-ups, exports and
    // summary run on the calling thread; throws while not connected.
    db::Connection& inPlaceConnection();
    std::string timeStampLong() const;
    std::string timeStampShort() const;
    // The parameters shared by the insert and the update of a number / a staff member.
    db::Params telNoParams(const std::string& TelNo, std::int32_t TokuiID,
                           const std::string& JishaUserID, const std::string& TokuiUserName,
                           const std::string& Tokki) const;
    db::Params userParams(const std::string& UserID, const std::string& UserName,
                          const std::string& PhoneNo, const std::string& EMailAddress,
                          const std::string& EMailAddress2) const;
    bool reopenLog();
    bool confirmAndDelete(const QString& question, const std::string& sql,
                          const db::Params& params = {});
    bool saveLines(const std::vector<std::string>& lines, const QString& proposed);
    DataSet* makeDataSet(const char* name, const char* sql, std::vector<FieldSpec> fields,
                         DataSet::AfterOpen kind, std::vector<std::string> converted = {});

    std::string m_iniPath;
    UiSeam& m_ui;
    Clock& m_clock;
    TDM1Settings m_settings;
    std::unique_ptr<db::Connection> m_connection;
    db::ConnectionParams m_openedParams;
    bool m_connected = false;
    bool m_loginAsked = false; // ConnectLater: the login prompt has had its one turn
    bool m_connectionWanted = false;
    bool m_destroyed = false;
    int m_summaryTelNoWidth = 120;
    std::shared_ptr<SummaryMasters> m_summaryMasters;
    QTimer* m_openTimer = nullptr;

    DataSet* m_qSyslog = nullptr;
    DataSet* m_qAccount = nullptr;
    DataSet* m_qCustomer = nullptr;
    DataSet* m_qTokuiAll = nullptr;
    DataSet* m_qTelNo = nullptr;
    DataSet* m_qTelAll = nullptr;
    DataSet* m_qTokui = nullptr;
    DataSet* m_qTokuiIchiran = nullptr;
    DataSet* m_qJishaUserIchiran = nullptr;
    DataSet* m_qRankIchiran = nullptr;
    DataSet* m_qGyoushuIchiran = nullptr;
    DataSet* m_qUserAll = nullptr;
    DataSet* m_qUser = nullptr;
    DataSet* m_qEMailIchiran = nullptr;
};

} // namespace telvane
