#pragma once
// The caller pop-up: a small frameless window at the right edge of the screen showing
// who is calling, counting down the Pop setting's seconds and closing itself. It never
// takes the keyboard focus and stays on top. Up to three are open at once, one per slot
// of the data module (PopSlotBusy); each frees itself and its slot when it closes.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <string>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;

namespace telvane {

class TDM1;

class TFormPop : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 203;
    static constexpr int kHeight = 105;
    // Distance of the window's right edge from the screen's right edge.
    static constexpr int kRightMargin = 30;

    // layered: whether window opacity shows on this desktop (HasLayeredWindows); with it
    // the TomeiLevel opacity, without it a rounded window region. The data module must
    // outlive the pop-up's close (the module destroys open pop-ups with itself).
    TFormPop(TDM1& dm, bool layered);
    ~TFormPop() override;

    // Texts are CP932 bytes. top: pixels from the screen's top (the slot's position).
    void SetCall(const std::string& telNo, const std::string& name, const std::string& tokki,
                 const std::string& userName, const std::string& tokuiUserName, int top);

    // The caller's record arriving after the pop-up was shown without it: the texts of
    // SetCall but the number's, with the place and the countdown left as they are.
    void FillCaller(const std::string& name, const std::string& tokki, const std::string& userName,
                    const std::string& tokuiUserName);
    int Slot = 0;        // 1..3, 0 while unplaced
    std::string TokuiID; // "-1" for an unregistered number
    int Remaining() const { return m_remaining; }
    bool IsCounting() const;
    bool Layered() const { return m_layered; }

    // One tick of the countdown (Timer1, every 1000 ms).
    void Timer1Timer();

    // The main window's tools menu, opened by sbTool and under "通話履歴" by a right click.
    static void SetToolPop(QMenu* menu);
    // The key of the latest caller's history (the main window's); every pop-up carries it.
    static void SetHistoryAction(QAction* action);
    // The caller's history window: the customer's calls, or the number's when it is
    // registered to nobody. Stops the countdown.
    void ShowHistory();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void StopCountdown();
    void btnCustClick();
    void btnTelNoClick();
    void btnTokkiClick();
    void sbToolClick();
    void btnSpeakClick();
    void OpenToolPop(const QPoint& globalPos);
    void PlaceJishaUserName(const QString& name);
    void SetCounterText(const QString& text);

    TDM1& m_dm;
    bool m_layered = false;
    int m_remaining = 0;
    bool m_closed = false;
    std::string m_tokki;
    std::string m_telNo;
    std::string m_name;
    QPixmap m_behind; // what the screen showed under the window (Tomei without opacity)

    QLabel* m_telNoLabel = nullptr;
    QLabel* m_custName = nullptr;
    QLabel* m_tokuiUserName = nullptr;
    QLabel* m_tokkiLabel = nullptr;
    QToolButton* m_btnTokki = nullptr;
    QLabel* m_lblCounter = nullptr;
    QLabel* m_jishaUserName = nullptr;
    QPushButton* m_btnCust = nullptr;
    QPushButton* m_btnTelNo = nullptr;
    QPushButton* m_btnSpeak = nullptr;
    QPushButton* m_sbTool = nullptr;
    QPushButton* m_bitBtn1 = nullptr;
    QTimer* m_timer1 = nullptr;
};

// The pop-up created last, until any pop-up closes (standby closes it).
TFormPop* FormPop();

} // namespace telvane
