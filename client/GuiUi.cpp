#include "GuiUi.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

namespace telvane {
namespace {

// None leaves the switch and gets NoIcon, as would a value outside the enum.
QMessageBox::Icon boxIcon(UiSeam::Icon icon)
{
    switch (icon) {
    case UiSeam::Icon::Information:
        return QMessageBox::Information;
    case UiSeam::Icon::Warning:
        return QMessageBox::Warning;
    case UiSeam::Icon::Error:
        return QMessageBox::Critical;
    case UiSeam::Icon::Question:
        return QMessageBox::Question;
    case UiSeam::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// An empty caption stands for the application's name; the already-running message of
// ClientSession::Start relies on this.
QString captionOrTitle(const QString& caption)
{
    return caption.isEmpty() ? QApplication::applicationName() : caption;
}

// Box texts carry numbers, names and notes from the network and the database, and error
// texts quoting them: shown literally, never guessed to be markup.
void makePlain(QMessageBox& box)
{
    box.setTextFormat(Qt::PlainText);
}

} // namespace

void GuiUi::messageBox(const QString& caption, const QString& text, Icon icon)
{
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    makePlain(box);
    box.exec();
}

// Esc or closing the box counts as Cancel, so only a press of OK returns true.
bool GuiUi::confirm(const QString& caption, const QString& text, Icon icon, bool defaultOk)
{
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text,
                    QMessageBox::Ok | QMessageBox::Cancel, QApplication::activeWindow());
    makePlain(box);
    // The default button is the one Enter presses; with defaultOk false a stray Enter declines.
    box.setDefaultButton(defaultOk ? QMessageBox::Ok : QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

// Works as confirm does, with No as the answer to Esc, since it is the only button with a refusing
// role.
bool GuiUi::askYesNo(const QString& caption, const QString& text, Icon icon, bool defaultYes)
{
    QMessageBox box(boxIcon(icon), captionOrTitle(caption), text,
                    QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
    makePlain(box);
    box.setDefaultButton(defaultYes ? QMessageBox::Yes : QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> GuiUi::saveFileName(const QString& proposed)
{
    // The proposed name goes in as the starting path, which preselects that file name. Qt itself
    // asks before an existing file is chosen, and returns an empty path on cancel.
    const QString path =
        QFileDialog::getSaveFileName(QApplication::activeWindow(), QString(), proposed);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> GuiUi::openFileName()
{
    const QString path = QFileDialog::getOpenFileName(QApplication::activeWindow());
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

bool GuiUi::loginPrompt(QString& userName, QString& password)
{
    QDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(QStringLiteral("データベースへのログイン"));
    auto* form = new QFormLayout(&dialog);
    auto* user = new QLineEdit(userName, &dialog);
    auto* pass = new QLineEdit(&dialog);
    pass->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("ユーザー名"), user);
    form->addRow(QStringLiteral("パスワード"), pass);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    userName = user->text();
    password = pass->text();
    return true;
}

void GuiUi::showSettingsDialog()
{
    // Without a handler in settingsDialog the request does nothing.
    if (settingsDialog)
        settingsDialog();
}

// Gives the same box as messageBox with an empty caption and the Error icon.
void GuiUi::showError(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok,
                    QApplication::activeWindow());
    makePlain(box);
    box.exec();
}

void GuiUi::quit()
{
    // Before the event loop runs, exit() has nothing to end; the start-up code checks
    // the data module's result instead. exit, not quit: quit first asks every window to
    // close and gives up when one refuses (a window whose database step waits), and exit
    // ends the nested loops too (a modal window's, a box's, a step's).
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

std::optional<QString> GuiUi::inputBox(const QString& caption, const QString& prompt,
                                       const QString& preset)
{
    bool ok = false;
    const QString text =
        QInputDialog::getText(QApplication::activeWindow(), caption, prompt, QLineEdit::Normal,
                              preset, &ok, Qt::WindowFlags(), Qt::ImhPreferLatin);
    // The flag, not the text, tells cancel from OK: OK on an empty line returns an empty string,
    // which callers must handle apart from nullopt. ImhPreferLatin is only a hint to the input
    // method, so other characters can still be typed.
    if (!ok)
        return std::nullopt;
    return text;
}

} // namespace telvane
