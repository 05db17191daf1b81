#pragma once
// What the three edit dialogs share: the working record, the checks run when OK is
// pressed (the first failing one shows its message, moves the focus and keeps the
// dialog open), and the save the opener hands in. The save runs while the dialog is
// still open, so a save the database refuses shows the engine's message and keeps
// everything the user typed.

#include "RecordBinder.h"

#include <QDialog>

#include <functional>

class QAbstractButton;

namespace telvane {

class TCodeEdit;
class TDM1;

class TMasterDialog : public QDialog
{
    Q_OBJECT

public:
    TMasterDialog(TDM1& dm, QWidget* parent);
    ~TMasterDialog() override;

    // The opener's saving steps, run after the checks pass; a db::DbError it throws is
    // shown and the dialog stays open.
    std::function<void()> OnSave;

    RecordBinder& Record() { return m_record; }
    TDM1& dm() const { return m_dm; }

    // Opens the working record and fills the window; exec() runs it first unless it has
    // run already. An error it throws is shown and exec() returns Rejected.
    virtual void FormShow() = 0;
    int exec() override;
    // The checks of OK; false when one refused.
    virtual bool FormCloseQuery() = 0;
    void accept() override;
    // The record to change was gone when the dialog opened (another desk deleted it): the
    // dialog did not open, and the opener's list is stale.
    bool RecordWasGone() const { return m_recordGone; }

protected:
    // FormShow of a change found no record: says so and ends FormShow (exec() then gives
    // Rejected without a dialog).
    [[noreturn]] void recordGone();
    // Shows message in an information box, focuses focus and refuses.
    bool refuse(const char* message, QWidget* focus);
    // An edit box bound to a field, with its stored-length limit.
    TCodeEdit* edit(const char* name, const char* field, const QRect& geometry, int maxBytes,
                    bool converted, Qt::InputMethodHints hints = Qt::ImhNone);
    // A "..." button beside a code-entry field.
    QAbstractButton* dotsButton(const char* name, int x, int y);
    // Space in the field and the button (if any) run select; leaving the field runs lookup.
    void codePlace(TCodeEdit* field, QAbstractButton* button, std::function<void()> select,
                   std::function<void()> lookup);
    // Up / Down keys that no control used move the focus; Enter on a button clicks it.
    void keyPressEvent(QKeyEvent* event) override;
    QWidget* fieldParent() const { return m_fieldParent; }
    void setFieldParent(QWidget* parent) { m_fieldParent = parent; }
    bool euc() const;

    bool m_shown = false; // FormShow has run
    bool m_recordGone = false;

private:
    TDM1& m_dm;
    RecordBinder m_record;
    QWidget* m_fieldParent = nullptr;
};

} // namespace telvane
