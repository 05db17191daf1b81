#include "TFormPop.h"

#include "Cp932Qt.h"
#include "Desktop.h"
#include "TDM1.h"
#include "TFormAddTelNo.h"
#include "TFormCustView.h"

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

namespace telvane {
namespace {

constexpr int kJishaWidth = 57;
constexpr int kJishaRight = 144 + kJishaWidth;
// Two pixels below the window's top: the Japanese fallback font's glyphs start higher
// in their line than the office font's and would touch the rim.
constexpr int kJishaTop = 2;
constexpr int kJishaRimMargin = 4;

QPointer<TFormPop> g_formPop;
QPointer<QMenu> g_toolPop;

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
    const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignVCenter;
    m_telNoLabel = makeLabel(this, "TelNo", {8, 8, 185, 17}, centred, PGothicFont(15, true), blue);
    m_custName = makeLabel(this, "CustName", {8, 24, 185, 17}, centred, PGothicFont(15), blue);
    m_tokuiUserName =
        makeLabel(this, "TokuiUserName", {8, 40, 185, 17}, centred, PGothicFont(15), blue);
    m_tokkiLabel = makeLabel(this, "Tokki", {8, 56, 153, 12}, Qt::AlignLeft | Qt::AlignVCenter,
                             PGothicFont(12, true), QColor(255, 0, 0));
    // The counter's two digits need 14 pixels in the fallback font; it keeps its right
    // edge and grows to the left into the gap after the note button.
    m_lblCounter = makeLabel(this, "lblCounter", {184, 56, 16, 12},
                             Qt::AlignRight | Qt::AlignVCenter, PGothicFont(11), QColor(0, 0, 0));
    m_lblCounter->setText(QStringLiteral("30"));
    // At the bottom of its box: the top rows of the window are the FontColor rim, on
    // which black text does not read.
    m_jishaUserName =
        makeLabel(this, "JishaUserName", {144, kJishaTop, kJishaWidth, 17},
                  Qt::AlignHCenter | Qt::AlignBottom, PGothicFont(12), QColor(0, 0, 0));
    // Keeps the closing parenthesis off the rim where it rounds the top right corner.
    m_jishaUserName->setContentsMargins(0, 0, kJishaRimMargin, 0);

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

    // The broadcast composer comes with the broadcast windows; its button already stops
    // the countdown, as it will then.
    connect(m_btnCust, &QPushButton::clicked, this, &TFormPop::btnCustClick);
    connect(m_btnTelNo, &QPushButton::clicked, this, &TFormPop::btnTelNoClick);
    connect(m_btnSpeak, &QPushButton::clicked, this, &TFormPop::StopCountdown);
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

    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(1000);
    connect(m_timer1, &QTimer::timeout, this, &TFormPop::Timer1Timer);
    m_timer1->start();

    g_formPop = this;
}

TFormPop::~TFormPop() = default;

void TFormPop::SetCall(const std::string& telNo, const std::string& name, const std::string& tokki,
                       const std::string& userName, const std::string& tokuiUserName, int top)
{
    m_telNo = telNo;
    m_tokki = tokki;
    m_telNoLabel->setText(fromCp932(telNo));
    m_custName->setText(fromCp932(name));
    m_tokkiLabel->setText(fromCp932(tokki));
    m_jishaUserName->setText(
        userName.empty() ? QString() : QLatin1Char('(') + fromCp932(userName) + QLatin1Char(')'));
    // The Japanese fallback font is wider than the one the layout was drawn for: a name
    // that does not fit the label first gets a smaller font (down to 9 pixels), so that
    // it stays clear of the number; one still too wide grows the label to the left,
    // keeping its right edge inside the window, instead of cutting off the parentheses.
    QFont font = PGothicFont(12);
    for (int pixels = 12; pixels >= 9; --pixels) {
        font.setPixelSize(pixels);
        if (QFontMetrics(font).horizontalAdvance(m_jishaUserName->text()) + 2 + kJishaRimMargin <=
            kJishaWidth)
            break;
    }
    m_jishaUserName->setFont(font);
    const int needed = m_jishaUserName->fontMetrics().horizontalAdvance(m_jishaUserName->text()) +
                       2 + kJishaRimMargin;
    const int labelWidth = std::min(std::max(kJishaWidth, needed), kJishaRight);
    m_jishaUserName->setGeometry(kJishaRight - labelWidth, kJishaTop, labelWidth, 17);
    m_tokuiUserName->setText(fromCp932(tokuiUserName));
    m_btnTokki->setVisible(!tokki.empty());

    QScreen* screen = QGuiApplication::primaryScreen();
    const int screenWidth = screen ? screen->geometry().width() : 1024;
    move(screenWidth - width() - kRightMargin, top);
    m_remaining = m_dm.settings().Pop;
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
    m_lblCounter->setText(QString::number(m_remaining));
    m_lblCounter->repaint();
}

void TFormPop::StopCountdown()
{
    m_timer1->stop();
}

void TFormPop::btnCustClick()
{
    StopCountdown();
    TFormCustView view(m_dm, this);
    view.Mode = QStringLiteral("Tokui");
    view.ShowList(TokuiID);
}

void TFormPop::btnTelNoClick()
{
    StopCountdown();
    RegisterTelNo(m_dm, toCp932(m_telNoLabel->text()), this);
}

void TFormPop::btnTokkiClick()
{
    StopCountdown();
    m_dm.ui().messageBox(QString(), fromCp932(m_tokki), UiSeam::Icon::None);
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

void TFormPop::contextMenuEvent(QContextMenuEvent* event)
{
    OpenToolPop(event->globalPos());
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
