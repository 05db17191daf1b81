/*
 * Refuses typed text that would not fit its stored form, and turns the keys and focus changes of
 * an edit box into focus moves, zero filling and signals. The length check goes through
 * StoredByteLength, which converts to CP932 and lets DbText count the bytes for the chosen
 * encoding. keyPressEvent hands QLineEdit the keys it does not consume, and the two focus handlers
 * share m_ownPalette and m_aqua.
 */
#include "TCodeEdit.h"

#include "Cp932Qt.h"
#include "DbText.h"

#include <QFocusEvent>
#include <QKeyEvent>

namespace telvane {

int StoredByteLength(const QString& text, bool euc)
{
    return int(DbText(euc ? 1 : 0).storedBytes(toCp932(text)));
}

ByteLengthValidator::ByteLengthValidator(int maxBytes, bool euc, bool integer, QObject* parent)
    : QValidator(parent), m_maxBytes(maxBytes), m_euc(euc), m_integer(integer)
{
}

QValidator::State ByteLengthValidator::validate(QString& input, int&) const
{
    if (m_maxBytes > 0 && StoredByteLength(input, m_euc) > m_maxBytes)
        return Invalid;
    if (m_integer) {
        for (int i = 0; i < input.size(); ++i) {
            const QChar c = input.at(i);
            // QChar::isDigit is also true for full-width digits, hence the test against 128: "12"
            // passes, "１２" is refused.
            if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && c == QLatin1Char('-')))
                return Invalid;
        }
        if (input == QLatin1String("-"))
            return Intermediate; // on its way to a negative number; read as empty
        if (!input.isEmpty()) {
            bool ok = false;
            const int v = input.toInt(&ok);
            // toInt fails on what an int cannot hold, the range test catches the rest: "32767"
            // passes, "32768" does not.
            if (!ok || v < kSmallIntMin || v > kSmallIntMax)
                return Invalid;
        }
    }
    return Acceptable;
}

TCodeEdit::TCodeEdit(QWidget* parent) : QLineEdit(parent) {}

void TCodeEdit::setStoredLimit(int maxBytes, bool euc, bool integer)
{
    // setValidator takes no ownership; the box as parent deletes the validator.
    setValidator(new ByteLengthValidator(maxBytes, euc, integer, this));
}

void TCodeEdit::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const QString t = text();
        if (m_zeroFill > 0 && !t.isEmpty()) {
            QString v = t.trimmed();
            if (v.size() < m_zeroFill)
                v.prepend(QString(m_zeroFill - v.size(), QLatin1Char('0')));
            if (v != t) {
                setText(v);
                // setText emits textChanged but not textEdited, so the fill is announced here as
                // if typed. With a fill of 4, "12" has become "0012".
                emit textEdited(v);
            }
        }
        event->accept();
        focusNextChild();
        return;
    }
    case Qt::Key_Down:
        event->accept();
        focusNextChild();
        return;
    case Qt::Key_Up:
        event->accept();
        focusPreviousChild();
        return;
    case Qt::Key_Space:
        if (m_codeEntry) {
            event->accept();
            emit selectRequested();
            return;
        }
        break;
    default:
        break;
    }
    QLineEdit::keyPressEvent(event);
}

void TCodeEdit::focusInEvent(QFocusEvent* event)
{
    if (!m_aqua) {
        // Saved only while the box is not yet aqua; a second focus-in would otherwise keep aqua as
        // the box's own palette.
        m_ownPalette = palette();
        QPalette p = m_ownPalette;
        p.setColor(QPalette::Base, QColor(0, 255, 255));
        setPalette(p);
        m_aqua = true;
    }
    QLineEdit::focusInEvent(event);
}

void TCodeEdit::focusOutEvent(QFocusEvent* event)
{
    if (m_aqua) {
        setPalette(m_ownPalette);
        m_aqua = false;
    }
    QLineEdit::focusOutEvent(event);
    // A pop-up (a menu, the completer) takes the focus only for a moment.
    if (event->reason() != Qt::PopupFocusReason)
        emit exited();
}

} // namespace telvane
