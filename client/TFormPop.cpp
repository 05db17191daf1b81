#include "TFormPop.h"

#include "CallHistory.h"
#include "Cp932Qt.h"
#include "DbStep.h"
#include "Desktop.h"
#include "HistorySql.h"
#include "MasterSaves.h"
#include "TDM1.h"
#include "TFormAddTelNo.h"
#include "TFormCustView.h"
#include "TFormSpeak.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>

namespace telvane {
namespace {

// The staff name's box at the top right, and the part of it its text may use: below
// the rim and the outline (4 pixels), and left of where the outline rounds the top
// right corner (its arc reaches 8 pixels into the window).
constexpr QRect kJishaBox{144, 0, 57, 17};
constexpr int kInside = 4;
constexpr int kJishaTextRight = TFormPop::kWidth - 8;
// Gap kept between the number's text and a staff name that grows to the left.
constexpr int kNameGap = 3;

QPointer<TFormPop> g_formPop;
QPointer<QMenu> g_toolPop;
QPointer<QAction> g_historyAction;

// Settings colours are 0x00BBGGRR.
QColor bgrColor(std::uint32_t v)
{
    return QColor(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF));
}

QLabel* makeLabel(QWidget* parent, const char* name, const QRect& r, Qt::Alignment align,
                  const QFont& font, const QColor& colour)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(r);
    l->setAlignment(align);
    // Numbers and names come from the network and the database: never markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    // Transparent: the label draws its text only, on the window's own painting.
    l->setAutoFillBackground(false);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QRect& r,
                        QStyle::StandardPixmap icon, const QString& hint)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(r);
    b->setIcon(parent->style()->standardIcon(icon));
    b->setToolTip(hint);
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

} // namespace

TFormPop* FormPop()
{
    return g_formPop.data();
}

void TFormPop::SetToolPop(QMenu* menu)
{
    g_toolPop = menu;
}

void TFormPop::SetHistoryAction(QAction* action)
{
    g_historyAction = action;
}

TFormPop::TFormPop(TDM1& dm, bool layered)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      m_dm(dm), m_layered(layered)
{
    setObjectName(QStringLiteral("FormPop"));
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(kWidth, kHeight);
    setFont(PGothicFont(12));

    const QColor blue(0, 0, 255);
    // Text stands at the top of its box, as the office windows draw labels.
    const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignTop;
    m_telNoLabel = makeLabel(this, "TelNo", {8, 8, 185, 17}, centred, PGothicFont(15, true), blue);
    m_custName = makeLabel(this, "CustName", {8, 24, 185, 17}, centred, PGothicFont(15), blue);
    m_tokuiUserName =
        makeLabel(this, "TokuiUserName", {8, 40, 185, 17}, centred, PGothicFont(15), blue);
    m_tokkiLabel = makeLabel(this, "Tokki", {8, 56, 153, 12}, Qt::AlignLeft | Qt::AlignTop,
                             PGothicFont(12, true), QColor(255, 0, 0));
    m_lblCounter = makeLabel(this, "lblCounter", {186, 56, 12, 12}, Qt::AlignRight | Qt::AlignTop,
                             PGothicFont(12), QColor(0, 0, 0));
    SetCounterText(QStringLiteral("30"));
    // The box reaches into the rim at the top and the rounded corner at the right; its
    // text keeps to the window's inside (black text does not read on the FontColor rim).
    m_jishaUserName = makeLabel(this, "JishaUserName", kJishaBox, Qt::AlignHCenter | Qt::AlignTop,
                                PGothicFont(12), QColor(0, 0, 0));
    m_jishaUserName->setContentsMargins(0, kInside, kJishaBox.right() + 1 - kJishaTextRight, 0);

    m_btnTokki = new QToolButton(this);
    m_btnTokki->setObjectName(QStringLiteral("btnTokki"));
    m_btnTokki->setGeometry(160, 55, 23, 13);
    m_btnTokki->setText(QStringLiteral("→"));
    m_btnTokki->setAutoRaise(true);
    m_btnTokki->setFont(PGothicFont(10));
    m_btnTokki->setFocusPolicy(Qt::NoFocus);
    m_btnTokki->hide();

    m_btnCust = makeButton(this, "btnCust", {8, 72, 33, 25}, QStyle::SP_FileDialogDetailedView,
                           QStringLiteral("顧客マスタ表示"));
    m_btnTelNo = makeButton(this, "btnTelNo", {40, 72, 33, 25}, QStyle::SP_FileDialogNewFolder,
                            QStringLiteral("電話番号登録"));
    m_btnSpeak = makeButton(this, "btnSpeak", {72, 72, 33, 25}, QStyle::SP_MessageBoxInformation,
                            QStringLiteral("メッセージ一斉同報"));
    m_sbTool = makeButton(this, "sbTool", {104, 72, 33, 25}, QStyle::SP_ComputerIcon, QString());
    m_sbTool->setContextMenuPolicy(Qt::CustomContextMenu);
    m_bitBtn1 = makeButton(this, "BitBtn1", {144, 72, 49, 25}, QStyle::SP_DialogOkButton,
                           QStringLiteral("閉じる"));
    m_bitBtn1->setText(QStringLiteral("OK"));

    connect(m_btnCust, &QPushButton::clicked, this, &TFormPop::btnCustClick);
    connect(m_btnTelNo, &QPushButton::clicked, this, &TFormPop::btnTelNoClick);
    connect(m_btnSpeak, &QPushButton::clicked, this, &TFormPop::btnSpeakClick);
    connect(m_btnTokki, &QToolButton::clicked, this, &TFormPop::btnTokkiClick);
    connect(m_sbTool, &QPushButton::clicked, this, &TFormPop::sbToolClick);
    connect(m_sbTool, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { OpenToolPop(m_sbTool->mapToGlobal(p)); });
    connect(m_bitBtn1, &QPushButton::clicked, this, &QWidget::close);

    if (m_layered) {
        setWindowOpacity(double(m_dm.settings().TomeiLevel & 0xFF) / 255.0);
    } else {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, kWidth, kHeight), 7.5, 7.5);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

    if (g_historyAction)
        addAction(g_historyAction);

    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(1000);
    connect(m_timer1, &QTimer::timeout, this, &TFormPop::Timer1Timer);
}

TFormPop::~TFormPop() = default;

void TFormPop::SetCall(const std::string& telNo, const std::string& name, const std::string& tokki,
                       const std::string& userName, const std::string& tokuiUserName, int top)
{
    m_telNo = telNo;
    m_name = name;
    m_tokki = tokki;
    m_telNoLabel->setText(fromCp932(telNo));
    m_custName->setText(fromCp932(name));
    m_tokkiLabel->setText(fromCp932(tokki));
    m_tokuiUserName->setText(fromCp932(tokuiUserName));
    PlaceJishaUserName(userName.empty() ? QString() : fromCp932(userName));
    m_btnTokki->setVisible(!tokki.empty());
    // Window lists and screen readers name the caller by the title. The number comes
    // from the LAN and may be long: the title keeps its beginning.
    QString title = fromCp932(name) + QStringLiteral(" ") + fromCp932(telNo);
    constexpr int kTitleChars = 80;
    if (title.size() > kTitleChars)
        title = title.left(kTitleChars) + QStringLiteral("…");
    setWindowTitle(title.trimmed());

    // The primary screen need not start at 0,0 of the desktop (a monitor to its left).
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(0, 0, 1024, 768);
    move(area.x() + area.width() - width() - kRightMargin, area.y() + top);
    m_remaining = m_dm.settings().Pop;
    // The countdown runs from the call (a desk keeps a pop-up made ahead, unshown).
    m_timer1->start();
    g_formPop = this;
}

void TFormPop::FillCaller(const std::string& name, const std::string& tokki,
                          const std::string& userName, const std::string& tokuiUserName)
{
    m_name = name;
    m_tokki = tokki;
    m_custName->setText(fromCp932(name));
    m_tokkiLabel->setText(fromCp932(tokki));
    m_tokuiUserName->setText(fromCp932(tokuiUserName));
    PlaceJishaUserName(userName.empty() ? QString() : fromCp932(userName));
    m_btnTokki->setVisible(!tokki.empty());
}

void TFormPop::PlaceJishaUserName(const QString& name)
{
    // The staff name shares the top rows with the number, which is centred under it. A
    // name wider than its box grows the box to the left; where it would then run into
    // the number, the number's text moves left (its box stays) as far as the window
    // allows, before the name gets a smaller font (down to 9 pixels). A name still too
    // wide is shortened with "…" inside its parentheses. So neither runs into the other
    // nor onto the rim.
    const QRect numberBox = m_telNoLabel->geometry();
    const int numberWidth = m_telNoLabel->fontMetrics().horizontalAdvance(m_telNoLabel->text());
    const int numberLeft = numberBox.left() + (numberBox.width() - numberWidth) / 2;
    const int boxWidth = kJishaTextRight - kJishaBox.left();
    const QString text = name.isEmpty() ? QString() : QLatin1Char('(') + name + QLatin1Char(')');

    QFont font = PGothicFont(12);
    int shift = 0;
    int textLeft = kJishaBox.left();
    bool placed = text.isEmpty();
    for (int pixels = 12; pixels >= 9 && !placed; --pixels) {
        font.setPixelSize(pixels);
        const int width = QFontMetrics(font).horizontalAdvance(text);
        textLeft = kJishaTextRight - std::max(width, boxWidth) + std::max(boxWidth - width, 0) / 2;
        shift = std::max(0, numberLeft + numberWidth + kNameGap - textLeft);
        placed = numberLeft - shift >= numberBox.left();
    }
    QString shown = text;
    int boxLeft = std::min(kJishaBox.left(), textLeft);
    if (!placed) {
        // The number at the far left and the name, shortened, in the room after it.
        shift = std::max(0, numberLeft - numberBox.left());
        boxLeft = numberLeft - shift + numberWidth + kNameGap;
        const QFontMetrics metrics(font);
        const int bare =
            kJishaTextRight - boxLeft - metrics.horizontalAdvance(QStringLiteral("()"));
        shown = QLatin1Char('(') + metrics.elidedText(name, Qt::ElideRight, std::max(bare, 0)) +
                QLatin1Char(')');
    }
    m_telNoLabel->setContentsMargins(0, 0, 2 * shift, 0);
    m_jishaUserName->setFont(font);
    m_jishaUserName->setText(shown);
    m_jishaUserName->setGeometry(boxLeft, kJishaBox.top(), kJishaBox.right() + 1 - boxLeft,
                                 kJishaBox.height());
}

void TFormPop::SetCounterText(const QString& text)
{
    // The 12-pixel box holds "1" to "19"; wider numbers keep its right edge and grow it
    // to the left, as a label sized to its text does, instead of losing a digit.
    const QRect box(186, 56, 12, 12);
    const int width = std::max(box.width(), m_lblCounter->fontMetrics().horizontalAdvance(text));
    m_lblCounter->setGeometry(box.right() + 1 - width, box.top(), width, box.height());
    m_lblCounter->setText(text);
}

bool TFormPop::IsCounting() const
{
    return m_timer1->isActive();
}

void TFormPop::Timer1Timer()
{
    if (m_remaining == 1) {
        m_timer1->stop();
        close();
        return;
    }
    --m_remaining;
    SetCounterText(QString::number(m_remaining));
    m_lblCounter->repaint();
}

void TFormPop::StopCountdown()
{
    m_timer1->stop();
}

void TFormPop::btnCustClick()
{
    StopCountdown();
    if (RefuseWhileStepWaits(m_dm))
        return;
    // The customer may have been deleted on another desk since the call came in: the list
    // then opens without it (its id is never given to another customer).
    std::string key = TokuiID;
    if (!key.empty() && key != "-1") {
        bool exists = true;
        try {
            exists = RunStepFor<bool>(m_dm, this, StepKind::Read,
                                      [id = std::int32_t(std::stol(key))](db::Connection& c) {
                                          return TokuiExists(c, id);
                                      });
        } catch (const StepCancelled&) {
            return;
        } catch (const std::exception&) {
            // The list's own read reports a database that does not answer.
        }
        if (!exists) {
            m_dm.ui().messageBox(QString(),
                                 QStringLiteral("この顧客は他の端末で削除されています。"),
                                 UiSeam::Icon::Information);
            key.clear();
        }
    }
    TFormCustView view(m_dm, this);
    view.Mode = QStringLiteral("Tokui");
    view.LocateTelNo = m_telNo;
    view.ShowList(key);
}

void TFormPop::btnTelNoClick()
{
    StopCountdown();
    if (RefuseWhileStepWaits(m_dm))
        return;
    RegisterTelNo(m_dm, toCp932(m_telNoLabel->text()), this);
}

void TFormPop::btnTokkiClick()
{
    StopCountdown();
    m_dm.ui().messageBox(QString(), fromCp932(m_tokki), UiSeam::Icon::None);
}

void TFormPop::btnSpeakClick()
{
    StopCountdown();
    TFormSpeak speak(m_dm, this);
    speak.ShowSpeak(m_telNo + " " + m_name + toCp932(QStringLiteral("さんと，")));
}

void TFormPop::sbToolClick()
{
    QGuiApplication::clipboard()->setText(m_telNoLabel->text());
    OpenToolPop(m_sbTool->mapToGlobal(QPoint(10, m_sbTool->height())));
}

void TFormPop::OpenToolPop(const QPoint& globalPos)
{
    if (g_toolPop)
        g_toolPop->popup(globalPos);
}

void TFormPop::ShowHistory()
{
    StopCountdown();
    HistoryTarget target;
    target.tokuiId = std::atoi(TokuiID.c_str());
    if (target.tokuiId <= 0)
        target.telNo = m_telNo;
    if (m_dm.CallHistories)
        m_dm.CallHistories->Open(target);
}

void TFormPop::contextMenuEvent(QContextMenuEvent* event)
{
    // The caller's history first, then the tools as the tools menu has them.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("PopMenu"));
    QString caption = QStringLiteral("通話履歴(&H)");
    // The key shown, not bound here: the main window's action has it for every pop-up.
    if (g_historyAction)
        caption +=
            QLatin1Char('\t') + g_historyAction->shortcut().toString(QKeySequence::NativeText);
    QAction* history = menu.addAction(caption, this, &TFormPop::ShowHistory);
    history->setObjectName(QStringLiteral("PopMenuHistory"));
    if (g_toolPop && !g_toolPop->actions().isEmpty()) {
        menu.addSeparator();
        menu.addActions(g_toolPop->actions());
    }
    menu.exec(event->globalPos());
}

void TFormPop::showEvent(QShowEvent* event)
{
    // Without window opacity the see-through look shows the screen as it was under the
    // window when it came up.
    if (!m_layered && m_dm.settings().Tomei) {
        if (QScreen* screen = QGuiApplication::screenAt(geometry().center()))
            m_behind = screen->grabWindow(0, x(), y(), width(), height());
    }
    QWidget::showEvent(event);
}

void TFormPop::paintEvent(QPaintEvent*)
{
    const TDM1Settings& s = m_dm.settings();
    QPainter p(this);
    if (s.Tomei && !m_layered) {
        if (!m_behind.isNull())
            p.drawPixmap(0, 0, m_behind);
        return;
    }
    const QColor font = bgrColor(s.FontColor);
    const QColor back = bgrColor(s.BackColor);
    for (QLabel* l : {m_telNoLabel, m_custName, m_tokuiUserName}) {
        QPalette pal = l->palette();
        if (pal.color(QPalette::WindowText) != font) {
            pal.setColor(QPalette::WindowText, font);
            l->setPalette(pal);
        }
    }
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(back);
    if (m_layered) {
        p.drawRect(QRect(0, 0, width() - 1, height() - 1));
    } else {
        // The window's own colour shows as a rim inside the rounded region.
        p.fillRect(rect(), font);
        p.setRenderHint(QPainter::Antialiasing);
        p.drawRoundedRect(QRectF(3.5, 3.5, width() - 7, height() - 7), 5, 5);
    }
}

void TFormPop::closeEvent(QCloseEvent* event)
{
    if (!m_closed) {
        m_closed = true;
        m_timer1->stop();
        if (Slot >= 1 && Slot <= 3)
            m_dm.PopSlotBusy[std::size_t(Slot - 1)] = false;
        g_formPop = nullptr;
    }
    event->accept();
}

} // namespace telvane
