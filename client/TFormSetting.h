#pragma once
// The settings dialog: the one place where a person edits tsyslog.ini. Four pages (basic,
// external tools, mail, database); every opening reads the file afresh, OK writes the
// keys back in a fixed order, cancel writes nothing.
//
// A key the file holds is written only when the user changed its field: a value the
// dialog cannot show or store as it stands (a password not in the scrambled form, a
// MojiCode it has no item for, bytes that are not Shift_JIS, a number written "$C350")
// stays exactly as it is. A key the file lacks is written with what the field shows.

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;

namespace telvane {

class ClientUi;

class TFormSetting : public QDialog
{
    Q_OBJECT

public:
    TFormSetting(ClientUi& ui, std::string iniPath, QWidget* parent = nullptr);

    // Reads every key into the controls, then applies the driver rule.
    void FormShow();
    // Writes every key, in the order the desk and the daemon's readers expect. False
    // (after an error box) when the file could not be written.
    bool WriteSettings();

    // The checks on leaving the two numeric fields. False when the text was refused: the
    // message has been shown, the field holds "0" and has the focus.
    bool EditTokuiCodeKetaExit();
    bool EditBeforeDateExit();

    // OK: refused while a numeric field holds text that its check refuses, or a changed
    // text field holds characters Shift_JIS cannot store (a message names them).
    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One key as the controls would write it.
    struct KeyValue
    {
        const char* section;
        std::string key;
        std::string value;
        const QLineEdit* source = nullptr; // the text field it comes from, if any
        QString caption;                   // that field's label
    };
    // Every key in the order OK writes them.
    std::vector<KeyValue> ControlValues() const;

    QWidget* buildBasicPage();
    QWidget* buildToolPage();
    QWidget* buildMailPage();
    QWidget* buildDatabasePage();
    QLineEdit* edit(const char* name, bool imeOn);
    QLabel* caption(const QString& text);
    void cbDriverChange();
    void chooseFile(QLineEdit* target);

    ClientUi& m_ui;
    std::string m_iniPath;
    bool m_checking = false;
    // ControlValues() right after FormShow: what "unchanged" means.
    std::vector<KeyValue> m_shown;

    QTabWidget* m_pages = nullptr;
    QLineEdit* m_editName = nullptr;
    QSpinBox* m_editPop = nullptr;
    QLineEdit* m_editPort = nullptr;
    QLineEdit* m_editSpeak = nullptr;
    QLineEdit* m_editKyokuban = nullptr;
    QLineEdit* m_editBeforeDate = nullptr;
    QLineEdit* m_editTokuiCodeKeta = nullptr;
    QComboBox* m_cbBackColor = nullptr;
    QComboBox* m_cbFontColor = nullptr;
    QCheckBox* m_ckTomei = nullptr;
    QSpinBox* m_editTomei = nullptr;
    QCheckBox* m_ckLog = nullptr;
    QCheckBox* m_ckVexo = nullptr;
    QLineEdit* m_editTool[4] = {};
    QLineEdit* m_editToolName[4] = {};
    QLineEdit* m_editSMTP = nullptr;
    QLineEdit* m_editMail = nullptr;
    QComboBox* m_cbMailKubun = nullptr;
    QComboBox* m_cbDriver = nullptr;
    QComboBox* m_cbMojiCode = nullptr;
    QLabel* m_lblHostName = nullptr;
    QLineEdit* m_editHostName = nullptr;
    QLineEdit* m_editDatabaseName = nullptr;
    QLineEdit* m_editID = nullptr;
    QLineEdit* m_editPassword = nullptr;
};

// The Setting command: the dialog, modal; after OK the restart notice, the writes, then
// rebuildTools (the tools menu). True when the file was written.
bool RunSettings(ClientUi& ui, const std::string& iniPath, QWidget* parent,
                 const std::function<void()>& rebuildTools);

} // namespace telvane
