/*
 * Carries an edit dialog from loading to saving. exec() runs the derived FormShow before any
 * window appears; accept() runs FormCloseQuery, then OnSave, and closes only when both went
 * through. SaveNotDone stands for "the user knows already", so both paths end on it without a
 * second message. The remaining helpers build fields on the current field parent and tie code
 * fields to their selection and look-up.
 */
#include "TMasterDialog.h"

#include "CodeLookups.h"
#include "Cp932Qt.h"
#include "ErrorText.h"
#include "MasterStyle.h"
#include "SaveChanges.h"
#include "TCodeEdit.h"
#include "TDM1.h"

#include <QKeyEvent>
#include <QToolButton>

namespace telvane {

TMasterDialog::TMasterDialog(TDM1& dm, QWidget* parent) : QDialog(parent), m_dm(dm)
{
    // A dialog is a window of its own and would not take over its parent's font and palette
    // without this attribute.
    setAttribute(Qt::WA_WindowPropagation);
    m_fieldParent = this;
}

bool TMasterDialog::euc() const
{
    return m_dm.dbText().euc();
}

int TMasterDialog::exec()
{
    if (!m_shown) {
        try {
            FormShow();
        } catch (const SaveNotDone&) {
            return QDialog::Rejected; // said already (a record gone)
        } catch (const std::exception& e) {
            dm().ui().showError(ErrorText("データを読み込めませんでした。", e));
            return QDialog::Rejected;
        }
    }
    return QDialog::exec();
}

void TMasterDialog::accept()
{
    if (!FormCloseQuery())
        return;
    if (OnSave) {
        try {
            OnSave();
        } catch (const SaveNotDone&) {
            return; // the person was told, or chose to go back to the input
        } catch (const db::DbError& e) {
            m_dm.ui().messageBox(QString(),
                                 QStringLiteral("保存できませんでした。\n") + fromCp932(e.what()),
                                 UiSeam::Icon::Error);
            return;
        }
    }
    QDialog::accept();
}

void TMasterDialog::recordGone()
{
    // Set before the throw: the opener asks RecordWasGone() after exec() has caught SaveNotDone
    // and returned Rejected.
    m_recordGone = true;
    m_dm.ui().messageBox(QString(), DeletedElsewhereText(), UiSeam::Icon::Information);
    throw SaveNotDone();
}

bool TMasterDialog::refuse(const char* message, QWidget* focus)
{
    m_dm.ui().messageBox(QString(), QString::fromUtf8(message), UiSeam::Icon::Information);
    if (focus)
        focus->setFocus();
    return false;
}

TCodeEdit* TMasterDialog::edit(const char* name, const char* field, const QRect& geometry,
                               int maxBytes, bool converted, Qt::InputMethodHints hints)
{
    auto* e = new TCodeEdit(m_fieldParent);
    e->setObjectName(QLatin1String(name));
    e->setGeometry(geometry);
    // The rule for the limit is fixed here, when the field is built; a later change of euc() does
    // not reach it.
    e->setStoredLimit(maxBytes, converted && euc());
    e->setInputMethodHints(hints);
    if (field)
        m_record.bind(e, field);
    return e;
}

QAbstractButton* TMasterDialog::dotsButton(const char* name, int x, int y)
{
    auto* b = new QToolButton(m_fieldParent);
    b->setObjectName(QLatin1String(name));
    b->setText(QStringLiteral("..."));
    b->setGeometry(x, y, 23, 22);
    // A click leaves the focus in the code field, so opening the selection does not count as
    // leaving the field and start its look-up first.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

TMasterDialog::~TMasterDialog()
{
    // The fields outlive this part of the window: QWidget deletes them later, and the one
    // with the focus reports leaving it then. No look-up may run on a half-destroyed dialog.
    for (TCodeEdit* field : findChildren<TCodeEdit*>())
        field->disconnect(this);
}

void TMasterDialog::codePlace(TCodeEdit* field, QAbstractButton* button,
                              std::function<void()> select, std::function<void()> lookup)
{
    field->setCodeEntry(true);
    auto guardedSelect = [this, select] { ReportErrors(m_dm, select); };
    connect(field, &TCodeEdit::selectRequested, this, guardedSelect);
    if (button)
        connect(button, &QAbstractButton::clicked, this, guardedSelect);
    // Having this as the context object lets disconnect(this) in the destructor cut the lambda as
    // well.
    connect(field, &TCodeEdit::exited, this, [this, lookup] { ReportErrors(m_dm, lookup); });
}

void TMasterDialog::keyPressEvent(QKeyEvent* event)
{
    if (ClickFocusedButton(this, event))
        return;
    if (event->key() == Qt::Key_Up) {
        focusPreviousChild();
        return;
    }
    if (event->key() == Qt::Key_Down) {
        focusNextChild();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace telvane
