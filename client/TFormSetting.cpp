/*
 * Shows the ini file's settings on four tabs and writes changed ones back. RunSettings drives it:
 * FormShow loads the controls and keeps a snapshot in m_shown, accept checks the input and closes
 * the dialog, and WriteSettings then saves. ControlValues turns the controls into a list of
 * section, key and value; accept and WriteSettings compare it with the snapshot index by index, so
 * its entries must come in the same order and number on every call. A setting that is added needs
 * its control, its line in FormShow and its line in ControlValues.
 */
#include "TFormSetting.h"

#include "ClientUi.h"
#include "ColorNames.h"
#include "Cp932Qt.h"
#include "Desktop.h"
#include "IniFile.h"
#include "Passwd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>

namespace telvane {
namespace {

// A fixed width for the captions keeps the fields beside them aligned from row to row.
constexpr int kCaptionWidth = 108;
constexpr int kShortCaptionWidth = 64; // the tool groups' two short captions
const QColor kTeal(0, 128, 128);

// The colour list: the classic named colours; a colour the file holds that has no name
// is added as its number when the dialog opens.
constexpr const char* kColourNames[] = {
    "clBlack", "clMaroon", "clGreen",      "clOlive",   "clNavy",   "clPurple",  "clTeal",
    "clGray",  "clSilver", "clRed",        "clLime",    "clYellow", "clBlue",    "clFuchsia",
    "clAqua",  "clWhite",  "clMoneyGreen", "clSkyBlue", "clCream",  "clMedGray",
};

// The value holds red in its lowest byte, then green, then blue. 0x808000 gives red 0, green 128
// and blue 128, which is teal; bits above the third byte are ignored.
QColor bgrColour(std::uint32_t v)
{
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

void addColour(QComboBox* box, std::uint32_t value)
{
    QPixmap swatch(14, 10);
    swatch.fill(bgrColour(value));
    // An outline drawn with a width of 13 and a height of 9 covers 14 by 10 pixels, the swatch's
    // outermost ones. The temporary painter ends with this statement, so the drawing is finished
    // before the icon takes the pixmap.
    QPainter(&swatch).drawRect(0, 0, 13, 9);
    QString text = QString::fromStdString(ColorToText(value));
    if (text.startsWith(QLatin1String("cl")))
        text = text.mid(2);
    // The number travels as the item's data. selectColour searches by it and ControlValues saves
    // from it, so the shortened label ("Navy" for "clNavy") is for display alone. Both sides use
    // uint, so that findData compares like with like.
    box->addItem(QIcon(swatch), text, QVariant::fromValue<uint>(value));
}

QComboBox* colourList(const char* name, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    // The result is dereferenced unchecked, so a name added to the table must be one that
    // ColorFromText knows.
    for (const char* n : kColourNames)
        addColour(box, *ColorFromText(n));
    return box;
}

// Text that ColorFromText cannot read selects the fallback, which must itself be a known name
// because it is dereferenced in every call. A colour missing from the list is appended and
// selected: after the 20 named entries it gets index 20.
void selectColour(QComboBox* box, const std::string& text, const char* fallback)
{
    const std::uint32_t value = ColorFromText(text).value_or(*ColorFromText(fallback));
    int index = box->findData(QVariant::fromValue<uint>(value));
    if (index < 0) {
        addColour(box, value);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

// For the lists made here the settings file stores the position, not the text. Reordering the
// items, or inserting one before the end, would change what existing files mean.
QComboBox* list(const char* name, const QStringList& items, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->addItems(items);
    return box;
}

// A list position read from the file; a position the list does not have chooses nothing.
void selectPosition(QComboBox* box, int position)
{
    // With two entries, a 7 in the file selects -1. The snapshot taken afterwards also holds -1,
    // so WriteSettings sees no change and leaves the 7 in the file until the user picks an entry.
    box->setCurrentIndex(position >= 0 && position < box->count() ? position : -1);
}

QString trimmedText(const QLineEdit* edit)
{
    return edit->text().trimmed();
}

} // namespace

// Builds the pages and buttons but reads nothing from the file; the controls hold no settings
// until FormShow. ui is kept as a reference and has to outlive the dialog.
TFormSetting::TFormSetting(ClientUi& ui, std::string iniPath, QWidget* parent)
    : QDialog(parent), m_ui(ui), m_iniPath(std::move(iniPath))
{
    setObjectName(QStringLiteral("FormSetting"));
    setWindowTitle(QStringLiteral("設定"));
    setFont(PGothicFont(13));
    resize(342, 436);

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl1"));
    // All four page tabs in view: the Japanese font runs wider than the one the dialog's
    // width was chosen for, so the tabs take a pixel less than the fields.
    m_pages->setUsesScrollButtons(false);
    m_pages->tabBar()->setFont(PGothicFont(12));
    m_pages->addTab(buildBasicPage(), QStringLiteral("基本設定"));
    m_pages->addTab(buildToolPage(), QStringLiteral("外部ツール"));
    m_pages->addTab(buildMailPage(), QStringLiteral("メール設定"));
    m_pages->addTab(buildDatabasePage(), QStringLiteral("データベース"));

    auto* ok = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                               QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("BitBtn1"));
    auto* cancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                   QStringLiteral("中止"), this);
    cancel->setObjectName(QStringLiteral("BitBtn2"));
    // Enter moves between fields; it does not press OK.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    // accept is virtual, so this connection reaches TFormSetting::accept with its checks although
    // it names the base class.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 8);
    layout->addWidget(m_pages);
    layout->addLayout(buttons);
}

QLabel* TFormSetting::caption(const QString& text)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    // A label does not paint its own background by default; without this the teal set in the
    // palette would not show.
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    p.setColor(QPalette::Window, kTeal);
    p.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(p);
    l->setFixedWidth(kCaptionWidth);
    l->setMinimumHeight(22);
    l->setContentsMargins(4, 0, 2, 0);
    return l;
}

// Line edits have to be made here to get the event filter, which moves on with Enter and checks
// the two number fields when they lose the focus. imeOn is for fields that take Japanese text; the
// others hint at Latin input.
QLineEdit* TFormSetting::edit(const char* name, bool imeOn)
{
    auto* e = new QLineEdit;
    e->setObjectName(QLatin1String(name));
    e->setInputMethodHints(imeOn ? Qt::ImhNone : Qt::ImhPreferLatin);
    e->installEventFilter(this);
    return e;
}

QWidget* TFormSetting::buildBasicPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabBasic"));
    auto* g = new QGridLayout(page);
    g->setVerticalSpacing(5);
    int row = 0;
    // Puts a caption and its field into the next grid row, with an optional unit label behind the
    // field. row is captured by reference and counts on; after the last field it is the empty row
    // that takes up the spare height.
    auto add = [&](const QString& text, QWidget* field, QWidget* after = nullptr) {
        g->addWidget(caption(text), row, 0);
        if (after) {
            auto* h = new QHBoxLayout;
            h->addWidget(field);
            h->addWidget(after);
            h->addStretch();
            g->addLayout(h, row, 1);
        } else {
            g->addWidget(field, row, 1);
        }
        ++row;
    };

    m_editName = edit("EditName", true);
    add(QStringLiteral("名前"), m_editName);
    m_editPop = new QSpinBox;
    m_editPop->setObjectName(QStringLiteral("EditPop"));
    // The full int range, so that a number from the file is shown as it is instead of being
    // clamped.
    m_editPop->setRange(INT_MIN, INT_MAX);
    m_editPop->setMaximumWidth(90);
    add(QStringLiteral("ポップ時間"), m_editPop, new QLabel(QStringLiteral("秒")));
    m_editPort = edit("EditPort", false);
    m_editPort->setMaximumWidth(90);
    add(QStringLiteral("ポートNo."), m_editPort);
    m_editSpeak = edit("EditSpeak", false);
    add(QStringLiteral("同報アドレス"), m_editSpeak);
    m_editKyokuban = edit("EditKyokuban", false);
    m_editKyokuban->setMaximumWidth(90);
    add(QStringLiteral("市外局番"), m_editKyokuban);
    m_editBeforeDate = edit("EditBeforeDate", false);
    m_editBeforeDate->setMaximumWidth(60);
    add(QStringLiteral("ログ表示範囲"), m_editBeforeDate, new QLabel(QStringLiteral("日前～今日")));
    m_editTokuiCodeKeta = edit("EditTokuiCodeKeta", false);
    m_editTokuiCodeKeta->setMaximumWidth(60);
    add(QStringLiteral("顧客ｺｰﾄﾞ桁"), m_editTokuiCodeKeta);
    m_cbBackColor = colourList("cbBackColor", page);
    add(QStringLiteral("背景カラー"), m_cbBackColor);
    m_cbFontColor = colourList("cbFontColor", page);
    add(QStringLiteral("フォントカラー"), m_cbFontColor);
    m_ckTomei = new QCheckBox(QStringLiteral("背景を透明化する"));
    m_ckTomei->setObjectName(QStringLiteral("ckTomei"));
    g->addWidget(m_ckTomei, row++, 1);
    m_editTomei = new QSpinBox;
    m_editTomei->setObjectName(QStringLiteral("EditTomei"));
    // Here setValue does clamp: a 300 in the file shows as 255. The snapshot holds 255 as well, so
    // the file keeps its 300 until the user changes the level.
    m_editTomei->setRange(8, 255);
    m_editTomei->setMaximumWidth(90);
    add(QStringLiteral("透明化レベル"), m_editTomei);
    // Kept from the file and written back unchanged; never shown.
    m_ckLog = new QCheckBox(QStringLiteral("syslog記録マシンにする"), page);
    m_ckLog->setObjectName(QStringLiteral("ckLog"));
    m_ckLog->hide();
    m_ckVexo = new QCheckBox(QStringLiteral("Vexoを使用する"), page);
    m_ckVexo->setObjectName(QStringLiteral("ckVexo"));
    m_ckVexo->hide();
    g->setRowStretch(row, 1);
    return page;
}

QWidget* TFormSetting::buildToolPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabTool"));
    auto* v = new QVBoxLayout(page);
    for (int i = 0; i < 4; ++i) {
        auto* group = new QGroupBox(QString::number(i + 1));
        auto* g = new QGridLayout(group);
        g->setVerticalSpacing(4);
        const QByteArray n = QByteArray::number(i + 1);
        m_editTool[i] = edit(("EditTool" + n).constData(), false);
        auto* chooser = new QToolButton;
        chooser->setObjectName(QString::fromLatin1("sb" + n));
        chooser->setText(QStringLiteral("..."));
        // The connection keeps this group's own pointer by value; i has moved on by the time the
        // button is clicked.
        QLineEdit* target = m_editTool[i];
        connect(chooser, &QToolButton::clicked, this, [this, target] { chooseFile(target); });
        QLabel* path = caption(QStringLiteral("パス"));
        // Replaces the width that caption() has set, leaving more room for the path inside the
        // group box.
        path->setFixedWidth(kShortCaptionWidth);
        g->addWidget(path, 0, 0);
        g->addWidget(m_editTool[i], 0, 1);
        g->addWidget(chooser, 0, 2);
        m_editToolName[i] = edit(("EditToolName" + n).constData(), true);
        QLabel* shown = caption(QStringLiteral("表示名"));
        shown->setFixedWidth(kShortCaptionWidth);
        g->addWidget(shown, 1, 0);
        g->addWidget(m_editToolName[i], 1, 1, 1, 2);
        v->addWidget(group);
    }
    v->addStretch();
    return page;
}

QWidget* TFormSetting::buildMailPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabMail"));
    auto* g = new QGridLayout(page);
    m_editSMTP = edit("EditSMTP", false);
    g->addWidget(caption(QStringLiteral("SMTPサーバー")), 0, 0);
    g->addWidget(m_editSMTP, 0, 1);
    m_editMail = edit("EditMail", false);
    g->addWidget(caption(QStringLiteral("メールアドレス")), 1, 0);
    g->addWidget(m_editMail, 1, 1);
    // Position 0 includes the contact in the body; TFormSendMail::Prepare tests for exactly that
    // value.
    m_cbMailKubun = list(
        "cbMailKubun",
        {QStringLiteral("本文に相手担当者を含む"), QStringLiteral("本文に相手担当者を含まない")},
        page);
    g->addWidget(caption(QStringLiteral("本文設定")), 2, 0);
    g->addWidget(m_cbMailKubun, 2, 1);
    g->setRowStretch(3, 1);
    return page;
}

QWidget* TFormSetting::buildDatabasePage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("TabDatabase"));
    auto* g = new QGridLayout(page);
    m_cbDriver = list("cbDriver", {QStringLiteral("FireBird"), QStringLiteral("MySQL")}, page);
    g->addWidget(caption(QStringLiteral("DriverName")), 0, 0);
    g->addWidget(m_cbDriver, 0, 1);
    m_cbMojiCode = list("cbMojiCode", {QStringLiteral("S_JIS"), QStringLiteral("EUC")}, page);
    g->addWidget(caption(QStringLiteral("文字コード")), 1, 0);
    g->addWidget(m_cbMojiCode, 1, 1);
    m_lblHostName = caption(QStringLiteral("ホスト名"));
    m_lblHostName->setObjectName(QStringLiteral("lblHostName"));
    m_editHostName = edit("EditHostName", false);
    g->addWidget(m_lblHostName, 2, 0);
    g->addWidget(m_editHostName, 2, 1);
    m_editDatabaseName = edit("EditDatabaseName", false);
    g->addWidget(caption(QStringLiteral("データベース")), 3, 0);
    g->addWidget(m_editDatabaseName, 3, 1);
    m_editID = edit("EditID", false);
    g->addWidget(caption(QStringLiteral("ID")), 4, 0);
    g->addWidget(m_editID, 4, 1);
    m_editPassword = edit("EditPassword", false);
    m_editPassword->setEchoMode(QLineEdit::Password);
    g->addWidget(caption(QStringLiteral("パスワード")), 5, 0);
    g->addWidget(m_editPassword, 5, 1);
    g->setRowStretch(6, 1);
    // Connected last, when the host name's label and field exist, because cbDriverChange uses
    // both. Filling the list earlier has already selected an entry, and that must not call it yet.
    connect(m_cbDriver, &QComboBox::currentIndexChanged, this, &TFormSetting::cbDriverChange);
    return page;
}

// The host name shows for position 1, MySQL. With nothing selected the row stays as it is. A
// hidden host name is still part of ControlValues, so switching the driver does not lose it.
void TFormSetting::cbDriverChange()
{
    const int driver = m_cbDriver->currentIndex();
    if (driver < 0)
        return;
    m_lblHostName->setVisible(driver == 1);
    m_editHostName->setVisible(driver == 1);
}

// A cancelled file choice leaves the path as it was.
void TFormSetting::chooseFile(QLineEdit* target)
{
    if (const std::optional<QString> path = m_ui.openFileName())
        target->setText(*path);
}

// Loads the controls from the file, with a default for some keys that are missing. It has to run
// before the dialog is executed, since the later comparisons rest on the snapshot it takes at its
// end.
void TFormSetting::FormShow()
{
    const IniFile ini(m_iniPath);
    auto text = [&](const char* section, const char* key) {
        return fromCp932(ini.readString(section, key));
    };
    auto number = [&](const char* section, const char* key, int def) {
        return QString::number(ini.readInteger(section, key, def));
    };
    m_editHostName->setText(text("Database", "HostName"));
    m_editDatabaseName->setText(text("Database", "DatabaseName"));
    m_editID->setText(text("Database", "Id"));
    // A scrambled text that does not decode shows empty; the stored one stays until OK.
    const std::optional<std::string> passwd =
        TryDecodePasswd(ini.readString("Database", "Passwd"), nullptr, PasswdKeyFromIni(ini));
    m_editPassword->setText(fromCp932(passwd.value_or(std::string())));
    selectPosition(m_cbMojiCode, ini.readInteger("Database", "MojiCode", 0));
    selectPosition(m_cbDriver, ini.readInteger("Database", "Driver", 0));
    m_editName->setText(text("General", "Name"));
    m_editPort->setText(number("General", "Port", 50000));
    m_editPop->setValue(ini.readInteger("General", "Pop", 20));
    m_editSpeak->setText(text("General", "Speak"));
    m_editKyokuban->setText(text("General", "Kyokuban"));
    m_ckTomei->setChecked(ini.readFlag("General", "Tomei"));
    m_editTomei->setValue(ini.readInteger("General", "TomeiLevel", 255));
    m_editBeforeDate->setText(number("General", "BeforeDate", 10));
    m_editTokuiCodeKeta->setText(number("General", "TokuiCodeKeta", 4));
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        m_editTool[i]->setText(fromCp932(ini.readString("Tool", "ToolPath" + n)));
        m_editToolName[i]->setText(fromCp932(ini.readString("Tool", "ToolName" + n)));
    }
    m_editSMTP->setText(text("Database", "SMTP"));
    m_editMail->setText(text("Database", "Mail"));
    selectPosition(m_cbMailKubun, ini.readInteger("Database", "MailKubun", 0));
    selectColour(m_cbBackColor, ini.readString("General", "BackColor", "clYellow"), "clYellow");
    selectColour(m_cbFontColor, ini.readString("General", "FontColor", "clNavy"), "clNavy");
    m_ckLog->setChecked(ini.readFlag("Hide", "LogHost"));
    m_ckVexo->setChecked(ini.readFlag("Hide", "Vexo"));
    // Called directly as well, because the signal does not come when the stored position is the
    // one already selected.
    cbDriverChange();
    // Long paths and names show from their start.
    for (QLineEdit* e : findChildren<QLineEdit*>())
        e->setCursorPosition(0);
    // Taken from the controls, not from the file, and after they have been filled. What a control
    // does to a value on loading, such as clamping it, therefore does not count as the user's
    // change.
    m_shown = ControlValues();
}

// Gives the settings as the file would store them, texts in CP932. Text fields also carry their
// edit and caption, which accept needs to check the characters and to lead the user to the field;
// the other entries have a null source and skip that check. An entry left out under some condition
// would shift the ones behind it against m_shown.
std::vector<TFormSetting::KeyValue> TFormSetting::ControlValues() const
{
    const IniFile ini(m_iniPath);
    std::vector<KeyValue> v;
    auto put = [&](const char* section, const std::string& key, const std::string& value) {
        v.push_back({section, key, value, nullptr, QString()});
    };
    auto putText = [&](const char* section, const std::string& key, const QLineEdit* e,
                       const QString& caption) {
        v.push_back({section, key, toCp932(e->text()), e, caption});
    };
    auto putInt = [&](const char* section, const char* key, int value) {
        put(section, key, std::to_string(value));
    };
    // Text that is not a whole number becomes the fallback, so the file gets a number in any case:
    // "abc" as the port is stored as -1.
    auto whole = [](const QString& text, int fallback) {
        return parseIniInteger(toCp932(text)).value_or(fallback);
    };

    putText("Database", "HostName", m_editHostName, QStringLiteral("ホスト名"));
    putText("Database", "DatabaseName", m_editDatabaseName, QStringLiteral("データベース"));
    putText("Database", "Id", m_editID, QStringLiteral("ID"));
    // Encoded already here, so that the comparison with m_shown works on the stored form. The
    // source is still the edit, so accept checks the characters the user typed, not the encoded
    // text.
    v.push_back({"Database", "Passwd",
                 EncodePasswd(toCp932(m_editPassword->text()), PasswdKeyFromIni(ini)),
                 m_editPassword, QStringLiteral("パスワード")});
    putInt("Database", "MojiCode", m_cbMojiCode->currentIndex());
    putInt("Database", "Driver", m_cbDriver->currentIndex());
    putText("General", "Name", m_editName, QStringLiteral("名前"));
    putInt("General", "Port", whole(m_editPort->text(), -1));
    putInt("General", "Pop", whole(m_editPop->cleanText(), 20));
    putText("General", "Speak", m_editSpeak, QStringLiteral("同報アドレス"));
    putText("General", "Kyokuban", m_editKyokuban, QStringLiteral("市外局番"));
    put("General", "Tomei", m_ckTomei->isChecked() ? "yes" : "no");
    putInt("General", "TomeiLevel", m_editTomei->value());
    putInt("General", "BeforeDate", whole(trimmedText(m_editBeforeDate), 0));
    putInt("General", "TokuiCodeKeta", whole(trimmedText(m_editTokuiCodeKeta), 0));
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        putText("Tool", "ToolPath" + n, m_editTool[i], QStringLiteral("ツール%1 パス").arg(i + 1));
        putText("Tool", "ToolName" + n, m_editToolName[i],
                QStringLiteral("ツール%1 表示名").arg(i + 1));
    }
    putText("Database", "SMTP", m_editSMTP, QStringLiteral("SMTPサーバー"));
    putText("Database", "Mail", m_editMail, QStringLiteral("メールアドレス"));
    putInt("Database", "MailKubun", m_cbMailKubun->currentIndex());
    put("General", "BackColor", ColorToText(m_cbBackColor->currentData().toUInt()));
    put("General", "FontColor", ColorToText(m_cbFontColor->currentData().toUInt()));
    put("Hide", "LogHost", m_ckLog->isChecked() ? "yes" : "no");
    put("Hide", "Vexo", m_ckVexo->isChecked() ? "yes" : "no");
    return v;
}

// Saves in two steps: first the password file check, then the values. A refusal in the first step
// returns before a single key is written. False means that the user has already been shown an
// error.
bool TFormSetting::WriteSettings()
{
    IniFile ini(m_iniPath);
    std::string error;
    bool ok = true;
    const std::vector<KeyValue> values = ControlValues();
    // The password goes only into a file that others cannot read: a desk's own file is
    // made its owner's only (and the user told), another one is refused.
    for (const KeyValue& kv : values) {
        if (kv.key != "Passwd" || kv.value.empty())
            continue;
        // Runs whenever there is a password to keep, even if it was not edited in this dialog.
        const PasswdFileCheck check = ProtectPasswdFile(m_iniPath, 0600);
        if (!check.ok) {
            m_ui.showError(QStringLiteral("設定を保存できませんでした。\n") +
                           QString::fromUtf8(check.error));
            return false;
        }
        if (!check.notice.empty())
            m_ui.messageBox(QString(), QString::fromUtf8(check.notice), UiSeam::Icon::Information);
    }
    for (std::size_t i = 0; i < values.size() && ok; ++i) {
        const KeyValue& kv = values[i];
        // An unchanged value is skipped if its key exists. With no Port key in the file the field
        // shows 50000 and the snapshot agrees, yet the key is written, so the default lands in the
        // file. The size check treats entries as changed when no snapshot was taken.
        const bool unchanged = i < m_shown.size() && m_shown[i].value == kv.value;
        if (unchanged && ini.readStringOpt(kv.section, kv.key))
            continue;
        // The first failed write ends the loop through ok; the keys behind it are not tried.
        ok = ini.writeString(kv.section, kv.key, kv.value, &error);
    }
    if (!ok)
        m_ui.showError(QStringLiteral("設定を保存できませんでした。\n") + fromCp932(error));
    return ok;
}

// Returns whether the field may be left. Blank becomes 0 and passes, as do 0 to 20. "21" or "abc"
// brings a message, resets the field to 0, takes the focus back and returns false, which stops
// accept.
bool TFormSetting::EditTokuiCodeKetaExit()
{
    const QString text = trimmedText(m_editTokuiCodeKeta);
    if (text.isEmpty()) {
        m_editTokuiCodeKeta->setText(QStringLiteral("0"));
        return true;
    }
    bool number = false;
    const int value = text.toInt(&number);
    QString message;
    if (!number)
        message = QStringLiteral("数値で入力して下さい。");
    else if (value < 0 || value > 20)
        message = QStringLiteral("0～20の範囲で入力して下さい。");
    else
        return true;
    m_ui.messageBox(QString(), message, UiSeam::Icon::None);
    m_editTokuiCodeKeta->setText(QStringLiteral("0"));
    m_editTokuiCodeKeta->setFocus();
    return false;
}

// Works like EditTokuiCodeKetaExit but without a range: a whole number that fits an int passes.
bool TFormSetting::EditBeforeDateExit()
{
    const QString text = trimmedText(m_editBeforeDate);
    if (text.isEmpty()) {
        m_editBeforeDate->setText(QStringLiteral("0"));
        return true;
    }
    bool number = false;
    text.toInt(&number);
    if (number)
        return true;
    m_ui.messageBox(QString(), QStringLiteral("数値で入力して下さい。"), UiSeam::Icon::None);
    m_editBeforeDate->setText(QStringLiteral("0"));
    m_editBeforeDate->setFocus();
    return false;
}

void TFormSetting::accept()
{
    // The checks also run here: OK can be pressed without the field losing the focus
    // first (Alt key, a script), and the file must only ever get whole numbers.
    m_checking = true;
    // The second check is skipped when the first one fails, so the user gets one message at a time
    // and the focus stays in the field it is about. The flag keeps the focus changes from starting
    // the same checks through eventFilter.
    const bool valid = EditTokuiCodeKetaExit() && EditBeforeDateExit();
    m_checking = false;
    if (!valid)
        return;
    // A changed text that Shift_JIS cannot hold would be stored with "?" in its place.
    const std::vector<KeyValue> values = ControlValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const KeyValue& kv = values[i];
        // Text that came from the file unchanged is not questioned; only an edited field can hold
        // up OK here.
        if (!kv.source || (i < m_shown.size() && m_shown[i].value == kv.value))
            continue;
        const QString missing = notInCp932(kv.source->text());
        if (missing.isEmpty())
            continue;
        m_ui.messageBox(
            QStringLiteral("確認"),
            QStringLiteral("「%1」の次の文字は保存できません（Shift_JIS にない文字です）："
                           "\n%2")
                .arg(kv.caption, missing),
            UiSeam::Icon::Warning);
        // Climbs from the edit until it meets a widget that is one of the tabs. On the tools page
        // a group box lies in between, so looking at the direct parent would not do. The tab is
        // switched before setFocus, because a field on a hidden page cannot show the focus.
        for (QWidget* w = kv.source->parentWidget(); w; w = w->parentWidget()) {
            if (m_pages->indexOf(w) >= 0) {
                m_pages->setCurrentWidget(w);
                break;
            }
        }
        const_cast<QLineEdit*>(kv.source)->setFocus();
        return;
    }
    // Closes the dialog without saving; RunSettings calls WriteSettings afterwards.
    QDialog::accept();
}

// Sees the events of the line edits made by edit(). Enter is consumed, so it does not travel on to
// the dialog. Losing the focus runs the field's check and is then passed on, since the edit itself
// has to handle that event too.
bool TFormSetting::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            focusNextChild();
            return true;
        }
    } else if (event->type() == QEvent::FocusOut && !m_checking && isVisible()) {
        // The message box of a refused text takes the focus itself; the flag keeps that
        // from running the check a second time.
        m_checking = true;
        if (watched == m_editTokuiCodeKeta)
            EditTokuiCodeKetaExit();
        else if (watched == m_editBeforeDate)
            EditBeforeDateExit();
        m_checking = false;
    }
    return QDialog::eventFilter(watched, event);
}

// Runs the dialog from loading to saving. False means either that it was cancelled or that the
// saving failed.
bool RunSettings(ClientUi& ui, const std::string& iniPath, QWidget* parent,
                 const std::function<void()>& rebuildTools)
{
    TFormSetting dialog(ui, iniPath, parent);
    dialog.FormShow();
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // How to end the program depends on the desktop: without a tray (GNOME's default)
    // only the menu bar has "終了".
    ui.messageBox(
        QString(),
        QStringLiteral("\n設定変更を有効にするために，プログラムを再起動してください。\n") +
            (QSystemTrayIcon::isSystemTrayAvailable()
                 ? QStringLiteral("プログラムの終了は，タスクトレイのアイコンを「右クリック」→"
                                  "「終了」です。")
                 : QStringLiteral("プログラムの終了は，メニューの「ファイル」→"
                                  "「終了」です。")),
        UiSeam::Icon::Information);
    // The dialog is closed by now, but the object and its controls live until the function
    // returns, so ControlValues can still read them. rebuildTools may be empty; it runs after the
    // write, whether or not that succeeded.
    const bool written = dialog.WriteSettings();
    if (rebuildTools)
        rebuildTools();
    return written;
}

} // namespace telvane
