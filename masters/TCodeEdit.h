#pragma once
// The edit box of the master dialogs: Enter and Down move the focus to the next
// control, Up to the previous one; aqua while focused; an optional zero fill applied on
// Enter only; and, as a code-entry field, Space (with any modifier) asks for the
// selection list instead of typing a blank. Its length limit counts bytes of the text as
// the database stores it (Shift_JIS, or EUC-JP when MojiCode is 1), so a text too long
// for its column is refused while typing.

#include <QLineEdit>
#include <QValidator>

namespace telvane {

// Accepts a text whose stored form is at most maxBytes bytes (0: no limit); euc: the
// stored form is EUC-JP. Optionally a small integer for the SMALLINT id fields: digits
// with an optional leading minus, kSmallIntMin..kSmallIntMax; a lone "-" is
// Intermediate (the look-ups and the save read it as empty).
inline constexpr int kSmallIntMin = -32768;
inline constexpr int kSmallIntMax = 32767;

class ByteLengthValidator : public QValidator
{
    Q_OBJECT

public:
    ByteLengthValidator(int maxBytes, bool euc, bool integer, QObject* parent = nullptr);
    State validate(QString& input, int& pos) const override;
    int maxBytes() const { return m_maxBytes; }

private:
    int m_maxBytes;
    bool m_euc;
    bool m_integer;
};

// Bytes of a text in its stored form.
int StoredByteLength(const QString& text, bool euc);

class TCodeEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit TCodeEdit(QWidget* parent = nullptr);

    // 0: no fill. With n, Enter on a non-empty text trims it and puts "0"s in front up to
    // n characters.
    void setZeroFill(int n) { m_zeroFill = n; }
    int zeroFill() const { return m_zeroFill; }
    // A code-entry field: Space runs selectRequested() and never types a blank.
    void setCodeEntry(bool on) { m_codeEntry = on; }
    bool isCodeEntry() const { return m_codeEntry; }
    // Length limit in stored bytes (see ByteLengthValidator); integer: a small integer.
    void setStoredLimit(int maxBytes, bool euc, bool integer = false);

signals:
    void selectRequested();
    // The focus left the box (the code-entry look-up runs on it).
    void exited();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int m_zeroFill = 0;
    bool m_codeEntry = false;
    QPalette m_ownPalette;
    bool m_aqua = false;
};

} // namespace telvane
