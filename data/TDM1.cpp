/*
 * Runs the desk's database side: it reads the ini settings, opens the connection and feeds the
 * datasets behind the grids. DataModuleCreate has to run first, since it fills m_settings, on
 * which the connection, the text conversion and the date stamps depend. It then opens the
 * connection here or, with ConnectLater, leaves that to the owner, who reports back through
 * ConnectionOpened or ConnectionRefused. Methods given a db::Connection work on the caller's; the
 * others use the module's own and its datasets. Program text is Shift_JIS and passes through
 * ToDbText and FromDbText at the database's edge.
 */
#include "TDM1.h"

#include "ColorNames.h"
#include "Cp932Qt.h"
#include "ErrorText.h"
#include "Exports.h"
#include "IniFile.h"
#include "MasterSaves.h"
#include "Passwd.h"
#include "SummaryRead.h"
#include "SummarySql.h"
#include "TelNoRules.h"
#include "TokuiIds.h"
#include "db/SqlDialect.h"

#include <QSaveFile>
#include <QtDebug>

#include <algorithm>

namespace telvane {

namespace {

using AO = DataSet::AfterOpen;

// The caption is decoded as UTF-8, so the Japanese literals below need this source to be compiled
// with UTF-8 string literals.
FieldSpec F(const char* name, const char* caption = "", int width = 0, bool hidden = false)
{
    return FieldSpec{name, QString::fromUtf8(caption), width, hidden};
}
// A hidden column still belongs to the dataset's field list; only the flag differs from F.
FieldSpec H(const char* name, const char* caption = "", int width = 0)
{
    return F(name, caption, width, true);
}
// A number or code column: the width is the column's size, and it prints whole.
FieldSpec N(const char* name, const char* caption, int width)
{
    FieldSpec f = F(name, caption, width);
    f.whole = true;
    return f;
}

db::Value Text(const std::string& s)
{
    return db::Value::text(s);
}
db::Value Int(std::int32_t v)
{
    return db::Value::int32(v);
}

// Strips blanks and tabs at both ends, not line breaks; a text of nothing else becomes empty.
// DataModuleCreate uses it so that a database name of blanks counts as none.
std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// TTelNo.TelNo holds at most this many bytes. A longer number (a hostile or broken
// datagram's) is bound as NULL, which matches no row: Firebird would refuse the overlong
// text with a truncation error, and both engines would compare it with trailing blanks
// ignored.
constexpr std::size_t kTelNoBytes = 20;

// The limit counts bytes: a number of 20 bytes is bound as it is, one of 21 becomes NULL. Use it
// for look-ups, where matching nothing is the right answer, and not for the value of a new row.
db::Value TelNoParam(const std::string& telNo)
{
    return telNo.size() > kTelNoBytes ? db::Value::null() : Text(telNo);
}

// Decimal text of an integer cell (Firebird counts come back as 64-bit).
std::int64_t cellInteger(const db::Cell& cell)
{
    // NULL and empty text count as 0; text that does not begin with a number makes std::stoll
    // throw, so this is for count columns.
    return cell.null || cell.bytes.empty() ? 0 : std::stoll(cell.bytes);
}

// The outer joins keep the number's row when its customer or its own-company user is missing;
// those columns are then NULL. No row at all means that TTelNo does not hold the number.
const char* const kSqlCustomer =
    "select TT.Tokki, TT.TelNo, MT.*, MU.UserName, TT.TokuiUserName\r\nfrom TTelNo TT\r\n"
    "left outer join MTokui MT on (MT.TokuiID = TT.TokuiID)\r\n"
    "left outer join MUser MU on (MU.UserID = TT.JishaUserID)\r\nwhere TT.TelNo = :TelNo\r\n";
const char* const kSqlTelNo =
    "select TT.*, MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS, MU.UserName JishaUserName\r\n"
    "from TTelNo TT\r\nleft outer join MTokui MT on (MT.TokuiID = TT.TokuiID)\r\n"
    "left outer join MUser MU on (MU.UserID = TT.JishaUserID)\r\nWhere TT.TelNo = :TelNo\r\n";
// MTokui is joined to itself for the parent's code and name. A customer stored as its own parent
// (see InsertNewTokui) therefore shows its own name as the parent's.
const char* const kSqlTokui =
    "select MT.*,\r\nMT2.TokuiCode1 ParentCode1, MT2.TokuiCode2 ParentCode2, MT2.TokuiNameS "
    "ParentNameS,\r\nMR.RankName,\r\nMG.GyoushuName\r\nfrom MTokui MT\r\n"
    "left outer join MTokui MT2 on (MT2.TokuiID = MT.Parentid)\r\n"
    "left outer join MRank MR on (MR.RankID = MT.TokuiRank)\r\n"
    "left outer join MGyoushu MG on (MG.GyoushuID = MT.GyoushuID)\r\n"
    "where MT.TokuiID = :TokuiID\r\n";
const char* const kSqlUser = "select *\r\nfrom MUser\r\nWhere UserID = :UserID\r\n";
const char* const kSqlTokuiIchiran =
    "Select TokuiCode1, TokuiCode2, TokuiNameS, TokuiID\r\nFrom MTokui\r\n"
    "order by TokuiCode1, TokuiCode2\r\n";
const char* const kSqlJishaUserIchiran =
    "Select UserID, UserName\r\nFrom MUser\r\norder by UserID\r\n";
const char* const kSqlRankIchiran = "Select RankID, RankName\r\nFrom MRank\r\norder by RankID";
const char* const kSqlGyoushuIchiran =
    "Select GyoushuID, GyoushuName\r\nFrom MGyoushu\r\norder by GyoushuID";
// One line per address, so a user with two different addresses appears twice; union drops the
// second line when both are the same. The test against '' also leaves out NULL, as a comparison
// with NULL is never true. The order is given by position because the third column has a different
// name in each half.
const char* const kSqlEMailIchiran =
    "Select UserID, UserName, EMailAddress\r\nFrom MUser\r\nWhere EMailAddress <> ''\r\n\r\n"
    "union\r\n\r\nSelect UserID, UserName, EMailAddress2\r\nFrom MUser\r\n"
    "Where EMailAddress2 <> ''\r\n\r\norder by 1, 3\r\n";

const char* const kSqlTokuiNameByTelNo =
    "select MT.TokuiNameS from TTelNo TT left outer join MTokui MT on (MT.TokuiID = TT.TokuiID) "
    "where TT.TelNo = :TelNo";
const char* const kSqlTelNoExists = "select Count(*) C from TTelNo Where TelNo = :TelNo";
const char* const kSqlUserEmail2 = "select * from MUser Where UserID = :UserID";
const char* const kSqlTokuiIdTaken = "select Count(*) C from MTokui Where TokuiID = :TokuiID";
const char* const kSqlNextTokuiCode1 = "select Max(TokuiCode1) MaxCode from MTokui";

const char* const kSqlInsertTelNo =
    "insert into TTelNo (TelNo, TokuiID, TokuiUserName, JishaUserID, Tokki) values (:TelNo, "
    ":TokuiID, :TokuiUserName, :JishaUserID, :Tokki)";
// Each name in the values list must be supplied: TokuiParams gives all but CreateDate and
// SaveDate, which InsertTokui adds. A column added here needs its parameter in one of those two.
const char* const kSqlInsertTokui =
    "insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, TokuiKubun, TokuiRank, GyoushuID, "
    "Parentid, ScheduleOn, TokuiName, TokuiNameS, TokuiKana, CreateDate, SaveDate, DelFlag, Zip, "
    "Addr1, Addr2, Tel1, Tel2, Fax, EMail, URL, Rem, Delegate) values (:TokuiID, :TokuiCode1, "
    ":TokuiCode2, :TokuiKubun, :TokuiRank, :GyoushuID, :Parentid, :ScheduleOn, :TokuiName, "
    ":TokuiNameS, :TokuiKana, :CreateDate, :SaveDate, :DelFlag, :Zip, :Addr1, :Addr2, :Tel1, "
    ":Tel2, :Fax, :EMail, :URL, :Rem, :Delegate)";
const char* const kSqlInsertUser =
    "insert into MUser (UserID, UserName, PhoneNo, EMailAddress, EMailAddress2, CreateDate, "
    "SaveDate) values (:UserID, :UserName, :PhoneNo, :EMailAddress, :EMailAddress2, "
    ":CreateDate, :SaveDate)";
const char* const kSqlInsertTokuiUser =
    "insert into MTokuiUser (TokuiID, UserID) values (:TokuiID, :UserID)";
const char* const kSqlDeleteTokuiUsers = "Delete From MTokuiUser Where TokuiID = :TokuiID";

// Rows of the last day are spared: an outgoing call still in progress has no charge yet,
// and the daemon writes it when the call ends.
const char* const kSqlClearZeroCharge =
    "delete from TSyslog where ((Charge is null) or (Charge = 0)) and SR='S' and LogDate < :Before";
// 86400 seconds; ClearZeroChargeLog counts back from the present moment, not from midnight.
constexpr qint64 kChargePendingSeconds = 24 * 60 * 60;
const char* const kSqlClearAll = "delete from TSyslog";

// Time-outs of the module's own connection (the start-up's reads and the master windows').
constexpr int kStatementSeconds = 60;
constexpr int kConnectSeconds = 5;

// 128 MB for both, because MySQL holds an in-memory temporary table to the smaller of the two
// limits; raising one alone would change nothing. The setting lasts as long as the session, so
// each new connection needs it again.
const char* const kSqlMySqlSession =
    "set session tmp_table_size = 134217728, max_heap_table_size = 134217728";

} // namespace

// The columns of kSqlTelNo for every number, ordered by customer code and then number, so that a
// customer's numbers stand together.
const char* const TDM1::kSqlTelAll =
    "select TT.*, MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS, MU.UserName JishaUserName\r\n"
    "from TTelNo TT\r\nleft outer join MTokui MT on (MT.TokuiID = TT.TokuiID)\r\n"
    "left outer join MUser MU on (MU.UserID = TT.JishaUserID)\r\n"
    "order by MT.TokuiCode1, MT.TokuiCode2, TT.TelNo";
const char* const TDM1::kSqlTokuiAll =
    "select *\r\nfrom MTokui\r\norder by TokuiCode1, TokuiCode2\r\n";
const char* const TDM1::kSqlUserAll = "select *\r\nfrom MUser\r\norder by UserID";

// Builds the timer and the datasets, but reads no settings and touches no database. The datasets
// have no connection until DataModuleCreate has run.
TDM1::TDM1(std::string iniPath, UiSeam& ui, Clock& clock, QObject* parent)
    : QObject(parent), m_iniPath(std::move(iniPath)), m_ui(ui), m_clock(clock),
      m_summaryMasters(std::make_shared<SummaryMasters>())
{
    // Single shot: one request gives one refresh, and starting it again while it runs replaces the
    // earlier wait.
    m_openTimer = new QTimer(this);
    m_openTimer->setSingleShot(true);
    connect(m_openTimer, &QTimer::timeout, this, &TDM1::OpenTimerTimer);

    // The statement is left empty because its date bounds move with the day; OpenCallLog sets it
    // before each opening.
    m_qSyslog =
        makeDataSet("QSyslog", "",
                    {F("LogDate", "日付", 13), N("TelNo", "電話番号", 15), F("SR", "区分"),
                     F("TokuiNameS", "相手先", 15), F("UserName", "担当者", 8),
                     F("TokuiUserName", "相手担当", 8), F("Tokki", "特記", 10),
                     F("Charge", "料金", 6), F("EndDate", "終了", 18), H("Rem", "備　考"),
                     H("FromHost", "呼出元"), H("ToHost", "発信先"), H("SyslogHost", "ルーター"),
                     H("PeerName", "ピアNo."), H("JishaUserID"), H("TokuiID")},
                    AO::MultiRow, {"TokuiNameS", "UserName", "Rem", "Tokki", "TokuiUserName"});
    // Never opened by a statement in this module: PrepareSummary closes it and RefreshSummary
    // hands it rows that were read and joined elsewhere. Its fields are left open, as the columns
    // change with the grouping.
    m_qAccount = makeDataSet("QAccount", "", {}, AO::MultiRow);
    // Needs its TelNo parameter before it is opened; OpenCustomer does both.
    m_qCustomer = makeDataSet("QCustomer", kSqlCustomer, {}, AO::SingleRow);
    m_qTokuiAll = makeDataSet("QTokuiAll", kSqlTokuiAll,
                              {H("TokuiId"),
                               N("TokuiCode1", "ｺｰﾄﾞ", 10),
                               N("TokuiCode2", "枝番", 4),
                               H("TokuiKubun"),
                               H("TokuiRank"),
                               H("GyoushuId"),
                               H("ParentId"),
                               H("ScheduleOn"),
                               H("TokuiName", "", 30),
                               H("TokuiKana", "", 30),
                               F("TokuiNameS", "顧客名", 25),
                               H("Delegate"),
                               H("CreateDate"),
                               H("SaveDate"),
                               H("SaveUser"),
                               H("DelFlag"),
                               N("Zip", "〒", 8),
                               F("Addr1", "住所1", 20),
                               F("Addr2", "住所２", 20),
                               N("Tel1", "", 12),
                               N("Tel2", "", 12),
                               N("Fax", "", 12),
                               H("Email"),
                               H("Url"),
                               F("Rem", "備考", 50)},
                              AO::MultiRow);
    m_qTelNo = makeDataSet("QTelNo", kSqlTelNo, {}, AO::SingleRow);
    m_qTelAll = makeDataSet(
        "QTelAll", kSqlTelAll,
        {N("TelNo", "電話番号", 20), N("TokuiCode1", "ｺｰﾄﾞ", 10), N("TokuiCode2", "枝番", 2),
         F("TokuiNameS", "顧客名", 30), F("JishaUserName", "自社担当者", 10),
         F("TokuiUserName", "相手担当者", 10), F("Tokki", "特記事項", 30), H("TokuiID"),
         H("JishaUserID")},
        AO::MultiRow,
        {"TokuiCode1", "TokuiCode2", "TokuiNameS", "JishaUserName", "TokuiUserName", "Tokki"});
    m_qTokui = makeDataSet("QTokui", kSqlTokui, {}, AO::SingleRow);
    m_qTokuiIchiran = makeDataSet("QTokuiIchiran", kSqlTokuiIchiran,
                                  {F("TokuiCode1", "ｺｰﾄﾞ", 10), F("TokuiCode2", "枝番", 3),
                                   F("TokuiNameS", "名称", 25), H("TokuiID", "ID")},
                                  AO::MultiRow, {"TokuiCode1", "TokuiCode2", "TokuiNameS"});
    m_qJishaUserIchiran =
        makeDataSet("QJishaUserIchiran", kSqlJishaUserIchiran,
                    {F("UserID", "ID", 10), F("UserName", "名称", 20)}, AO::MultiRow, {"UserName"});
    m_qRankIchiran =
        makeDataSet("QRankIchiran", kSqlRankIchiran,
                    {F("RankID", "ID"), F("RankName", "ランク", 20)}, AO::MultiRow, {"RankName"});
    m_qGyoushuIchiran = makeDataSet("QGyoushuIchiran", kSqlGyoushuIchiran,
                                    {F("GyoushuID", "ID"), F("GyoushuName", "業種", 30)},
                                    AO::MultiRow, {"GyoushuName"});
    m_qUserAll = makeDataSet("QUserAll", kSqlUserAll,
                             {H("UserId"), F("UserName", "担当者", 15), H("UserPasswd"),
                              N("PhoneNo", "電話番号", 20), F("EmailAddress", "E-Mail", 25),
                              F("EmailAddress2", "E-Mail2", 25), H("GroupId"), H("AuthKubun"),
                              H("CreateDate"), H("SaveDate"), H("SaveUser")},
                             AO::MultiRow);
    m_qUser = makeDataSet("QUser", kSqlUser, {}, AO::SingleRow);
    m_qEMailIchiran =
        makeDataSet("QEMailIchiran", kSqlEMailIchiran,
                    {H("UserID"), F("UserName", "担当者", 15), F("EMailAddress", "ﾒｰﾙｱﾄﾞﾚｽ", 25)},
                    AO::MultiRow, {"UserName"});
}

// DataModuleDestroy may already have been called by the owner; its flag makes this second call do
// nothing.
TDM1::~TDM1()
{
    DataModuleDestroy();
}

// Each dataset is made a direct child of the module. Qt then deletes it with the module, and
// DataModuleCreate finds it with findChildren to set its conversion and connection; a set given
// another parent would get neither.
DataSet* TDM1::makeDataSet(const char* name, const char* sql, std::vector<FieldSpec> fields,
                           DataSet::AfterOpen kind, std::vector<std::string> converted)
{
    auto* set = new DataSet(QString::fromLatin1(name), this);
    set->setSql(sql);
    set->setFields(std::move(fields));
    set->setAfterOpen(kind, std::move(converted));
    return set;
}

// Copies the ini file into m_settings, with a default for most numbers and colours. Passwd is
// still in its scrambled form afterwards; DataModuleCreate decodes it, so a later call to this
// method alone would leave the scrambled text in place.
void TDM1::readSettings()
{
    IniFile ini(m_iniPath);
    TDM1Settings& s = m_settings;
    s.HostName = ini.readString("Database", "HostName");
    s.DatabaseName = ini.readString("Database", "DatabaseName");
    s.Id = ini.readString("Database", "Id");
    s.Passwd = ini.readString("Database", "Passwd");
    s.Tls = ini.readString("Database", "TLS");
    s.TlsCaFile = ini.readString("Database", "TLSCAFile");
    s.WireCrypt = ini.readString("Database", "WireCrypt");
    // Only 1 means EUC-JP; any other value is Shift_JIS, for reading and writing alike (a
    // 2 taken as EUC on one side only would garble every name saved).
    s.MojiCode = ini.readInteger("Database", "MojiCode", 0) == 1 ? 1 : 0;
    // 0 is Firebird and 1 MySQL. Other values are kept as they are and fail later, in
    // openConnection, with a message that gives the number.
    s.Driver = ini.readInteger("Database", "Driver", 0);
    s.Name = ini.readString("General", "Name");
    s.Pop = ini.readInteger("General", "Pop", 20);
    s.Kyokuban = ini.readString("General", "Kyokuban");
    s.Tomei = ini.readFlag("General", "Tomei");
    s.TomeiLevel = ini.readInteger("General", "TomeiLevel", 255);
    // How many days before today the call log reaches back; see CallLogSql.
    s.BeforeDate = ini.readInteger("General", "BeforeDate", 10);
    // The zero fill builds a text of this many characters: a hand-edited file must not
    // ask for millions (the settings dialog keeps it within the same bounds).
    s.TokuiCodeKeta = std::clamp(ini.readInteger("General", "TokuiCodeKeta", 0), 0, 20);
    s.SMTP = ini.readString("Database", "SMTP");
    s.Mail = ini.readString("Database", "Mail");
    s.MailKubun = ini.readInteger("Database", "MailKubun", 0);
    // A colour text that is neither a name nor a number keeps the default colour.
    s.BackColor =
        ColorFromText(ini.readString("General", "BackColor", "clYellow")).value_or(0x00FFFF);
    // The fallback numbers are the default colours with blue in the highest byte: 0x800000 is
    // navy, and 0x00FFFF above is yellow (green and red full, no blue).
    s.FontColor =
        ColorFromText(ini.readString("General", "FontColor", "clNavy")).value_or(0x800000);
    s.HideVexo = ini.readFlag("Hide", "Vexo");
    s.SyslogView = ini.readFlag("Syslog", "View");
}

// Returns false only when openConnection has failed, by which time the user has been told and quit
// has been requested. True does not promise a database: it is also returned for an unreadable
// password, for no database name and when the connection is left for later.
bool TDM1::DataModuleCreate()
{
    PopSlotBusy = {false, false, false};
    LastPopName.clear();
    LastPopTime = m_clock.now();

    readSettings();
    // The conversion depends on MojiCode, so this follows readSettings; it comes before any
    // dataset is opened, so that the first rows are converted too.
    const bool euc = dbText().euc();
    for (DataSet* set : findChildren<DataSet*>(Qt::FindDirectChildrenOnly))
        set->setEucConversion(euc);

    // The raw-text panel comes first: a start cut short by a bad password must not lose
    // it, or the View flag written at the end would switch it off for good.
    if (m_settings.SyslogView && ShowSyslogView)
        ShowSyslogView();

    // A scrambled password with a group that is not a number is a conversion error: it
    // is shown like any error of the start-up, and the rest of the start-up is skipped
    // (the desk runs without a database until the settings are put right).
    std::string error;
    auto plain = TryDecodePasswd(m_settings.Passwd, &error, PasswdKeyFromIni(IniFile(m_iniPath)));
    if (!plain) {
        // connectionParams copies this field, so the text that could not be decoded must not stay
        // in it and be sent as a password.
        m_settings.Passwd.clear();
        m_ui.showError(QStringLiteral("設定ファイルのパスワード (Passwd) を読めませんでした。"
                                      "「設定」で入れ直して下さい。\n\n") +
                       fromCp932(error));
        return true;
    }
    // From here on m_settings holds the plain password, the form connectionParams expects.
    m_settings.Passwd = *plain;

    // Without a database name the desk is not set up yet: no connection is tried and no error is
    // shown.
    if (trimmed(m_settings.DatabaseName).empty())
        return true;

    if (ConnectLater) {
        // Tells the rest of the module that a connection is to come; whoever makes it reports
        // through ConnectionOpened or ConnectionRefused.
        m_connectionWanted = true;
        // The tools need no database: they are there while it is being reached.
        if (BuildToolMenu)
            BuildToolMenu();
        return true;
    }
    if (!openConnection())
        return false;
    // The datasets receive a plain pointer, so m_connection must not be replaced while they may
    // still use it. This has to come before OpenCallLog, which opens one of them.
    for (DataSet* set : findChildren<DataSet*>(Qt::FindDirectChildrenOnly))
        set->setConnection(m_connection.get());
    if (m_settings.Driver == 1) {
        // The all-time summary groups every call row; with the server's default 16 MB the
        // grouping table goes to disk and takes about three times as long.
        try {
            // A refusal is only logged: the session then keeps the server's own limits, which
            // makes large groupings slower but not wrong.
            m_connection->execute(kSqlMySqlSession);
        } catch (const std::exception& e) {
            qWarning().noquote() << "session settings refused:" << fromCp932(e.what());
        }
    }

    try {
        OpenCallLog();
        if (BuildToolMenu)
            BuildToolMenu();
    } catch (const std::exception& e) {
        // An unreadable call log does not stop the start: the error is shown and the method still
        // returns true.
        m_ui.showError(ErrorText("通話記録を開けませんでした。", e));
    }
    return true;
}

// Removes the tool menu at most once, whether the owner or the destructor comes first.
void TDM1::DataModuleDestroy()
{
    if (m_destroyed)
        return;
    // Set before the callback runs, so that a call made from inside it returns at once.
    m_destroyed = true;
    if (ClearToolMenu) {
        try {
            // Exceptions are swallowed because the destructor also comes this way, and one that
            // left a destructor would end the program.
            ClearToolMenu();
        } catch (...) {
            // Each menu item's own failure is ignored on the way out.
        }
    }
}

// Turns the settings into what a driver needs. The host name is given for MySQL alone; for
// Firebird the host is part of the database text, as in the "localhost:" form used after a
// refusal. The password must already be decoded.
db::ConnectionParams TDM1::connectionParams() const
{
    db::ConnectionParams p;
    p.driver = m_settings.Driver;
    p.database = m_settings.DatabaseName;
    p.userName = m_settings.Id;
    p.password = m_settings.Passwd;
    // A hung server fails the statement (and the connection) instead of holding the desk.
    p.timeoutSeconds = kStatementSeconds;
    p.connectTimeoutSeconds = kConnectSeconds;
    db::SetTransportSecurity(p, m_settings.Tls, m_settings.TlsCaFile, m_settings.WireCrypt);
    if (m_settings.Driver == 0)
        p.charset = m_settings.MojiCode == 1 ? "EUCJ_0208" : "SJIS_0208";
    else if (m_settings.Driver == 1)
        p.hostName = m_settings.HostName;
    return p;
}

// Makes at most two attempts: one with the settings' login and, if that is refused, one with the
// login the user types. An unknown driver gets no prompt, as no login would help. When both fail,
// connectionFailed tells the user and quits. m_connection may then still hold an object that is
// not open, so m_connected is the flag to trust.
bool TDM1::openConnection()
{
    db::ConnectionParams params = connectionParams();
    m_connection = db::Connection::create(m_settings.Driver);
    std::string message;
    if (!m_connection) {
        message = "unknown database driver " + std::to_string(m_settings.Driver);
    } else {
        try {
            m_connection->open(params);
            m_connected = true;
            // Keeps the parameters that worked, which after a prompt differ from the settings: the
            // typed login is not written back to m_settings.
            m_openedParams = params;
            return true;
        } catch (const db::DbError& e) {
            message = e.what();
        }
        // The second attempt goes through the Firebird server on this machine: a database name of
        // desk.fdb becomes localhost:desk.fdb.
        if (m_settings.Driver == 0)
            params.database = "localhost:" + m_settings.DatabaseName;
        // The prompt works on Unicode while the parameters hold CP932 bytes, hence the conversion
        // here and back again below.
        QString user = fromCp932(params.userName);
        QString password = fromCp932(params.password);
        if (m_ui.loginPrompt(user, password)) {
            params.userName = toCp932(user);
            params.password = toCp932(password);
            try {
                m_connection->open(params);
                m_connected = true;
                m_openedParams = params;
                return true;
            } catch (const db::DbError& e) {
                // Replaces the first refusal's text, so the user sees the latest cause; after a
                // cancelled prompt the first one is still shown.
                message = e.what();
            }
        }
    }

    connectionFailed(message);
    return false;
}

// The order is the user's path: the cause, the settings dialog to correct it, the notice and then
// the quit. Nothing here reads the settings again or retries, so a correction takes effect at the
// next start.
void TDM1::connectionFailed(const std::string& message)
{
    m_ui.messageBox(QStringLiteral("エラー"),
                    QStringLiteral("データベースを開けませんでした。\n原因は・・・\n"
                                   "1) IDとパスワード違い？\n2) データベースが動いていません。\n") +
                        fromCp932(message),
                    UiSeam::Icon::Warning);
    m_ui.showSettingsDialog();
    m_ui.messageBox(QString(), QStringLiteral("一旦終了します。"), UiSeam::Icon::None);
    m_ui.quit();
}

// Records a connection made by the owner. It does not set m_connection, so inPlaceConnection,
// which tests both, goes on throwing until there is one.
void TDM1::ConnectionOpened(const db::ConnectionParams& params)
{
    m_connected = true;
    m_openedParams = params;
}

// Answers a refused connection with the parameters for another try, or with nothing once
// connectionFailed has run.
std::optional<db::ConnectionParams> TDM1::ConnectionRefused(const std::string& message)
{
    // The exchange sets the flag and returns its old value, so the prompt appears once in the
    // module's life. The first refusal asks for a login; a second refusal, or a cancelled prompt,
    // goes straight to connectionFailed.
    if (!std::exchange(m_loginAsked, true)) {
        db::ConnectionParams params = connectionParams();
        if (m_settings.Driver == 0)
            params.database = "localhost:" + m_settings.DatabaseName;
        QString user = fromCp932(params.userName);
        QString password = fromCp932(params.password);
        if (m_ui.loginPrompt(user, password)) {
            params.userName = toCp932(user);
            params.password = toCp932(password);
            return params;
        }
    }
    connectionFailed(message);
    return std::nullopt;
}

// The range is half open, so today's calls are in it up to midnight whatever their time. With
// beforeDate 10 and today the 15th, it runs from the start of the 5th up to, but not including,
// the 16th. The outer joins keep calls from numbers that have no entry in TTelNo.
std::string TDM1::CallLogSql(QDate today, int beforeDate)
{
    return " select TS.*, MT.TokuiNameS, TT.JishaUserID, TT.TokuiUserName, MU.UserName, "
           "TT.TokuiID, TT.Tokki from TSyslog TS left outer join TTelNo TT on (TT.TelNo = "
           "TS.TelNo) left outer join MTokui MT on (MT.TokuiID = TT.TokuiID) left outer join "
           "MUser MU on (MU.UserID = TT.JishaUserID) where TS.LogDate >= '" +
           SqlDate(today.addDays(-beforeDate)) + "'" + " and   TS.LogDate < '" +
           SqlDate(today.addDays(1)) + "'" + " order by TS.LogDate DESC";
}

std::string TDM1::ToDbText(std::string_view sjis) const
{
    return dbText().toDb(sjis);
}

std::string TDM1::FromDbText(std::string_view dbText) const
{
    // The parameter hides the member function of the same name, so this-> is needed here.
    return this->dbText().fromDb(dbText);
}

// Throws instead of returning nothing, so that callers handle a missing database in the same catch
// as a failed statement. Call it inside that try.
db::Connection& TDM1::inPlaceConnection()
{
    if (!m_connected || !m_connection)
        throw db::DbError("the database is not connected", true);
    return *m_connection;
}

std::string TDM1::NormalizeTelNo(std::string_view telNo) const
{
    // The qualification reaches the free function, which this member's name would otherwise hide.
    return telvane::NormalizeTelNo(telNo, m_settings.Kyokuban);
}

// Empty when the number is not in TTelNo. A number without a customer still gives a row, with a
// NULL name, because of the outer join.
std::string TDM1::TokuiNameByTelNo(db::Connection& c, const std::string& telNo)
{
    db::RowSet rs = c.query(kSqlTokuiNameByTelNo, {{"TelNo", TelNoParam(telNo)}});
    if (rs.empty())
        return {};
    return FromDbText(rs.at(0, "TokuiNameS").bytes);
}

// A number over the length limit is looked up as NULL, counts 0 rows and so is reported as not
// existing.
bool TDM1::TelNoExists(db::Connection& c, const std::string& telNo)
{
    db::RowSet rs = c.query(kSqlTelNoExists, {{"TelNo", TelNoParam(telNo)}});
    return !rs.empty() && cellInteger(rs.at(0, "C")) > 0;
}

// Returns the bytes as the database holds them, without FromDbText; an unknown user gives an empty
// text.
std::string TDM1::UserEmail2(db::Connection& c, const std::string& userId)
{
    db::RowSet rs = c.query(kSqlUserEmail2, {{"UserID", Text(userId)}});
    if (rs.empty())
        return {};
    return rs.at(0, "EmailAddress2").bytes;
}

// Its :TelNo is bound with TelNoParams, which keeps the length rule for callers who run the
// statement themselves.
const char* TDM1::CustomerSql()
{
    return kSqlCustomer;
}

const char* TDM1::TokuiNameByTelNoSql()
{
    return kSqlTokuiNameByTelNo;
}

const char* TDM1::NextTokuiCode1Sql()
{
    return kSqlNextTokuiCode1;
}

const char* TDM1::InsertTokuiSql()
{
    return kSqlInsertTokui;
}

const char* TDM1::InsertTelNoSql()
{
    return kSqlInsertTelNo;
}

const char* TDM1::UserEmail2Sql()
{
    return kSqlUserEmail2;
}

// The look-up parameter alone. The private telNoParams, which differs only in the case of its
// first letter, gives a whole row for the insert.
db::Params TDM1::TelNoParams(const std::string& telNo)
{
    return {{"TelNo", TelNoParam(telNo)}};
}

// Closed first, so that the new number applies to a fresh opening and the previous customer's row
// does not stay on show.
void TDM1::OpenCustomer(const std::string& telNo)
{
    m_qCustomer->close();
    m_qCustomer->setParam("TelNo", TelNoParam(telNo));
    m_qCustomer->open();
}

std::int32_t TDM1::NextTokuiID(db::Connection& c)
{
    return telvane::NextTokuiID(c);
}

// Proposes the highest code plus one, filled with zeros to TokuiCodeKeta digits. A highest code of
// 99 gives 100, written 0100 for a width of 4 and 100 for a width of 0. An empty table gives 1. A
// highest code that is not a number gives an empty text, meaning no proposal. Nothing is reserved:
// another desk may be given the same code.
std::string TDM1::NextTokuiCode1(db::Connection& c)
{
    db::RowSet rs = c.query(kSqlNextTokuiCode1);
    const std::string maxCode = rs.empty() ? std::string() : rs.at(0, "MaxCode").bytes;
    std::int64_t next = 1;
    // Max over an empty table returns one row holding NULL, so it is the empty text, not a missing
    // row, that usually means no customers.
    if (!maxCode.empty()) {
        auto n = parseIniInteger(maxCode);
        if (!n)
            return {};
        // Widened before the addition, so that a code of 2147483647 gives 2147483648 and does not
        // overflow.
        next = std::int64_t(*n) + 1;
    }
    // The sign is set aside so that the zeros go between it and the digits: a highest code of -4
    // with a width of 4 gives -0003.
    std::string digits = std::to_string(next < 0 ? -next : next);
    // Only shorter numbers are filled; one that already has more digits than the width is left
    // whole, not cut.
    if (m_settings.TokuiCodeKeta > 0 && digits.size() < std::size_t(m_settings.TokuiCodeKeta))
        digits.insert(0, std::size_t(m_settings.TokuiCodeKeta) - digits.size(), '0');
    return next < 0 ? "-" + digits : digits;
}

namespace {

// The log line keeps the trace: the statement, the engine's error number and which
// parameters were bound. Never the values, nor the engine's text, which quotes them
// ("Duplicate entry '0312345678'"): customer data stays off the log.
void logWriteFailure(const db::DbError& e, const char* sql, const db::Params& params)
{
    // Gives, for example, " :TelNo :TokuiID :Tokki=NULL": names only, with a mark on those bound
    // as NULL, since a NULL is often what a refusal is about.
    QString names;
    for (const auto& [name, value] : params)
        names += QStringLiteral(" :%1%2").arg(QString::fromStdString(name),
                                              value.isNull() ? QStringLiteral("=NULL") : QString());
    qWarning().noquote() << "write failed: error" << e.code() << "|" << sql << "|" << names;
}

} // namespace

// Executes a write and, on refusal, logs it and passes the same exception on. The caller still
// decides what to do, and InsertNewTokui may retry, so a logged failure is not always one the user
// sees.
void TDM1::runWrite(db::Connection& c, const char* sql, const db::Params& params)
{
    try {
        c.execute(sql, params);
    } catch (const db::DbError& e) {
        logWriteFailure(e, sql, params);
        throw;
    }
}

// Local form with separators, 19 characters; the basis of CreateDate.
std::string TDM1::timeStampLong() const
{
    return m_clock.now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// The 14 digits without separators that SaveDate is built from; being of fixed width, they sort as
// text in order of time.
std::string TDM1::timeStampShort() const
{
    return m_clock.now().toString(QStringLiteral("yyyyMMddHHmmss")).toStdString();
}

// The number and the user ID are bound as given, while the name and the note, which may hold
// Japanese, are converted. The number skips TelNoParam on purpose: a new row must not be stored
// under NULL.
db::Params TDM1::telNoParams(const std::string& TelNo, std::int32_t TokuiID,
                             const std::string& JishaUserID, const std::string& TokuiUserName,
                             const std::string& Tokki) const
{
    return {{"TelNo", Text(TelNo)},
            {"TokuiID", Int(TokuiID)},
            {"JishaUserID", Text(JishaUserID)},
            {"TokuiUserName", Text(ToDbText(TokuiUserName))},
            {"Tokki", Text(ToDbText(Tokki))}};
}

// Returning normally means the row is stored; both ways of failing leave as a DbError. A refusal
// by the engine is logged and passed on, while a customer deleted meanwhile on another desk comes
// back as false from InsertTelNoChecked and is turned into an error here.
void TDM1::InsertTelNoForTokui(db::Connection& c, const std::string& TelNo, std::int32_t TokuiID,
                               const std::string& JishaUserID, const std::string& TokuiUserName,
                               const std::string& Tokki)
{
    const db::Params params = telNoParams(TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki);
    bool stored = false;
    try {
        stored = InsertTelNoChecked(c, params, TokuiID);
    } catch (const db::DbError& e) {
        logWriteFailure(e, kSqlInsertTelNo, params);
        throw;
    }
    // The text is converted to CP932 because error texts are taken as CP932 wherever they are
    // shown.
    if (!stored)
        throw db::DbError(toCp932(QStringLiteral("この番号の顧客は他の端末で削除されています。")),
                          false, 0, db::ErrorKind::RefusedValue);
}

bool TDM1::DeleteTelNo(db::Connection& c, const std::string& TelNo)
{
    return DeleteTelNoRow(c, TelNo);
}

// Converts each text field to the database's encoding. The two dates are left out, as they depend
// on the clock and the driver, and DelFlag is fixed at 0, so values saved through here are marked
// as not deleted.
db::Params TokuiParams(const TokuiValues& v, const DbText& text)
{
    return {{"TokuiID", Int(v.TokuiID)},
            {"TokuiCode1", Text(text.toDb(v.TokuiCode1))},
            {"TokuiCode2", Text(text.toDb(v.TokuiCode2))},
            {"TokuiKubun", Int(v.TokuiKubun)},
            {"TokuiRank", Int(v.TokuiRank)},
            {"GyoushuID", db::Value::int16(v.GyoushuID)},
            {"Parentid", Int(v.Parentid)},
            {"ScheduleOn", Int(v.ScheduleOn)},
            {"TokuiName", Text(text.toDb(v.TokuiName))},
            {"TokuiNameS", Text(text.toDb(v.TokuiNameS))},
            {"TokuiKana", Text(text.toDb(v.TokuiKana))},
            {"DelFlag", Int(0)},
            {"Zip", Text(text.toDb(v.Zip))},
            {"Addr1", Text(text.toDb(v.Addr1))},
            {"Addr2", Text(text.toDb(v.Addr2))},
            {"Tel1", Text(text.toDb(v.Tel1))},
            {"Tel2", Text(text.toDb(v.Tel2))},
            {"Fax", Text(text.toDb(v.Fax))},
            {"EMail", Text(text.toDb(v.EMail))},
            {"URL", Text(text.toDb(v.URL))},
            {"Rem", Text(text.toDb(v.Rem))},
            {"Delegate", Text(text.toDb(v.Delegate))}};
}

// Expects v.TokuiID to be chosen already and stores it as it is; a taken ID comes out as a
// DbError. Use InsertNewTokui to have the ID chosen.
void TDM1::InsertTokui(db::Connection& c, const TokuiValues& v)
{
    db::Params p = TokuiParams(v, dbText());
    p.emplace_back("CreateDate", Text(CreateDateText()));
    p.emplace_back("SaveDate", Text(SaveDateText()));
    runWrite(c, kSqlInsertTokui, p);
}

// UserID is bound unconverted, the same way UserEmail2 looks it up; converting it on one side
// alone could make the two differ.
db::Params TDM1::userParams(const std::string& UserID, const std::string& UserName,
                            const std::string& PhoneNo, const std::string& EMailAddress,
                            const std::string& EMailAddress2) const
{
    return {{"UserID", Text(UserID)},
            {"UserName", Text(ToDbText(UserName))},
            {"PhoneNo", Text(ToDbText(PhoneNo))},
            {"EMailAddress", Text(ToDbText(EMailAddress))},
            {"EMailAddress2", Text(ToDbText(EMailAddress2))}};
}

// CreateDate and SaveDate read the clock one after the other, so on a new row they may lie a
// second apart.
void TDM1::InsertUser(db::Connection& c, const std::string& UserID, const std::string& UserName,
                      const std::string& PhoneNo, const std::string& EMailAddress,
                      const std::string& EMailAddress2)
{
    db::Params p = userParams(UserID, UserName, PhoneNo, EMailAddress, EMailAddress2);
    p.emplace_back("CreateDate", Text(CreateDateText()));
    p.emplace_back("SaveDate", Text(SaveDateText()));
    runWrite(c, kSqlInsertUser, p);
}

bool TDM1::DeleteUser(db::Connection& c, const std::string& UserID)
{
    return DeleteUserCascade(c, UserID);
}

void TDM1::InsertTokuiUser(db::Connection& c, std::int32_t TokuiID, const std::string& UserID)
{
    runWrite(c, kSqlInsertTokuiUser, {{"TokuiID", Int(TokuiID)}, {"UserID", Text(UserID)}});
}

// Removes all of the customer's links to users at once; a customer without links is no error, the
// delete just matches nothing.
void TDM1::DeleteTokuiUsers(db::Connection& c, std::int32_t TokuiID)
{
    runWrite(c, kSqlDeleteTokuiUsers, {{"TokuiID", Int(TokuiID)}});
}

bool TDM1::DeleteTokui(db::Connection& c, std::int32_t TokuiID)
{
    return DeleteTokuiCascade(c, TokuiID);
}

// NULL for the number table, whose insert statement names no SaveDate; other tables get the
// present moment in the short form.
db::Value TDM1::SaveDateValue(MasterTable table) const
{
    if (table == MasterTable::TelNo)
        return db::Value::null();
    return Text(SaveDateText());
}

// The driver setting is cast to db::Driver, so that type's values must keep the ini file's
// numbering.
std::string TDM1::CreateDateText() const
{
    return db::StampText(db::Driver(m_settings.Driver), timeStampLong());
}

std::string TDM1::SaveDateText() const
{
    return db::StampText(db::Driver(m_settings.Driver), timeStampShort());
}

// Picks an ID, tries to store the customer under it and picks again if another desk was faster.
// Returns the ID actually used; the caller's values are not changed, since v is a copy. With
// ownParent the customer becomes its own parent.
std::int32_t TDM1::InsertNewTokui(db::Connection& c, TokuiValues v, bool ownParent)
{
    // Every collision means another desk stored a customer meanwhile, so the loop makes
    // progress; the bound only guards against an engine that misreports the key.
    constexpr int kAttempts = 100;
    for (int attempt = 1;; ++attempt) {
        // Asked anew in each round, because the previous answer is the one that was just taken.
        // Parentid has to be set after it, or a retry would leave the customer pointing at another
        // desk's ID.
        v.TokuiID = NextTokuiID(c);
        if (ownParent)
            v.Parentid = v.TokuiID;
        try {
            InsertTokui(c, v);
            return v.TokuiID;
        } catch (const db::DbError& e) {
            // On a lost connection the check below could not run either, so the original error
            // goes out; after the hundredth refusal it goes out as well.
            if (e.connectionLost() || attempt == kAttempts)
                throw;
            // Asks the table whether the ID is now in use instead of judging by the engine's error
            // number, so the same test serves either driver.
            db::RowSet rs = c.query(kSqlTokuiIdTaken, {{"TokuiID", Int(v.TokuiID)}});
            if (rs.empty() || cellInteger(rs.at(0, "C")) == 0)
                throw; // refused for another reason (a code taken, a text too long)
        }
    }
}

// Does nothing beyond closing when there is no connection, so the log is simply empty then. The
// dataset is closed before its statement is changed, and an exception from the opening leaves it
// to the caller.
void TDM1::OpenCallLog()
{
    m_qSyslog->close();
    if (!m_connected)
        return;
    m_qSyslog->setSql(CurrentCallLogSql());
    m_qSyslog->open();
}

// Built from the clock at each call, so a desk left running past midnight moves on to the new day
// at its next refresh.
std::string TDM1::CurrentCallLogSql() const
{
    return CallLogSql(m_clock.now().date(), m_settings.BeforeDate);
}

// Puts rows that were read elsewhere into the log's dataset. The signal goes out after the
// exchange, so listeners find the new rows. The old ones are returned so that the caller chooses
// when and where a large result is freed.
ShapedResult TDM1::AdoptCallLog(ShapedResult&& rows)
{
    ShapedResult old = m_qSyslog->adopt(std::move(rows));
    emit logReopened();
    return old;
}

// What another connection has to execute after opening to match the module's own; empty for
// drivers other than MySQL.
std::vector<std::string> TDM1::SessionStatements() const
{
    if (m_settings.Driver == 1)
        return {kSqlMySqlSession};
    return {};
}

// Announces the new rows only when they were read. On failure the user has been told, and the log
// stays empty because OpenCallLog had already closed it.
bool TDM1::reopenLog()
{
    try {
        OpenCallLog();
        emit logReopened();
        return true;
    } catch (const std::exception& e) {
        m_ui.showError(ErrorText("通話記録を読み込めませんでした。", e));
        return false;
    }
}

// False means refused by the user, failed, or deleted but not read again, so it does not prove
// that the rows are still there. True with DeleteLogInBackground set means only that the deletion
// was handed over; its outcome is not known here.
bool TDM1::confirmAndDelete(const QString& question, const std::string& sql,
                            const db::Params& params)
{
    if (!m_ui.confirm(QStringLiteral("確認"), question, UiSeam::Icon::Warning, false))
        return false;
    if (DeleteLogInBackground) {
        DeleteLogInBackground(sql, params);
        return true;
    }
    try {
        // Fetched inside the try, so that a missing connection is shown as a message like any
        // failed delete.
        inPlaceConnection().execute(sql, params);
    } catch (const std::exception& e) {
        m_ui.showError(ErrorText("ログを削除できませんでした。", e));
        return false;
    }
    return reopenLog();
}

bool TDM1::ClearZeroChargeLog()
{
    // Written in the form LogDate is compared with. At 10:00 on the 15th it is 10:00 on the 14th;
    // a call logged at exactly that time is spared, since the statement asks for earlier ones. A
    // charge of -1 is neither NULL nor 0, so those calls stay.
    const std::string before = m_clock.now()
                                   .addSecs(-kChargePendingSeconds)
                                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                   .toStdString();
    return confirmAndDelete(
        QStringLiteral("課金ゼロの発信データ（区分S）を削除します。\n"
                       "料金がまだ届いていない通話を残すため、24時間以内のデータは削除しません。"
                       "よろしいですか？"),
        kSqlClearZeroCharge, {{"Before", Text(before)}});
}

bool TDM1::ClearOldLog()
{
    // Worked out once for both the question and the statement, so that a midnight passing while
    // the question is open cannot delete by another day than the one confirmed.
    const QDate cutOff = OldLogCutOff(m_clock.now().date());
    return confirmAndDelete(cutOff.toString(QStringLiteral("yyyy/MM/dd")) +
                                QStringLiteral("以前のログを削除します。よろしいですか？"),
                            "delete from TSyslog where LogDate <  '" + SqlDate(cutOff) + "'");
}

// Has no condition at all: it also removes the calls in progress that ClearZeroChargeLog spares.
bool TDM1::ClearAllLog()
{
    return confirmAndDelete(QStringLiteral("データをすべて削除します。よろしいですか？"),
                            kSqlClearAll);
}

// A cancelled file dialog returns false without a message; a failed write returns false after
// showing one.
bool TDM1::saveLines(const std::vector<std::string>& lines, const QString& proposed)
{
    const std::optional<QString> path = m_ui.saveFileName(proposed);
    if (!path)
        return false;
    const std::string bytes = JoinCrLf(lines);
    QSaveFile file(*path);
    // QSaveFile writes to a temporary file and replaces the target at commit. The tests stop at
    // the first failure, so after a short write commit is not reached and a file already at that
    // path keeps its old contents.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.commit()) {
        m_ui.showError(QStringLiteral("ファイルを保存できませんでした。\n\n") + *path +
                       QStringLiteral(": ") + file.errorString());
        return false;
    }
    return true;
}

// Writes the rows the log's dataset holds now, not a fresh query, so the file matches what was
// last read.
bool TDM1::ExportLogCsv()
{
    std::vector<std::string> lines;
    try {
        // A closed dataset is reported through the same catch as a failed read, instead of giving
        // a file without rows.
        if (!m_qSyslog->isOpen())
            throw db::DbError("QSyslog: Cannot perform this operation on a closed dataset", false);
        lines = DataSetCsvLines(*m_qSyslog, "TelNo");
        // Leaves the log on its last record; the test for an empty set keeps the row from becoming
        // -1.
        if (!m_qSyslog->isEmpty())
            m_qSyslog->setCurrentRow(m_qSyslog->recordCount() - 1);
    } catch (const std::exception& e) {
        m_ui.showError(ErrorText("保存するログを読み込めませんでした。", e));
        return false;
    }
    return saveLines(lines, QStringLiteral("TSyslog_") +
                                m_clock.now().date().toString(QStringLiteral("yyMMdd")) +
                                QStringLiteral(".csv"));
}

// The query to read, the start of each insert line, which ends at the bracket where the columns
// begin, and the file name to propose.
TDM1::SqlExport TDM1::TokuiSqlExport()
{
    return {"select * from MTokui", "insert into MTokui (", "Tokui.sql"};
}

TDM1::SqlExport TDM1::TelNoSqlExport()
{
    return {"select * from TTelNo", "insert into TTelNo (", "TelNo.sql"};
}

bool TDM1::SaveExport(const std::vector<std::string>& lines, const QString& proposed)
{
    return saveLines(lines, proposed);
}

// Reads the summary in place, holding the caller until it is done.
void TDM1::RefreshSummary(int rg1, int rg2, int rg3, int rg4)
{
    const auto read = PrepareSummary(rg1, rg2, rg3, rg4);
    try {
        // The connection is fetched within the try, so a desk without a database ends in the same
        // empty grid as a failed read.
        m_qAccount->adopt(ShapeResult(m_qAccount->shape(), read(inPlaceConnection())));
    } catch (const std::exception&) {
        // The grid stays empty, without a message.
    }
}

// Splits the summary in two. What touches the module's datasets and members is done now, and the
// returned function does the reading on whatever connection it is given. The grid is closed at
// once, so old figures do not stand under new choices.
std::function<db::RowSet(db::Connection&)> TDM1::PrepareSummary(int rg1, int rg2, int rg3, int rg4)
{
    m_qAccount->close();
    // Fixed here and not when the reading starts, so a read that begins after midnight still uses
    // the month the user chose.
    const QDate today = m_clock.now().date();
    const int driver = m_settings.Driver;
    // The statement is built only for its column width: 120 when grouped by number, 0 otherwise.
    // ReadSummary chooses for itself how to read.
    m_summaryTelNoWidth = BuildSummarySql(rg1, rg2, rg3, rg4, driver, today).telNoWidth;
    // Captures copies and no pointer to the module, as no member is named inside. The copied
    // shared pointer keeps the master tables alive even if the module is destroyed while the read
    // is still running.
    return [=, masters = m_summaryMasters](db::Connection& c) {
        return ReadSummary(c, rg1, rg2, rg3, rg4, driver, today, SummaryJoin::Best, masters.get());
    };
}

// Waits a random time of up to ten seconds, so that desks told of a new call at the same moment do
// not all query the server at once. A further request before the timer fires starts the wait
// again, and the requests end in one refresh.
void TDM1::ScheduleLogRefresh()
{
    m_openTimer->start(m_clock.random(10000));
}

// With RefreshCallLog set, the owner does the reading and can hand the rows back through
// AdoptCallLog; otherwise the log is read here and the desk waits for it.
void TDM1::OpenTimerTimer()
{
    m_openTimer->stop();
    if (RefreshCallLog)
        RefreshCallLog();
    else
        reopenLog();
}

} // namespace telvane
