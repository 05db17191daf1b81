/*
 * Runs the desk's main window: the call log grid, the syslog panel, the commands, the tray icon
 * and the UDP receiver's events. An incoming call goes to the call queue, while an outgoing call
 * or a charge only asks for the log to be read again. The log lives in the data module's QSyslog,
 * which the grid shows and the feed refreshes in the background. SetDataModule has to come before
 * SetDeskDatabase, because the queue, the feed and the call histories are built from both. Either
 * pointer can be unset, so the handlers test for what they need.
 */
#include "TFormMain.h"

#include "Autostart.h"
#include "CallHistory.h"
#include "CallIn.h"
#include "CallLogFeed.h"
#include "ClientUi.h"
#include "Cp932Qt.h"
#include "DbStep.h"
#include "DeskDatabase.h"
#include "DeskExports.h"
#include "Desktop.h"
#include "Exports.h"
#include "HistorySql.h"
#include "IniFile.h"
#include "PortHolder.h"
#include "TDM1.h"
#include "TFormAddTelNo.h"
#include "TFormCust.h"
#include "TFormCustView.h"
#include "TFormPop.h"
#include "TFormSendMail.h"
#include "TFormSetting.h"
#include "TFormSpeak.h"
#include "TFormSum.h"
#include "TFormTokuiImport.h"
#include "TLogGridDelegate.h"
#include "TTelvane.h"
#include "TVkDBSearch.h"
#include "TextPanelFeed.h"
#include "ToolMenu.h"
#include "Version.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

namespace telvane {
namespace {

constexpr int kDefaultPort = 50000;
// PortErrorText tells the user this value divided by 1000, in whole seconds: 5000 reads as 5. A
// value that is no multiple of 1000 would be announced wrongly.
constexpr int kBindRetryMs = 5000;
// Standby's hint where there is no tray to end the program from.
const QString kNoTrayCloseHint =
    QStringLiteral("終了は，メニューの「ファイル」→「終了」を選んでください。");
constexpr int kRowHeight = 17;
constexpr int kMemo1Lines = 5000;
constexpr int kMemoHeight = 60;

const QString kSame = QStringLiteral("\x01"); // the tool tip serves the status bar as well

} // namespace

// Builds the window with no data and no open port; FormCreate opens the receiver later. The order
// counts: buildActions fills the map in which the menus, the tool bar, the grid and the tray code
// look up their actions by name, so it has to run before them.
TFormMain::TFormMain(ClientUi& ui, std::string iniPath, QWidget* parent)
    : QMainWindow(parent), m_ui(ui), m_iniPath(std::move(iniPath))
{
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Telvane"));
    setWindowIcon(AppIcon());
    // Minimise and maximise only: no close button, no system menu.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    setFont(PGothicFont(12));
    resize(517, 355);
    CentreOnScreen(*this);

    m_telvane1 = new TTelvane(this);
    m_telvane1->OnReceive = [this](const std::string& log) { Telvane1Receive(log); };
    m_telvane1->OnTelIn = [this](const std::string& t, const std::string& h, const std::string& p) {
        Telvane1TelIn(t, h, p);
    };
    m_telvane1->OnTelOut = [this](const std::string& t, const std::string& h,
                                  const std::string& p) { Telvane1TelOut(t, h, p); };
    m_telvane1->OnCharge = [this](const std::string& c, const std::string& h,
                                  const std::string& p) { Telvane1Charge(c, h, p); };

    m_toolPop = new QMenu(this);
    m_toolPop->setObjectName(QStringLiteral("ToolPop"));
    TFormPop::SetToolPop(m_toolPop);
    TFormCust::SetToolPop(m_toolPop);
    m_tools = new ToolMenu(m_iniPath, m_toolPop, this);

    buildActions();
    TFormPop::SetHistoryAction(Action(QStringLiteral("PopHistory")));
    buildMenus();
    buildToolBar();

    m_memo1 = new QPlainTextEdit(this);
    m_memo1->setObjectName(QStringLiteral("Memo1"));
    m_memo1->setReadOnly(true);
    // A desk runs all day and anyone can send it datagrams of up to 8 KB: the panel keeps
    // the newest lines only.
    m_memo1->setMaximumBlockCount(kMemo1Lines);
    m_memo1->setMinimumHeight(24);
    m_memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab passes the panel by, but a click still gives it the focus, so its text can be selected
    // and copied.
    m_memo1->setFocusPolicy(Qt::ClickFocus);
    m_memo1->setAttribute(Qt::WA_InputMethodEnabled, false);
    // Hidden to match ViewSyslog, which is created unchecked. From here on the panel is shown and
    // hidden by that action's toggled handler, which keeps the two in step.
    m_memo1->hide();
    m_memoFeed = new TextPanelFeed(m_memo1);

    m_logGrid = new QTableView(this);
    m_logGrid->setObjectName(QStringLiteral("LogGrid"));
    m_logGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_logGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_logGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_logGrid->verticalHeader()->hide();
    m_logGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The minimum is lowered along with the default: Qt's smallest allowed section size depends on
    // the style and font and could be more than 17 pixels.
    m_logGrid->verticalHeader()->setMinimumSectionSize(kRowHeight);
    m_logGrid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_logGrid->horizontalHeader()->setHighlightSections(false);
    m_logGrid->setWordWrap(false);
    // With this policy the grid's own actions make up its context menu, so adding CallHistory is
    // all it takes to offer it on a right click.
    m_logGrid->setContextMenuPolicy(Qt::ActionsContextMenu);
    m_logGrid->addAction(Action(QStringLiteral("CallHistory")));
    m_vkDBSearch1 = new TVkDBSearch(m_ui, this);
    m_vkDBSearch1->setObjectName(QStringLiteral("VkDBSearch1"));
    m_vkDBSearch1->SearchGrid = m_logGrid;
    m_vkDBSearch1->SearchType = TSearchType::stAll;

    m_splitter = new QSplitter(Qt::Vertical, this);
    m_splitter->setObjectName(QStringLiteral("Splitter1"));
    // The order fixes the indexes: 0 is the panel and 1 the grid, both for the stretch factors
    // below and for the sizes set when the panel is shown. With factors 0 and 1 the grid takes the
    // extra height when the window grows.
    m_splitter->addWidget(m_memo1);
    m_splitter->addWidget(m_logGrid);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setChildrenCollapsible(false);
    setCentralWidget(m_splitter);

    statusBar()->setObjectName(QStringLiteral("StatusBar1"));
    m_dbStatus = new QLabel(this);
    m_dbStatus->setObjectName(QStringLiteral("DbStatus"));
    // Messages from the database and the log reader end up in this label. As plain text, a
    // character such as < in them is shown and not taken for markup.
    m_dbStatus->setTextFormat(Qt::PlainText);
    // A permanent widget stays in view while showMessage or a command's status tip covers the
    // normal part of the bar.
    statusBar()->addPermanentWidget(m_dbStatus);

    buildTray();
    bindCommands();
}

TFormMain::~TFormMain()
{
    // The data module may be gone already (the session ends it first): only the openers,
    // which know this window, are taken back.
    closeHistories();
    // The action and the menu are children of this window and go with it, while the pop-up and
    // customer classes were given them for all their windows. They are taken back here so that no
    // later window uses a deleted object.
    TFormPop::SetHistoryAction(nullptr);
    TFormPop::SetToolPop(nullptr);
    TFormCust::SetToolPop(nullptr);
}

// Creates an action owned by the window and files it in m_actions under its object name, the key
// that Action() looks for. Names must be unique, as a second action of the same name would take
// the first one's place in the map. With an empty tip, Qt uses the caption as the tool tip.
QAction* TFormMain::addAction(const char* name, const QString& caption, const QString& tip,
                              const QString& status)
{
    auto* a = new QAction(caption, this);
    a->setObjectName(QLatin1String(name));
    if (!tip.isEmpty())
        a->setToolTip(tip);
    // kSame has to be tested first: it is a marker and not empty, so the next branch would put the
    // marker itself in the status bar.
    if (status == kSame)
        a->setStatusTip(tip);
    else if (!status.isEmpty())
        a->setStatusTip(status);
    m_actions[a->objectName()] = a;
    return a;
}

// Gives null for an unknown name. Callers such as buildTray use the result without a test, so a
// name has to match its entry in buildActions exactly, case included.
QAction* TFormMain::Action(const QString& name) const
{
    const auto it = m_actions.find(name);
    return it == m_actions.end() ? nullptr : it->second;
}

// Creates the commands without any behaviour: bindCommands connects them, apart from Startup,
// which buildTray connects together with its twin in the tray menu. The status text of Minimize
// tells the user to quit from the tray; buildTray replaces it where there is none.
void TFormMain::buildActions()
{
    QStyle* s = style();
    addAction("Minimize", QStringLiteral("待機"), QStringLiteral("待機"),
              QStringLiteral("終了は，タスクトレイアイコンを右クリックして終了を選んでください。"))
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    Action("Minimize")->setIcon(s->standardIcon(QStyle::SP_TitleBarMinButton));
    addAction("Export", QStringLiteral("ログ保存"), QStringLiteral("ログ保存"),
              QStringLiteral("CSV形式でデータを保存します。"));
    addAction("CustExport", QStringLiteral("顧客ﾃﾞｰﾀCSV保存"), QStringLiteral("顧客データ保存"),
              QStringLiteral("CSV形式で顧客データを保存します。"));
    addAction("CustImport", QStringLiteral("顧客データ取込"), {},
              QStringLiteral("CSV形式の住所録から顧客を取り込みます。"));
    addAction("CustSQLExport", QStringLiteral("顧客ﾃﾞｰﾀSQL出力"), {}, {});
    addAction("TelSQLExport", QStringLiteral("電話番号SQL出力"), {}, {});
    addAction("Speak", QStringLiteral("同報"), QStringLiteral("同報メッセージ送信"),
              QStringLiteral("すべてのマシンにメッセージを送ります。"))
        ->setIcon(s->standardIcon(QStyle::SP_MessageBoxInformation));
    addAction("ViewSyslog", QStringLiteral("Syslog表示"), {}, {})->setCheckable(true);
    addAction("Closes", QStringLiteral("終了"), {}, {});
    // The tray menu's command, in the menu bar too: a desktop without a tray (GNOME's
    // default) shows no tray menu.
    addAction("Startup", QStringLiteral("スタートアップへ登録"), {},
              QStringLiteral("ログイン時にTelvaneを起動します。"));
    addAction("CustMaster", QStringLiteral("顧客ﾏｽﾀ"), QStringLiteral("顧客マスタ"),
              QStringLiteral("顧客登録，編集用画面を表示します。"))
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogDetailedView));
    addAction("UserList", QStringLiteral("担当者ﾏｽﾀ"),
              QStringLiteral("担当者の登録編集画面を表示します。"), kSame);
    addAction("TelNoList", QStringLiteral("電話番号リスト"),
              QStringLiteral("電話番号の登録編集画面を表示します。"), kSame)
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogListView));
    addAction("Search", QStringLiteral("検索"), QStringLiteral("検索をします。"), kSame)
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogContentsView));
    addAction("Sum", QStringLiteral("集計"), QStringLiteral("集計をします。"), kSame);
    addAction("Setting", QStringLiteral("設定"), QStringLiteral("設定画面を表示します。"), kSame);
    addAction("Version", QStringLiteral("バージョン"),
              QStringLiteral("バージョン情報を表示します。"), kSame);
    addAction("Tools", QStringLiteral("ツール"), {}, {})
        ->setIcon(s->standardIcon(QStyle::SP_ComputerIcon));
    addAction("SendMail", QStringLiteral("メール送信"), QStringLiteral("メールを送信します。"),
              kSame)
        ->setIcon(s->standardIcon(QStyle::SP_DialogSaveButton));
    addAction("AddNo", QStringLiteral("番号登録"), {}, {})
        ->setIcon(s->standardIcon(QStyle::SP_FileDialogNewFolder));
    addAction("AccountZeroClear", QStringLiteral("課金ゼロのログデータを削除する"),
              QStringLiteral("課金ゼロの発信データをクリアします。（受信データは消えません）"),
              kSame);
    addAction("MonthBeforeLogClear", QStringLiteral("3ヶ月以上前のログを削除する"), {}, {});
    addAction("LogAllClear", QStringLiteral("ログデータをすべて削除する"),
              QStringLiteral("syslogを記録したデータをすべて削除します。"), kSame);
    addAction("CallHistory", QStringLiteral("通話履歴"),
              QStringLiteral("選択した番号の通話履歴を表示します。"), kSame)
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    // The pop-ups never take the focus: their key works in every window of the desk
    // (each pop-up carries the action) and opens the latest caller's history.
    QAction* popHistory = addAction("PopHistory", QStringLiteral("通話履歴"), {}, {});
    popHistory->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    popHistory->setShortcutContext(Qt::ApplicationShortcut);
}

// Places the existing actions and creates none. As the menus and the tool bar share them,
// disabling or checking a command shows in both places at once.
void TFormMain::buildMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* file = bar->addMenu(QStringLiteral("ファイル(&F)"));
    for (const char* n : {"Export", "CustExport", "CustImport", "CustSQLExport", "TelSQLExport"})
        file->addAction(Action(QLatin1String(n)));
    file->addSeparator();
    file->addAction(Action(QStringLiteral("Speak")));
    file->addAction(Action(QStringLiteral("ViewSyslog")));
    file->addSeparator();
    file->addAction(Action(QStringLiteral("Startup")));
    file->addAction(Action(QStringLiteral("Minimize")));
    file->addAction(Action(QStringLiteral("Closes")));

    QMenu* kanri = bar->addMenu(QStringLiteral("管理(&K)"));
    for (const char* n : {"CustMaster", "UserList", "TelNoList", "CallHistory"})
        kanri->addAction(Action(QLatin1String(n)));

    QMenu* mente = bar->addMenu(QStringLiteral("メンテ(&M)"));
    mente->addAction(Action(QStringLiteral("Search")));
    mente->addAction(Action(QStringLiteral("Sum")));
    QMenu* clear = mente->addMenu(QStringLiteral("ログ削除"));
    clear->setObjectName(QStringLiteral("LogClearMenu"));
    for (const char* n : {"AccountZeroClear", "MonthBeforeLogClear", "LogAllClear"})
        clear->addAction(Action(QLatin1String(n)));
    mente->addSeparator();
    mente->addAction(Action(QStringLiteral("Setting")));

    QMenu* version = bar->addMenu(QStringLiteral("バージョン(&V)"));
    version->addAction(Action(QStringLiteral("Version")));
    // Menus show the status-bar part of a hint; tool tips only on the tool bar.
    for (QMenu* m : {file, kanri, mente, clear, version})
        m->setToolTipsVisible(false);
}

void TFormMain::buildToolBar()
{
    auto* bar = addToolBar(QStringLiteral("ToolBar1"));
    bar->setObjectName(QStringLiteral("ToolBar1"));
    bar->setMovable(false);
    bar->setFloatable(false);
    // Without this, a right click would bring up the main window's own menu of tool bars, from
    // which the user could hide this bar.
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    bar->setIconSize(QSize(16, 16));
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setFont(PGothicFont(12));

    // Wraps an existing action in a button of the bar. The caption and hint must be set after
    // setDefaultAction, which copies the action's own text and tips to the button and would
    // overwrite them. Leaving them empty keeps the action's texts.
    auto button = [&](const char* action, const char* name, const QString& caption = {},
                      const QString& hint = {}) {
        auto* b = new QToolButton(bar);
        b->setObjectName(QLatin1String(name));
        b->setDefaultAction(Action(QLatin1String(action)));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        if (!caption.isEmpty())
            b->setText(caption);
        // 59 by 35, wider where the caption needs it in the font at hand.
        const int textWidth = b->fontMetrics().horizontalAdvance(b->text()) + 6;
        // A caption 40 pixels wide needs 46 with its margin, so the button stays at 59; one of 70
        // pixels needs 76 and gets a button that wide.
        b->setFixedSize(std::max(59, textWidth), 35);
        if (!hint.isEmpty()) {
            b->setToolTip(hint);
            b->setStatusTip(hint);
        }
        bar->addWidget(b);
        return b;
    };
    button("CustMaster", "btnCustMaster");
    button("TelNoList", "btnTelNoList", QStringLiteral("番号リスト"));
    bar->addSeparator();
    button("AddNo", "btnAddNo", {}, QStringLiteral("電話番号登録画面を表示します。"));
    button("SendMail", "btnSendMail", QStringLiteral("ﾒｰﾙ送信"));
    button("Speak", "btnSpeak");
    bar->addSeparator();
    button("Search", "btnSearch");
    // Kept in a member because ToolsClick opens the tool menu just below this button.
    m_sbTool = button("Tools", "sbTool");
    bar->addSeparator();
    button("Minimize", "btnMinimize");
}

void TFormMain::buildTray()
{
    // Asked once, at the start. HideToTray, changeEvent and the outage messages all go by this
    // answer, so a tray that appears later does not change how the window hides.
    m_hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    m_popupMenu1 = new QMenu(this);
    m_popupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* startup = m_popupMenu1->addAction(QStringLiteral("スタートアップへ登録"));
    startup->setObjectName(QStringLiteral("RegisterStartup"));
    m_popupMenu1->addSeparator();
    QAction* quit = m_popupMenu1->addAction(QStringLiteral("終了"));
    quit->setObjectName(QStringLiteral("TrayClose"));
    connect(startup, &QAction::triggered, this, &TFormMain::RegisterStartup);
    connect(Action(QStringLiteral("Startup")), &QAction::triggered, this,
            &TFormMain::RegisterStartup);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    if (!m_hasTray)
        Action(QStringLiteral("Minimize"))->setStatusTip(kNoTrayCloseHint);

    m_iconTray1 = new QSystemTrayIcon(AppIcon(), this);
    m_iconTray1->setObjectName(QStringLiteral("IconTray1"));
    m_iconTray1->setToolTip(QStringLiteral("*Telvane*"));
    m_iconTray1->setContextMenu(m_popupMenu1);
    connect(m_iconTray1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a plain click shows or hides the window. A right click arrives with another
                // reason and is left to the context menu set above.
                if (reason == QSystemTrayIcon::Trigger)
                    IconTray1Click();
            });
    // Shown even where no tray was found: Qt then adds the icon by itself if a tray turns up
    // later.
    m_iconTray1->show();
}

// Connects the commands to their work. The slots test m_dm and m_database when they run, not here,
// because the constructor calls this before either has been set.
void TFormMain::bindCommands()
{
    auto on = [this](const char* name, auto&& slot) {
        connect(Action(QLatin1String(name)), &QAction::triggered, this, slot);
    };
    on("Minimize", [this] { Standby(); });
    on("Closes", [this] { close(); });
    // Bound to toggled and not to triggered, so a change of the check mark from code moves the
    // panel just as a click does. In a splitter 300 pixels high the panel gets 60 and the grid is
    // given 240.
    connect(Action(QStringLiteral("ViewSyslog")), &QAction::toggled, this, [this](bool checked) {
        m_memo1->setVisible(checked);
        // The panel comes back 60 pixels high; the grid keeps the rest.
        if (checked)
            m_splitter->setSizes({kMemoHeight, std::max(0, m_splitter->height() - kMemoHeight)});
    });
    on("Version", [this] {
        m_ui.messageBox(QStringLiteral("情報"), VersionText(), UiSeam::Icon::Information);
    });
    on("Setting", [this] { m_ui.showSettingsDialog(); });
    on("Speak", [this] { SpeakClick(); });
    on("SendMail", [this] { SendMailClick(); });
    on("Tools", [this] { ToolsClick(); });
    on("Export", [this] {
        if (m_dm && m_ui.askYesNo(QStringLiteral("確認"), QStringLiteral("ログを保存しますか？"),
                                  UiSeam::Icon::Warning, false)) {
            m_dm->ExportLogCsv();
            // The export leaves the log on its last row; the grid's cursor follows, or
            // the row commands would act on a row the user does not see selected.
            syncGridCursor();
        }
    });
    on("CustExport", [this] { ExportInBackground(ExportKind::TokuiCsv); });
    on("CustImport", [this] {
        // The import's database work runs on the desk's worker only.
        if (!m_dm || !m_database)
            return;
        {
            // The window has a block of its own, so it is destroyed before RefreshLog asks for the
            // log again.
            TFormTokuiImport window(
                *m_dm, *m_database, [] { return CounterTokuiID(); }, this);
            // A file dialog that returns no choice is passed on as an empty name.
            window.ChooseFile = [this] { return m_ui.openFileName().value_or(QString()); };
            window.exec();
        }
        RefreshLog();
    });
    on("CustSQLExport", [this] { ExportInBackground(ExportKind::TokuiSql); });
    on("TelSQLExport", [this] { ExportInBackground(ExportKind::TelNoSql); });
    on("AccountZeroClear", [this] {
        if (m_dm)
            m_dm->ClearZeroChargeLog();
    });
    on("MonthBeforeLogClear", [this] {
        if (m_dm)
            m_dm->ClearOldLog();
    });
    on("LogAllClear", [this] {
        if (m_dm)
            m_dm->ClearAllLog();
    });
    on("Sum", [this] {
        if (!m_dm)
            return;
        TFormSum form(*m_dm, this, m_database);
        form.exec();
    });
    on("CustMaster", [this] { ShowMasterList("Tokui", "TokuiID"); });
    on("UserList", [this] {
        // showEvent hides and disables this action when HideVexo is set; the list must stay closed
        // then, whichever way the slot is reached.
        if (Action(QStringLiteral("UserList"))->isEnabled())
            ShowMasterList("User", "JishaUserID");
    });
    on("TelNoList", [this] { ShowMasterList("Tel", "TelNo"); });
    on("CallHistory", [this] {
        HistoryTarget target;
        target.telNo = CurrentLogValue("TelNo");
        // m_callHistory is null as long as there is no database, and a row without a number has no
        // history to look up; in both cases the command does nothing.
        if (!target.telNo.empty() && m_callHistory)
            m_callHistory->Open(target);
    });
    on("PopHistory", [] {
        if (TFormPop* pop = FormPop())
            pop->ShowHistory();
    });
    on("AddNo", [this] {
        if (!m_dm || RefuseWhileStepWaits(*m_dm))
            return;
        RegisterTelNo(*m_dm, CurrentLogValue("TelNo"), this);
        RefreshLog();
    });
    on("Search", [this] {
        m_vkDBSearch1->OwnerForm = this;
        m_vkDBSearch1->SearchColumnIndex = 0;
        m_vkDBSearch1->DoSearch();
    });
}

// Reads one field of the log's current row, the row that syncGridCursor and the grid's selection
// keep in step. The text is in CP932 and needs fromCp932 before it is shown. Without a data
// module, or for a field the log does not have, the result is empty.
std::string TFormMain::CurrentLogValue(const char* field) const
{
    if (!m_dm)
        return {};
    const DataSet* set = m_dm->QSyslog();
    const int f = set->fieldIndex(field);
    return f < 0 ? std::string() : set->text(set->currentRow(), f);
}

// Opens one of the master lists: mode says which, and keyField names the log column whose value in
// the current row is handed to the list as its key. For example, the customer command passes Tokui
// and TokuiID. The view's block ends before RefreshLog, so the log is read again only after the
// view is gone.
void TFormMain::ShowMasterList(const char* mode, const char* keyField)
{
    if (!m_dm || RefuseWhileStepWaits(*m_dm))
        return;
    {
        TFormCustView view(*m_dm, this);
        view.Mode = QLatin1String(mode);
        view.LocateTelNo = CurrentLogValue("TelNo");
        view.ShowList(CurrentLogValue(keyField));
    }
    RefreshLog();
}

// The start-up step that settles the port, stores it and opens the receiver. Without an INI file
// it only shows the settings dialog and returns, so this call opens no receiver then.
void TFormMain::FormCreate()
{
    IniFile ini(m_iniPath);
    if (!ini.exists()) {
        m_ui.showSettingsDialog();
        return;
    }
    // The default of -1 marks a port that is not set, so a stored -1 leads to the question below
    // as well.
    int port = ini.readInteger("General", "Port", -1);
    if (port == -1) {
        m_ui.messageBox(QStringLiteral("警告"),
                        QStringLiteral("\nポート番号が設定されていません。\n\n"
                                       "サービスと同じポートを指定してください。"),
                        UiSeam::Icon::Warning);
        // The answer has three outcomes. Cancelling gives 50000; a number is taken as typed, so
        // 50010 gives 50010; a text that cannot be read as a number gives 50000 and says so. The
        // range is not tested here but in the error path below, before the retry timer is made.
        const std::optional<QString> answer =
            m_ui.inputBox(QStringLiteral("ポート番号"), QStringLiteral("ポート番号は？"),
                          QString::number(kDefaultPort));
        if (!answer) {
            port = kDefaultPort;
            m_ui.messageBox({}, QStringLiteral("ポートは50000に設定しました。"),
                            UiSeam::Icon::None);
        } else if (auto n = parseIniInteger(toCp932(*answer))) {
            port = *n;
        } else {
            port = kDefaultPort;
            m_ui.messageBox({}, QStringLiteral("入力エラー：ポートは50000に設定しました。"),
                            UiSeam::Icon::None);
        }
    }
    std::string error;
    // The port is written back even when it was just read from the file. A failed write is only
    // logged, because the value in hand still serves for this run.
    if (!ini.writeInteger("General", "Port", port, &error))
        qWarning("FormMain: cannot write the port to %s: %s", m_iniPath.c_str(), error.c_str());
    m_telvane1->SetPortNo(port);
    try {
        m_telvane1->Open();
    } catch (const ESocketError& e) {
        m_ui.showError(PortErrorText(port, e));
        // A port held by another program may come free (a copy of the desk that is
        // ending, a test tool): tried again in the background, like the database.
        if (m_telvane1->PortNo() >= 1 && m_telvane1->PortNo() <= 65535) {
            // Reached only for a port from 1 to 65535, as no number of attempts could bind another
            // one. The user has been told once by now; the attempts that follow are silent until
            // one succeeds.
            m_bindRetry = new QTimer(this);
            m_bindRetry->setObjectName(QStringLiteral("BindRetry"));
            m_bindRetry->setInterval(kBindRetryMs);
            connect(m_bindRetry, &QTimer::timeout, this, &TFormMain::RetryReceiver);
            m_bindRetry->start();
        }
    }
}

// Words the failure to listen for the user. A port in use gets its own text with the holder's
// name, when one can be found, and the retry interval; any other failure shows the socket's own
// message, decoded from CP932.
QString TFormMain::PortErrorText(int port, const std::exception& e)
{
    // The cause is recognised by this English wording alone. If the receiver's exception text
    // changed, a port in use would fall through to the general message.
    if (std::string_view(e.what()).find("already in use") == std::string_view::npos)
        return QStringLiteral("UDP ポート %1 で着信を待ち受けられません: %2")
            .arg(port)
            .arg(fromCp932(e.what()));
    const QString holder = UdpPortHolder(port);
    // With port 50000 and the holder "foo (PID 42)", the holder is set in full-width brackets
    // after the word for program. Without a holder nothing is put there and the sentence still
    // reads on.
    return QStringLiteral("UDP ポート %1 は他のプログラム%2が使用中のため、着信を受け取れません。\n"
                          "ポートが空きしだい受信を始めます（%3 秒ごとに再試行します）。")
        .arg(port)
        .arg(holder.isEmpty() ? QString() : QStringLiteral("（%1）").arg(holder))
        .arg(kBindRetryMs / 1000);
}

// Called at each tick of the retry timer, so m_bindRetry exists whenever this runs. The timer
// stops only after Open has returned without an exception; otherwise it would go on opening a
// receiver that already listens.
void TFormMain::RetryReceiver()
{
    try {
        m_telvane1->Open();
    } catch (const ESocketError&) {
        return; // still held: the next tick tries again
    }
    m_bindRetry->stop();
    statusBar()->showMessage(
        QStringLiteral("UDP ポート %1 で着信の受信を始めました。").arg(m_telvane1->PortNo()));
}

// Ties the data module to the window: its log becomes the grid's model, and its callbacks reach
// the window's commands and tool menu. Null only drops the pointer, after which the handlers that
// test m_dm do nothing.
void TFormMain::SetDataModule(TDM1* dm)
{
    m_dm = dm;
    if (!dm)
        return;
    // Both are usually still null here; SetDeskDatabase fills them in on the module once there is
    // a database.
    dm->Workers = m_database;
    dm->CallHistories = m_callHistory;
    dm->ShowSyslogView = [this] { Action(QStringLiteral("ViewSyslog"))->trigger(); };
    dm->BuildToolMenu = [this] { m_tools->BuildToolMenu(); };
    dm->ClearToolMenu = [this] { m_tools->ClearToolMenu(); };
    m_delegate = new TLogGridDelegate(*dm, m_logGrid);
    m_logGrid->setItemDelegate(m_delegate);
    m_logGrid->setModel(dm->QSyslog());
    // A reset makes the view lose its current cell and may bring other fields, so the widths and
    // the cursor are set again. Connected after setModel, this slot runs after the view's own
    // handling of the reset, because Qt calls slots in the order of their connection.
    connect(dm->QSyslog(), &QAbstractItemModel::modelReset, this, [this] {
        applyGridLayout();
        syncGridCursor();
    });
    // The other direction of syncGridCursor: a row chosen in the grid becomes the data set's
    // current row, which the row commands read. setModel gives the grid a new selection model, so
    // this must come after it. An invalid index, as left by a reset, does not touch the data set's
    // row.
    connect(m_logGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (m_dm && current.isValid())
                    m_dm->QSyslog()->setCurrentRow(current.row());
            });
    applyGridLayout();
    syncGridCursor();
}

// Hides the fields marked hidden and makes each other column as wide as the larger of its caption
// and its declared width in characters. With digits 6 pixels wide, a field of width 10 needs 64; a
// caption of 50 pixels needs 58, so the column gets 64. A width of 0 leaves the caption to decide.
void TFormMain::applyGridLayout()
{
    const DataSet* set = m_dm->QSyslog();
    const QFontMetrics fm(m_logGrid->font());
    const int charWidth = fm.horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < set->fieldCount(); ++c) {
        const FieldSpec& f = set->field(c);
        m_logGrid->setColumnHidden(c, f.hidden);
        if (f.hidden)
            continue;
        const int caption = fm.horizontalAdvance(f.caption) + 8;
        const int chars = f.width > 0 ? f.width * charWidth + 4 : 0;
        m_logGrid->setColumnWidth(c, std::max(caption, chars));
    }
}

// Moves the grid's cursor to the data set's current row, and leaves it alone when there is none.
// The cursor goes to the first visible column: with columns 0 and 1 hidden, that is column 2. The
// selection handler then writes the same row number back to the data set.
void TFormMain::syncGridCursor()
{
    const DataSet* set = m_dm->QSyslog();
    const int row = set->currentRow();
    if (row < 0)
        return;
    int column = 0;
    while (column < set->fieldCount() && m_logGrid->isColumnHidden(column))
        ++column;
    m_logGrid->setCurrentIndex(set->index(row, column));
}

// The receiver hands over CP932 bytes, which are decoded here for the panel. They are passed on
// while the panel is hidden too, so opening it later shows what came before.
void TFormMain::Telvane1Receive(const std::string& Log)
{
    m_memoFeed->Append(fromCp932(Log));
}

// Only the number is used. The queue exists once SetDeskDatabase has had both a data module and a
// database; until then the event has no effect.
void TFormMain::Telvane1TelIn(const std::string& TelNo, const std::string&, const std::string&)
{
    if (m_calls)
        m_calls->TelIn(TelNo);
}

int TFormMain::PendingCalls() const
{
    return m_calls ? m_calls->pending() : 0;
}

QString TFormMain::DatabaseAwayText()
{
    return QStringLiteral("データベースに接続できません。再接続を試みています。");
}

QString TFormMain::DatabaseBackText()
{
    return QStringLiteral("データベースに再接続しました。");
}

QString TFormMain::DatabaseConnectingText()
{
    return QStringLiteral("データベースに接続しています…");
}

// The end of connecting clears the label only if it still shows the connecting text. A message
// that replaced it meanwhile, such as one about an outage, stays.
void TFormMain::DatabaseConnecting(bool connecting)
{
    if (connecting)
        m_dbStatus->setText(DatabaseConnectingText());
    else if (m_dbStatus->text() == DatabaseConnectingText())
        m_dbStatus->clear();
}

// Puts another database under the window, or none. The queue, the feed and the histories were
// built on the old one, so they are taken down first; with null the work ends there, and otherwise
// new ones are built and handed to the data module.
void TFormMain::SetDeskDatabase(DeskDatabase* db)
{
    delete m_calls;
    m_calls = nullptr;
    // Without this, setting the same database twice would leave its signals connected twice, and
    // each outage would be announced two times.
    if (m_database)
        m_database->disconnect(this);
    delete m_feed;
    m_feed = nullptr;
    m_database = db;
    if (m_dm) {
        m_dm->Workers = db; // the master windows' steps
        // Cleared before closeHistories deletes the object, so the data module is not left with a
        // pointer to it.
        m_dm->CallHistories = nullptr;
    }
    if (m_delegate)
        m_delegate->SetDatabase(db);
    closeHistories();
    // A database that arrives before the data module is only remembered. The queue and the feed
    // then need another call once the module is set.
    if (!m_dm)
        return;
    if (!db) {
        m_dm->RefreshCallLog = nullptr;
        m_dm->DeleteLogInBackground = nullptr;
        return;
    }
    m_calls = new CallQueue(*m_dm, *db, this);
    m_feed = new CallLogFeed(*db, m_dm->QSyslog()->shape(), m_dm->settings().BeforeDate, this);
    // Tells the feed which row is at the upper edge before it changes the log. -1 means the grid
    // is scrolled to the top, and KeepLogPlace then keeps it at the top; any other value is the
    // row to put back at the edge.
    m_feed->setModel(m_dm->QSyslog(), [this] {
        const QScrollBar* bar = m_logGrid->verticalScrollBar();
        return bar->value() == bar->minimum() ? -1 : m_logGrid->rowAt(0);
    });
    connect(m_feed, &CallLogFeed::placeKept, this, &TFormMain::KeepLogPlace);
    connect(m_feed, &CallLogFeed::readFailed, this,
            [this](const QString& message) { LogReadFailed(message); });
    connect(m_feed, &CallLogFeed::readRecovered, this, &TFormMain::LogReadRecovered);
    connect(m_feed, &CallLogFeed::busyChanged, this, &TFormMain::ShowBusy);
    connect(m_feed, &CallLogFeed::cleanFailed, this,
            [this](const QString& message) { m_ui.showError(message); }); // asked for: at once
    // Made once and kept when the database changes, so a second call starts no second timer. While
    // there is no database its ticks do nothing.
    if (!m_summaryMastersTimer) {
        m_summaryMastersTimer = new QTimer(this);
        m_summaryMastersTimer->setInterval(kSummaryMastersMinutes * 60 * 1000);
        connect(m_summaryMastersTimer, &QTimer::timeout, this, &TFormMain::RefreshSummaryMasters);
        m_summaryMastersTimer->start();
    }
    {
        // Read once now, so that even the first summary finds them.
        DbRequest request;
        // The job runs on the database's worker and not in the window's thread, so it captures the
        // cache and neither this window nor m_dm.
        request.job = [masters = m_dm->SummaryMasterCache()](db::Connection& c) {
            masters->tables(c, true);
        };
        // The empty handler drops the reply, a failure included: nobody asked for this read, so
        // nothing is said about it.
        db->submit(DeskDatabase::Lane::Work, std::move(request), this, [](DbReply&) {});
    }
    m_dm->RefreshCallLog = [this] { RefreshLogInBackground(); };
    m_dm->DeleteLogInBackground = [this](std::string sql, db::Params params) {
        DeleteLogInBackground(std::move(sql), std::move(params));
    };
    connect(db, &DeskDatabase::availabilityChanged, this, &TFormMain::DatabaseAvailability);
    connect(db, &DeskDatabase::answeringChanged, this, &TFormMain::DatabaseAnswering);
    m_callHistory = new CallHistory(*m_dm, *db, this);
    m_dm->CallHistories = m_callHistory;
}

// Renews the cached masters at each tick of the timer, but only if the cache already holds some.
// It too works without a message, whatever the outcome.
void TFormMain::RefreshSummaryMasters()
{
    if (!m_database || !m_dm || !m_dm->SummaryMasterCache()->kept())
        return;
    DbRequest request;
    request.job = [masters = m_dm->SummaryMasterCache()](db::Connection& c) {
        masters->refresh(c);
    };
    m_database->submit(DeskDatabase::Lane::Work, std::move(request), this, [](DbReply&) {});
}

// Used by both the destructor and SetDeskDatabase, and harmless when there is nothing to close. It
// leaves the data module's own pointer alone, because the destructor may run after the module has
// gone; SetDeskDatabase clears that one itself.
void TFormMain::closeHistories()
{
    // A history window reads on the workers: none outlives them.
    delete m_callHistory;
    m_callHistory = nullptr;
}

void TFormMain::DatabaseAnswering(const QString& notAnswering)
{
    // A hung server is said at the first statement it leaves unanswered, once, and the
    // word goes with the next answer (unless the database was said away meanwhile).
    if (!notAnswering.isEmpty()) {
        m_dbNotAnswering = notAnswering;
        m_dbStatus->setText(notAnswering);
        m_iconTray1->setToolTip(QStringLiteral("*Telvane*\n") + notAnswering);
        return;
    }
    // Compares the label with the stored message and forgets the message in the same step. If the
    // label has since changed, for example to the outage text, it is left as it is.
    if (m_dbStatus->text() == std::exchange(m_dbNotAnswering, {})) {
        m_dbStatus->clear();
        // While the database is away the tray's tool tip carries the outage text, which has to
        // outlast this.
        if (m_database && m_database->available())
            m_iconTray1->setToolTip(QStringLiteral("*Telvane*"));
    }
}

void TFormMain::DatabaseAvailability(bool available, const QString& reason)
{
    // Said once per outage, never as a modal box: the desk keeps working meanwhile.
    const QString text = available ? DatabaseBackText() : DatabaseAwayText();
    m_dbStatus->setText(text);
    // The label has the short text; the cause of the outage is found in its tool tip, which is
    // emptied when the connection is back.
    m_dbStatus->setToolTip(available ? QString() : reason);
    m_iconTray1->setToolTip(available ? QStringLiteral("*Telvane*")
                                      : QStringLiteral("*Telvane*\n") + text);
    if (m_hasTray)
        m_iconTray1->showMessage(QStringLiteral("Telvane"), text,
                                 available ? QSystemTrayIcon::Information
                                           : QSystemTrayIcon::Warning);
    if (available) {
        // The good news goes after ten seconds. The test inside is for an outage that starts
        // within that time: its message must not be cleared by the older timer. With the label as
        // context, the timer is dropped if the label is destroyed first.
        QTimer::singleShot(10000, m_dbStatus, [this] {
            if (m_database && m_database->available())
                m_dbStatus->clear();
        });
        // What was missed while away.
        RefreshLogInBackground();
    }
}

// Adds the exports counted here to the feed's own work. ShowBusy goes by the sum, so jobs may
// overlap: with an export and a log read under way it is 2, and the end of one leaves 1 and the
// busy cursor in place.
int TFormMain::BackgroundJobs() const
{
    return m_backgroundJobs + (m_feed ? m_feed->busy() : 0);
}

void TFormMain::ShowBusy()
{
    if (BackgroundJobs() > 0)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void TFormMain::RefreshLogInBackground()
{
    if (m_feed)
        m_feed->refresh();
}

void TFormMain::DeleteLogInBackground(std::string sql, db::Params params)
{
    if (m_feed)
        m_feed->clean(std::move(sql), std::move(params));
}

void TFormMain::ExportInBackground(ExportKind kind)
{
    if (!m_dm || !m_database)
        return;
    // Raised before the read starts and lowered in its reply, so ReadExport has to answer once for
    // each call or the cursor would stay busy.
    ++m_backgroundJobs;
    ShowBusy();
    // A null file means the read failed, and error then holds the text. The count is lowered
    // before either is handled, so the busy cursor does not stay on while the file is saved or the
    // message is shown.
    ReadExport(*m_database, *m_dm, kind, this, [this](ExportFile* file, const QString& error) {
        --m_backgroundJobs;
        ShowBusy();
        if (file)
            m_dm->SaveExport(file->lines, file->proposed);
        else
            m_ui.showError(error); // asked for by the user: said at once
    });
}

// Treats a full result as a set of changes with only its rows filled, so both kinds take the same
// path through the feed.
void TFormMain::AdoptLog(ShapedResult&& rows, const std::string* goToTelNo)
{
    ShapedChanges changes;
    changes.rows = std::move(rows);
    AdoptLogChanges(std::move(changes), goToTelNo);
}

void TFormMain::AdoptLogChanges(ShapedChanges&& changes, const std::string* goToTelNo)
{
    if (m_feed)
        m_feed->take(std::move(changes), goToTelNo);
}

// Called when the feed has changed the log, to put the cursor and the scroll position back. topRow
// follows the rule given to the feed in SetDeskDatabase: -1 goes to the top, and 12 puts row 12 at
// the upper edge.
void TFormMain::KeepLogPlace(int topRow, bool toNumber)
{
    // syncGridCursor scrolls to the cursor; the view then goes back where it was.
    syncGridCursor();
    // The refresh was meant to go to a certain number, so the view stays where the cursor's row is
    // visible.
    if (toNumber)
        return;
    QScrollBar* bar = m_logGrid->verticalScrollBar();
    if (topRow == -1)
        bar->setValue(bar->minimum());
    else if (topRow >= 0)
        m_logGrid->scrollTo(m_dm->QSyslog()->index(topRow, 0), QAbstractItemView::PositionAtTop);
}

void TFormMain::LogReadFailed(const QString& message)
{
    // Every call asks for a refresh: a failing read is said once, in the status bar, not
    // by a box per call; the log stays as it was until a later read answers.
    m_logSlow = message;
    m_dbStatus->setText(message);
}

void TFormMain::LogReadRecovered()
{
    // Removes only the text that LogReadFailed put there. If another message has replaced it, that
    // one stays, and the stored text is forgotten either way. The first test skips all this when
    // no failure was noted.
    if (!m_logSlow.isEmpty() && m_dbStatus->text() == std::exchange(m_logSlow, {}))
        m_dbStatus->clear();
}

// An outgoing call opens nothing here. Its details are not used; the log is scheduled to be read
// again, and Telvane1Charge does the same for a charge.
void TFormMain::Telvane1TelOut(const std::string&, const std::string&, const std::string&)
{
    if (m_dm)
        m_dm->ScheduleLogRefresh();
}

void TFormMain::Telvane1Charge(const std::string&, const std::string&, const std::string&)
{
    if (m_dm)
        m_dm->ScheduleLogRefresh();
}

// Reads the log again after a command that may have changed it. The place is remembered by
// telephone number and not by row, because a row number may stand for another call once the log
// has been read again.
void TFormMain::RefreshLog()
{
    if (!m_dm || !m_feed)
        return;
    DataSet* set = m_dm->QSyslog();
    m_feed->refreshTo(set->text(set->currentRow(), set->fieldIndex("TelNo")));
}

// Without a tray icon a hidden window could not be brought back, so it is minimised instead.
void TFormMain::HideToTray()
{
    if (m_hasTray)
        hide();
    else
        showMinimized();
}

void TFormMain::Standby()
{
    if (TFormPop* pop = FormPop()) {
        try {
            pop->close();
        } catch (...) {
            // Standby goes on whatever the pop-up does.
        }
    }
    HideToTray();
}

void TFormMain::IconTray1Click()
{
    // Qt still counts a minimised window as visible, so both tests are needed; otherwise a click
    // on the icon would hide a minimised window instead of restoring it.
    if (isVisible() && !isMinimized()) {
        HideToTray();
        return;
    }
    // showNormal undoes hiding as well as minimising, and brings a maximised window back at its
    // normal size. Showing alone need not put the window in front of others, hence the two calls
    // after it.
    showNormal();
    raise();
    activateWindow();
    m_memo1->ensureCursorVisible();
}

// Hands over the path of the running program and this window's INI file for the start at login.
// Success is silent; only a failure brings up a box.
void TFormMain::RegisterStartup()
{
    QString error;
    if (!WriteAutostartEntry(QCoreApplication::applicationFilePath(),
                             QString::fromStdString(m_iniPath), &error))
        m_ui.messageBox(QStringLiteral("エラー"),
                        QStringLiteral("スタートアップへ登録できませんでした。\n") + error,
                        UiSeam::Icon::Error);
}

QString TFormMain::VersionText()
{
    // The qualifier is needed: without it the name would find this member and not the function of
    // the namespace. RunSettings below needs it for the same reason.
    return QString::fromUtf8(telvane::VersionText());
}

void TFormMain::RunSettings()
{
    // The callback lets the settings code have the tool menu built again, so the window needs no
    // restart to show changed tools.
    telvane::RunSettings(m_ui, m_iniPath, this, [this] { m_tools->BuildToolMenu(); });
}

void TFormMain::SpeakClick()
{
    if (!m_dm)
        return;
    TFormSpeak speak(*m_dm, this);
    speak.ShowSpeak(std::string());
}

void TFormMain::SendMailClick()
{
    if (!m_dm)
        return;
    // The fields are collected before exec starts its event loop, in which the log may be
    // refreshed and its current row may move. With no current row they are all empty, and the mail
    // window opens all the same.
    const DataSet* log = m_dm->QSyslog();
    const int row = log->currentRow();
    auto field = [&](const char* name) {
        const int column = log->fieldIndex(name);
        return row >= 0 && column >= 0 ? log->text(row, column) : std::string();
    };
    MailCall call;
    call.JishaUserID = field("JishaUserID");
    call.TokuiNameS = field("TokuiNameS");
    call.TokuiUserName = field("TokuiUserName");
    call.LogDate = field("LogDate");
    call.TelNo = field("TelNo");
    TFormSendMail mail(m_ui, *m_dm, this, m_database);
    mail.Prepare(call);
    mail.exec();
}

void TFormMain::ToolsClick()
{
    std::string telNo;
    if (m_dm) {
        const DataSet* log = m_dm->QSyslog();
        const int column = log->fieldIndex("TelNo");
        if (log->currentRow() >= 0 && column >= 0)
            telNo = log->text(log->currentRow(), column);
    }
    // Runs even when there is no number: without a current row, what was on the clipboard is
    // replaced by an empty text.
    QGuiApplication::clipboard()->setText(fromCp932(telNo));
    // An empty menu opens nothing visible.
    if (!m_toolPop->actions().isEmpty())
        m_toolPop->popup(m_sbTool->mapToGlobal(QPoint(10, m_sbTool->height())));
}

// The setting is looked up when the window is shown, because the constructor has no data module
// yet. This only takes the command away; nothing here puts it back if the setting changes while
// the program runs.
void TFormMain::showEvent(QShowEvent* event)
{
    if (m_dm && m_dm->settings().HideVexo) {
        QAction* userList = Action(QStringLiteral("UserList"));
        userList->setVisible(false);
        userList->setEnabled(false);
    }
    QMainWindow::showEvent(event);
}

void TFormMain::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // A minimised program lives in the tray only: no task bar entry.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_hasTray)
        QTimer::singleShot(0, this, [this] {
            // The hiding waits for the event loop, so it does not happen in the middle of the
            // state change. By then the window may have been restored, hence the second look.
            if (isMinimized())
                hide();
        });
}

// The end of the window, by the menu or the tray. It saves whether the syslog panel was on, closes
// the receiver and accepts the event without asking. closed() is emitted last, so those who listen
// for it find the receiver shut down.
void TFormMain::closeEvent(QCloseEvent* event)
{
    IniFile ini(m_iniPath);
    std::string error;
    // A failed write is logged and does not hold up the closing; only the panel's state is lost
    // for the next start.
    if (!ini.writeFlag("Syslog", "View", Action(QStringLiteral("ViewSyslog"))->isChecked(), &error))
        qWarning("FormMain: cannot write View to %s: %s", m_iniPath.c_str(), error.c_str());
    m_telvane1->Close();
    event->accept();
    emit closed();
}

} // namespace telvane
