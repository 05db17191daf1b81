#pragma once
// The desk client's main window: tool bar, menus and commands, the raw-text panel, the
// call-log grid, the tray icon and the receiver whose events it hands to the data module.
// Usually hidden (standby); the program lives in the tray and ends only through "終了".

#include <QMainWindow>
#include <QPointer>

#include "DeskExports.h"
#include "db/Database.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QSystemTrayIcon;
class QTableView;
class QToolButton;

namespace telvane {

class CallHistory;
class CallQueue;
class ClientUi;
class DeskDatabase;
class TDM1;
class CallLogFeed;
struct ShapedChanges;
struct ShapedResult;
class TLogGridDelegate;
class TTelvane;
class TextPanelFeed;
class TVkDBSearch;
class ToolMenu;

class TFormMain : public QMainWindow
{
    Q_OBJECT

public:
    // iniPath: tsyslog.ini. ui must outlive the window.
    TFormMain(ClientUi& ui, std::string iniPath, QWidget* parent = nullptr);
    ~TFormMain() override;

    // The creation handler: settings dialog for a missing file, else the port (asked
    // when unset), written back, and the receiver opened on it.
    void FormCreate();
    // Binds the data module (created after the window) before its DataModuleCreate:
    // the hooks it calls at start, the grid over QSyslog.
    void SetDataModule(TDM1* dm);
    TDM1* DataModule() const { return m_dm; }
    // Binds the desk's database workers (after DataModuleCreate connected): caller
    // look-ups, the log refresh and the grid's name look-ups then run on them, and the
    // status bar and the tray say when the database is away. db must outlive the window's
    // use of it (SetDeskDatabase(nullptr) unbinds).
    void SetDeskDatabase(DeskDatabase* db);
    DeskDatabase* Database() const { return m_database; }
    // Incoming calls whose pop-up decision is still to come.
    int PendingCalls() const;
    // The incoming calls' queue (none without a database).
    CallQueue* Calls() const { return m_calls; }
    // Texts of the database state in the status bar.
    static QString DatabaseAwayText();
    static QString DatabaseBackText();

    // Commands by name (Minimize, Export, ..., AccountZeroClear, ...).
    QAction* Action(const QString& name) const;
    TTelvane* Telvane1() const { return m_telvane1; }
    QPlainTextEdit* Memo1() const { return m_memo1; }
    QTableView* LogGrid() const { return m_logGrid; }
    QMenu* ToolPop() const { return m_toolPop; }
    QMenu* PopupMenu1() const { return m_popupMenu1; }
    TVkDBSearch* VkDBSearch1() const { return m_vkDBSearch1; }
    QSystemTrayIcon* IconTray1() const { return m_iconTray1; }
    // Whether the desktop has a tray; without one, standby minimises instead of hiding,
    // so the window stays reachable.
    bool HasTray() const { return m_hasTray; }

    // Receiver events.
    void Telvane1Receive(const std::string& Log);
    void Telvane1TelIn(const std::string& TelNo, const std::string& SyslogHost,
                       const std::string& PeerNo);
    void Telvane1TelOut(const std::string& TelNo, const std::string& SyslogHost,
                        const std::string& PeerNo);
    void Telvane1Charge(const std::string& Charge, const std::string& SyslogHost,
                        const std::string& PeerNo);

    // Re-reads the log and returns to the number that was current (in the background
    // once the workers are bound).
    void RefreshLog();
    // Re-reads the log on the Work worker (the call-log feed); the grid keeps its record
    // under the cursor and its scroll position. One read at a time: a request while one
    // runs is served by one more read after it.
    void RefreshLogInBackground();
    // The desk's call-log feed while the workers are bound (nullptr otherwise).
    CallLogFeed* LogFeed() const { return m_feed; }
    // The master tables the summary joins are read in the background when the desk binds
    // its database, and again when another desk or program changed them (checked every
    // kSummaryMastersMinutes), so that a summary does not wait for them.
    void RefreshSummaryMasters();
    static constexpr int kSummaryMastersMinutes = 1;
    // The workers' word: the database cannot be reached (said once, status bar and tray),
    // or answers again (the log is read again).
    void DatabaseAvailability(bool available, const QString& reason);
    // The workers' word: a statement got no answer within its time-out (said once, status
    // bar and tray tip), or the server answers again (empty).
    void DatabaseAnswering(const QString& notAnswering);
    // The start-up connection is being opened (the status bar says so until it is).
    void DatabaseConnecting(bool connecting);
    static QString DatabaseConnectingText();
    // Puts a log read by the worker into the grid, keeping the cursor's record and the
    // top row (or staying at the top); goToTelNo: then the first row of that number.
    void AdoptLog(ShapedResult&& rows, const std::string* goToTelNo = nullptr);
    // The same for the changes of a read against the rows the grid holds (not whole):
    // the grid gets rows inserted, changed and removed instead of a new model.
    void AdoptLogChanges(ShapedChanges&& changes, const std::string* goToTelNo = nullptr);
    // A log clean-up on the Work worker, the log re-read in the same request; the window
    // shows a busy cursor meanwhile (BackgroundJobs counts what runs).
    void DeleteLogInBackground(std::string sql, db::Params params);
    int BackgroundJobs() const;
    // The customer CSV, customer SQL and number SQL exports, read and made on the Work
    // worker (DeskExports.h); the save dialog follows when the lines are in.
    void ExportInBackground(ExportKind kind);
    // Standby (Minimize, Ctrl+Q): closes the latest pop-up, hides the window.
    void Standby();
    // The tray icon's left click.
    void IconTray1Click();
    // "スタートアップへ登録" (tray menu and the ファイル menu): the autostart entry for
    // this program and its settings file.
    void RegisterStartup();
    // The receiver's port could not be bound: what the user is told (the port, and the
    // program holding it when it can be seen).
    static QString PortErrorText(int port, const std::exception& e);
    // BindRetry's tick: the receiver opened once the port is free.
    void RetryReceiver();
    QTimer* BindRetry() const { return m_bindRetry; }
    // The version box's text.
    static QString VersionText();
    // The settings dialog (Setting command, a start without tsyslog.ini, a database that
    // cannot be opened); after OK the tools menu is rebuilt at once.
    void RunSettings();
    // The broadcast composer with nothing preset (Speak command).
    void SpeakClick();
    // The mail memo about the call-log row under the cursor (SendMail command).
    void SendMailClick();
    // Tools command: the current row's number on the clipboard, ToolPop under sbTool.
    void ToolsClick();
    ToolMenu* Tools() const { return m_tools; }

signals:
    // The window was closed: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QAction* addAction(const char* name, const QString& caption, const QString& tip,
                       const QString& status);
    void buildActions();
    void buildMenus();
    void buildToolBar();
    void buildTray();
    void bindCommands();
    void applyGridLayout();
    void syncGridCursor();
    void HideToTray();
    // After the feed put rows into the grid's data set: the view follows the cursor and
    // goes back to its top row (see CallLogFeed::placeKept).
    void KeepLogPlace(int topRow, bool toNumber);
    void LogReadFailed(const QString& message);
    void LogReadRecovered();
    // The busy cursor while background jobs run.
    void ShowBusy();
    // A field of the call-log row under the cursor (empty with an empty log).
    std::string CurrentLogValue(const char* field) const;
    // The master list in a mode, on the current row's key; the log re-read afterwards.
    void ShowMasterList(const char* mode, const char* keyField);
    // Closes the history windows and takes the openers that lead here back.
    void closeHistories();

    ClientUi& m_ui;
    std::string m_iniPath;
    TDM1* m_dm = nullptr;
    bool m_hasTray = false;

    std::map<QString, QAction*> m_actions;
    TTelvane* m_telvane1 = nullptr;
    QPlainTextEdit* m_memo1 = nullptr;
    TextPanelFeed* m_memoFeed = nullptr;
    QSplitter* m_splitter = nullptr;
    QTableView* m_logGrid = nullptr;
    TLogGridDelegate* m_delegate = nullptr;
    QMenu* m_toolPop = nullptr;
    ToolMenu* m_tools = nullptr;
    QMenu* m_popupMenu1 = nullptr;
    QSystemTrayIcon* m_iconTray1 = nullptr;
    QToolButton* m_sbTool = nullptr;
    TVkDBSearch* m_vkDBSearch1 = nullptr;
    DeskDatabase* m_database = nullptr;
    CallQueue* m_calls = nullptr;
    QTimer* m_summaryMastersTimer = nullptr;
    QTimer* m_bindRetry = nullptr;
    QLabel* m_dbStatus = nullptr;
    CallLogFeed* m_feed = nullptr;
    int m_backgroundJobs = 0;             // exports under way
    QString m_logSlow;                    // the status bar's word on a refresh that failed
    QString m_dbNotAnswering;             // the status bar's word on a server that does not answer
    CallHistory* m_callHistory = nullptr; // while the workers are bound
};

} // namespace telvane
