#pragma once
// The number dialog "番号登録": ties one phone number to a customer, with the contact on
// the customer's side, the own staff member in charge and a note. Its working record is
// the data module's QTelNo; the opener saves it (SaveTelNo) after OK.

#include "TMasterDialog.h"

#include <string>

class QAbstractButton;
class QPushButton;

namespace telvane {

class TCodeEdit;

class TFormAddTelNo : public TMasterDialog
{
    Q_OBJECT

public:
    TFormAddTelNo(TDM1& dm, QWidget* parent = nullptr);

    std::string TargetTelNo; // CP932, as the opener passes it
    QString EditMode;        // "追加" or "修正", decided when shown

    // Opens the working record for TargetTelNo (FormShow); exec() calls it.
    void FormShow() override;
    bool FormCloseQuery() override;

    void EditTokuiCodeExit(); // EditTokuiCode1Exit / EditTokuiCode2Exit
    void SpeedButton1Click(); // customers
    void EditJishaUserIDExit();
    void SpeedButton2Click(); // own staff

private:
    TCodeEdit* m_editTelNo;
    TCodeEdit* m_editTokuiCode1;
    TCodeEdit* m_editTokuiCode2;
    TCodeEdit* m_editTokuiNameS;
    TCodeEdit* m_editTokuiUserName;
    TCodeEdit* m_editJishaUserID;
    TCodeEdit* m_editJishaUserName;
    TCodeEdit* m_editMemo;
    QPushButton* m_bitBtn1;
    QPushButton* m_bitBtn2;
};

// The saving steps after OK: a number the dialog opened on is changed in place (its key as
// stored, only the fields changed, through SaveChanges); a new one is stored trimmed, and
// only while its customer exists. Throws db::DbError when the database refuses. Gives
// the number.
std::string SaveTelNo(TDM1& dm, RecordBinder& rec);

// Registers a number from a call (the main window's "番号登録", the pop-up's button):
// nothing for a blank number; else the dialog, saved on OK, the record discarded
// otherwise. True when a registration was saved.
bool RegisterTelNo(TDM1& dm, const std::string& telNo, QWidget* parent = nullptr);

} // namespace telvane
