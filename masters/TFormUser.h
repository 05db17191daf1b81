#pragma once
// The staff dialog "担当者": one own staff member (id, name, phone, two addresses). Its
// working record is the data module's QUser; the opener saves it (SaveUser) after OK.

#include "TMasterDialog.h"

#include <string>

class QPushButton;

namespace telvane {

class TCodeEdit;

class TFormUser : public TMasterDialog
{
    Q_OBJECT

public:
    TFormUser(TDM1& dm, QWidget* parent = nullptr);

    QString EditMode;         // "追加" or "修正", set by the opener
    std::string TargetUserID; // CP932; a single blank for a new staff member

    void FormShow() override;
    bool FormCloseQuery() override;

private:
    TCodeEdit* m_editUserID;
    TCodeEdit* m_editUserName;
    TCodeEdit* m_editTelNo;
    TCodeEdit* m_editEMail1;
    TCodeEdit* m_editEMail2;
};

// The saving steps after OK: insert (add) or update (change); the id is stored trimmed.
// Throws db::DbError when the database refuses. Gives the id.
std::string SaveUser(TDM1& dm, RecordBinder& rec, bool add);

} // namespace telvane
