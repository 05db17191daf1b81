#pragma once
// The broadcast composer: a message typed here goes out as one UDP datagram "Speak:" +
// text (line breaks as "<br>", Shift_JIS bytes) to port 514 of the [General] Speak host,
// where the relay daemon forwards it to every desk.

#include <QDialog>

#include <string>
#include <string_view>

class QComboBox;
class QPlainTextEdit;
class QPushButton;

namespace telvane {

class TDM1;

// The datagram for a message whose lines are separated by CR LF (CP932 bytes in and out).
std::string SpeakDatagram(std::string_view sjisText);

class TFormSpeak : public QDialog
{
    Q_OBJECT

public:
    static constexpr quint16 kSpeakPort = 514;

    explicit TFormSpeak(TDM1& dm, QWidget* parent = nullptr);

    // Reads [General] Speak afresh; without one, the warning and no window. Otherwise the
    // first phrase (CP932, may be empty) goes to the top of the phrase list and the window
    // runs modally. Returns once it has closed.
    void ShowSpeak(const std::string& firstPhrase);

    std::string SpeakAddress;       // CP932, as read from the file
    quint16 SpeakPort = kSpeakPort; // the daemon's listening port; tests move it

    void cb1Change(int index);
    void btnSignClick();
    void btnSendClick();
    void BitBtn2Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void appendLine(const QString& line);

    TDM1& m_dm;
    QPlainTextEdit* m_memo1 = nullptr;
    QComboBox* m_cb1 = nullptr;
    QPushButton* m_btnSign = nullptr;
    QPushButton* m_btnSend = nullptr;
    QPushButton* m_bitBtn2 = nullptr;
};

} // namespace telvane
