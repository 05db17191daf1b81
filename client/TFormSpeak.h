#pragma once
// The broadcast composer: a message typed here goes out as one UDP datagram "Speak:" +
// text (line breaks as "<br>", Shift_JIS bytes) to port 514 of the [General] Speak host,
// where the relay daemon forwards it to every desk.

#include <QDialog>

#include <cstddef>
#include <string>
#include <string_view>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace telvane {

class TDM1;

// The datagram for a message whose lines are separated by CR LF (CP932 bytes in and out).
std::string SpeakDatagram(std::string_view sjisText);

// The longest datagram the relay daemon forwards: a longer broadcast never reaches a desk.
constexpr std::size_t kSpeakDatagramMax = 8192;

// Sends one broadcast datagram in the background: a host name is resolved without the
// GUI thread waiting on the name server. The object deletes itself once the datagram is
// out or the name could not be resolved; nothing is reported to the user either way.
void SendSpeakDatagram(const QString& host, quint16 port, std::string datagram);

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
    // The datagram of the text as it stands.
    std::string Datagram() const;
    // Shows the datagram's size against kSpeakDatagramMax as the user types.
    void UpdateByteCount();

    TDM1& m_dm;
    QPlainTextEdit* m_memo1 = nullptr;
    QComboBox* m_cb1 = nullptr;
    QPushButton* m_btnSign = nullptr;
    QPushButton* m_btnSend = nullptr;
    QPushButton* m_bitBtn2 = nullptr;
    QLabel* m_lblBytes = nullptr;
};

} // namespace telvane
